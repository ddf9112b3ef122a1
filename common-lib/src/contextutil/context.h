// Cancellation contexts and the request identifiers a context may carry.
// A Context is a cheap handle; copies share the same cancellation state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace contextutil {

// Identifiers of a unit of work that a request context may carry (read by the logger).
struct ContextData {
  std::string PartnerID, UserID, CompanyID, SiteID, EndpointID, AgentID, ClientID, TransactionID,
      RequestID;
};

using CancelFunc = std::function<void()>;

class Context {
 public:
  // A root context that is never cancelled.
  static Context Background();
  // A child that is cancelled by its cancel function or when the parent is.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child carrying identifiers; cancelled with its parent.
  static Context WithData(const Context& parent, ContextData data);

  bool Done() const;
  std::stop_token Token() const;
  // Sleeps for d or until cancelled; returns false when cancelled.
  bool SleepFor(std::chrono::steady_clock::duration d) const;
  // The identifiers, or null when none are carried.
  const ContextData* Data() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

struct Context::State {
  std::stop_source source;
  std::shared_ptr<const ContextData> data;
  std::shared_ptr<State> parent;  // keeps the parent's source alive for the callback below
  std::unique_ptr<std::stop_callback<std::function<void()>>> link;
};

}  // namespace contextutil
