// The agent's end of a logging pipe for a test: it accepts every connection the gateway makes and
// reads each on a thread of its own, keeping what each connection carried; Pause stops reading
// (the pipe fills up as behind an agent that has stopped taking records), Resume reads on.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "namedpipes/namedpipes.h"

namespace testsupport {

class LogPipeReader {
 public:
  explicit LogPipeReader(const std::string& pipe) {
    auto listener = namedpipes::GetPipeServer()->CreatePipe(pipe, std::nullopt);
    if (listener) listener_ = *listener;
    if (listener_) accepting_ = std::thread([this] { AcceptAll(); });
  }
  ~LogPipeReader() {
    if (listener_) (void)listener_->Close();
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      paused_ = false;
      for (auto& c : conns_) (void)c->Close();
    }
    changed_.notify_all();
    if (accepting_.joinable()) accepting_.join();
    for (auto& t : readers_) t.join();
  }
  LogPipeReader(const LogPipeReader&) = delete;
  LogPipeReader& operator=(const LogPipeReader&) = delete;

  bool Listening() const { return listener_ != nullptr; }

  void Pause() {
    std::lock_guard lock(mu_);
    paused_ = true;
  }
  void Resume() {
    {
      std::lock_guard lock(mu_);
      paused_ = false;
    }
    changed_.notify_all();
  }

  // What connection `i` (in the order accepted) carried so far; empty when there is none.
  std::string Text(std::size_t i) const {
    std::lock_guard lock(mu_);
    return i < texts_.size() ? texts_[i] : std::string();
  }
  // Everything read, the connections one after the other.
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& t : texts_) all += t;
    return all;
  }
  std::size_t Connections() const {
    std::lock_guard lock(mu_);
    return texts_.size();
  }
  // Whether connection `i` has been closed by the writer and read to its end.
  bool Ended(std::size_t i) const {
    std::lock_guard lock(mu_);
    return i < ended_.size() && ended_[i];
  }

 private:
  void AcceptAll() {
    for (;;) {
      auto conn = listener_->Accept();
      if (!conn) return;
      std::lock_guard lock(mu_);
      if (stopping_) {
        (void)(*conn)->Close();
        return;
      }
      conns_.push_back(*conn);
      texts_.emplace_back();
      ended_.push_back(false);
      readers_.emplace_back([this, c = *conn, i = texts_.size() - 1] { ReadAll(*c, i); });
    }
  }

  void ReadAll(namedpipes::Conn& c, std::size_t i) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return !paused_ || stopping_; });
        if (stopping_) return;
      }
      auto n = c.Read(std::span<char>(buf.data(), buf.size()));
      std::lock_guard lock(mu_);
      if (!n) {
        ended_[i] = true;
        return;
      }
      texts_[i].append(buf.data(), *n);
    }
  }

  std::shared_ptr<namedpipes::Listener> listener_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool paused_ = false, stopping_ = false;
  std::vector<std::shared_ptr<namedpipes::Conn>> conns_;
  std::vector<std::string> texts_;
  std::vector<bool> ended_;
  std::thread accepting_;
  std::vector<std::thread> readers_;
};

}  // namespace testsupport
