/*
 * Builds a tree of cancellable contexts on stop tokens. Each child holds its own stop source and a
 * callback on its parent's token, so cancelling a context reaches its descendants but not its
 * parent.
 */
#include "contextutil/context.h"

#include <condition_variable>
#include <mutex>

#include "runtime/util/sync.h"

namespace contextutil {

Context Context::Background() {
  static const auto root = std::make_shared<State>();
  return Context(root);
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->data = parent.state_->data;
  s->parent = parent.state_;
  // The callback lives inside the child's own state; a strong reference would form a cycle and
  // keep it alive forever.
  std::weak_ptr<State> weak = s;
  // If the parent is already cancelled, the callback runs right here and the child starts out
  // cancelled.
  s->link = std::make_unique<std::stop_callback<std::function<void()>>>(
      parent.Token(), std::function<void()>([weak] {
        if (auto child = weak.lock()) child->source.request_stop();
      }));
  CancelFunc cancel = [s] { s->source.request_stop(); };
  return {Context(s), cancel};
}

Context Context::WithData(const Context& parent, ContextData data) {
  auto [child, cancel] = WithCancel(parent);
  // Replaces the inherited identifiers as a whole; they are not merged.
  child.state_->data = std::make_shared<const ContextData>(std::move(data));
  return child;
}

bool Context::Done() const { return state_->source.stop_requested(); }
std::stop_token Context::Token() const { return state_->source.get_token(); }
const ContextData* Context::Data() const { return state_->data.get(); }

bool Context::SleepFor(std::chrono::steady_clock::duration d) const {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  const std::stop_token token = Token();
  // The predicate never holds, so the wait ends by time-out or by cancellation; tell them apart.
  util::WaitUntil(cv, lock, token, std::chrono::steady_clock::now() + d, [] { return false; });
  return !token.stop_requested();
}

}  // namespace contextutil
