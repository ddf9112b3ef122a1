/*
 * Sends error reports from one thread of its own, so Post never waits for the pipe. Post appends
 * to a bounded queue or counts a drop, run takes the reports in order, and Stop gives the queue a
 * grace period before cutting it off. The flags, counts, queue and current connection are shared
 * under mu_, which is released while a report is sent or a line is logged.
 */
#include "gatewayerror/report_queue.h"

#include <optional>
#include <utility>

#include "config/config.h"
#include "namedpipes/namedpipes.h"
#include "wire/codes.h"

namespace gatewayerror {

// The thread starts here and uses the other members at once, so task_ must be declared after them.
ReportQueue::ReportQueue(std::shared_ptr<logger::Log> log, std::size_t maxWaiting)
    : log_(logger::OrDiscard(std::move(log))), maxWaiting_(maxWaiting), task_([this] { run(); }) {}

ReportQueue::~ReportQueue() { Stop(); }

void ReportQueue::Post(const GatewayError& sender, std::string text, std::string txn) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || waiting_.size() >= maxWaiting_) {
      ++dropped_;
      ++unlogged_;
      return;
    }
    // The sender is copied, so run can set Connected without touching the caller's object.
    waiting_.push_back({sender, std::move(text), std::move(txn)});
  }
  work_.notify_one();
}

void ReportQueue::Stop(std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  if (!stopping_) {
    stopping_ = true;
    work_.notify_one();
    if (!idle_.wait_for(lock, grace, [&] { return waiting_.empty() && !sending_; })) {
      // A report still dialling has no connection to close yet; with cutOff_ set, the Connected
      // callback closes it as soon as it is made.
      cutOff_ = true;
      dropped_ += waiting_.size();
      unlogged_ += waiting_.size();
      waiting_.clear();
      if (inFlight_) (void)inFlight_->Close();
    }
  }
  lock.unlock();
  // A thread cannot join itself, so a call from the sending thread skips the join.
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

std::uint64_t ReportQueue::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void ReportQueue::run() {
  for (;;) {
    std::optional<Report> r;
    std::uint64_t dropped = 0;
    {
      std::unique_lock lock(mu_);
      work_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
      // Empty here means stopping: reports still queued when Stop begins go on being sent during
      // the grace period.
      if (waiting_.empty()) break;
      r.emplace(std::move(waiting_.front()));
      waiting_.pop_front();
      // Set under the same lock as the pop, so Stop never takes an empty queue for idle while a
      // report is in hand.
      sending_ = true;
      dropped = std::exchange(unlogged_, 0);
    }
    if (dropped != 0) {
      log_->Error(config::kTxn, wire::kFailedToSendErrorToAgentCore,
                  "%d error reports dropped while the agent took none",
                  static_cast<long long>(dropped));
    }
    r->sender.Connected = [this](const std::shared_ptr<namedpipes::Conn>& conn) {
      std::lock_guard lock(mu_);
      inFlight_ = conn;
      if (cutOff_) (void)conn->Close();
    };
    auto sent = r->sender.SendError(r->text, r->txn);
    if (!sent)
      log_->Error(config::kTxn, wire::kFailedToSendErrorToAgentCore,
                  "failed to send error to AC: %s", sent.error());
    {
      std::lock_guard lock(mu_);
      inFlight_.reset();
      sending_ = false;
    }
    idle_.notify_all();
  }
  // Logs the drops counted since the last report was taken, including those Stop cleared.
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    dropped = std::exchange(unlogged_, 0);
  }
  if (dropped != 0) {
    log_->Error(config::kTxn, wire::kFailedToSendErrorToAgentCore,
                "%d error reports dropped while the agent took none",
                static_cast<long long>(dropped));
  }
}

}  // namespace gatewayerror
