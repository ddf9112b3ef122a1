#include "server/clientstats.h"

#include <exception>

#include "config/config.h"
#include "textfmt/textfmt.h"

namespace server {
namespace {

// A sink over the local database's batch operation: one transaction per batch. The database
// reports a failed batch as one error; the endpoints it concerns are worked out here, because the
// writer logs each endpoint's failure on its own.
class GatewayDbSink final : public ClientStatisticsSink {
 public:
  explicit GatewayDbSink(std::shared_ptr<model::GatewayDb> db) : db_(std::move(db)) {}

  std::vector<std::pair<std::string, errors::Error>> ApplyClientStatisticsBatch(
      const std::vector<ClientStatisticsDelta>& deltas) override {
    std::vector<model::ClientStatsDelta> batch;
    batch.reserve(deltas.size());
    for (const auto& d : deltas) batch.push_back(d);  // the kinds stay here
    const errors::Error err = db_->ApplyClientStatisticsBatch(batch);
    if (!err) return {};
    return failedEndpoints(deltas, err);
  }

 private:
  // A batch fails as a whole, or it skips the rows whose statistics text cannot be parsed and
  // applies the rest. In the second case those rows are the ones still unreadable now (an update
  // never leaves a row unreadable), each reported with its own parse error.
  std::vector<std::pair<std::string, errors::Error>> failedEndpoints(const std::vector<ClientStatisticsDelta>& deltas,
                                                                     const errors::Error& err) {
    std::vector<std::pair<std::string, errors::Error>> failed;
    if (!err.Is(model::ErrNothingApplied())) {
      for (const auto& d : deltas) {
        auto row = db_->GetClientStatistics(d.EndpointId);
        if (!row) continue;
        if (auto perr = row->GetStatistics().second) failed.emplace_back(d.EndpointId, std::move(perr));
      }
      if (!failed.empty()) return failed;
    }
    for (const auto& d : deltas) failed.emplace_back(d.EndpointId, err);
    return failed;
  }

  std::shared_ptr<model::GatewayDb> db_;
};

}  // namespace

std::shared_ptr<ClientStatisticsSink> NewGatewayDbSink(std::shared_ptr<model::GatewayDb> db) {
  return std::make_shared<GatewayDbSink>(std::move(db));
}

ClientStatsWriter::ClientStatsWriter(std::shared_ptr<logger::Log> log, std::chrono::milliseconds maxDelay)
    : log_(std::move(log)), maxDelay_(maxDelay) {
  worker_ = std::thread([this] { Run(); });
}

ClientStatsWriter::~ClientStatsWriter() { Close(); }

bool ClientStatsWriter::Bind(std::shared_ptr<ClientStatisticsSink> sink) {
  std::lock_guard lock(m_);
  if (sink_ || !sink) return false;
  sink_ = std::move(sink);
  cv_.notify_all();
  return true;
}

void ClientStatsWriter::Add(ClientStatisticsDelta d) {
  std::unique_lock lock(m_);
  if (closed_) {
    // The writer task is gone: write this one at once so that it still counts.
    auto sink = sink_;
    lock.unlock();
    if (sink) Apply({std::move(d)}, sink);
    return;
  }
  auto [it, fresh] = pending_.try_emplace(d.EndpointId, d);
  if (!fresh) {
    ClientStatisticsDelta& m = it->second;
    m.Merge(d);
    m.CountsBytes = m.CountsBytes || d.CountsBytes;
    m.CountsRequest = m.CountsRequest || d.CountsRequest;
  }
  ++queued_;
  // Only the first update of a batch wakes the writer task; it collects the rest by itself.
  if (pending_.size() == 1 && fresh) {
    firstPending_ = std::chrono::steady_clock::now();
    cv_.notify_all();
  }
}

void ClientStatsWriter::Flush() {
  std::unique_lock lock(m_);
  const std::uint64_t target = queued_;
  if (!sink_ || written_ >= target) return;
  flushRequested_ = true;
  cv_.notify_all();
  written_cv_.wait(lock, [&] { return written_ >= target || !sink_; });
}

void ClientStatsWriter::Close() {
  {
    std::lock_guard lock(m_);
    if (closing_) return;
    closing_ = true;
    cv_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
}

std::uint64_t ClientStatsWriter::BatchesWritten() const {
  std::lock_guard lock(m_);
  return batches_;
}

void ClientStatsWriter::Run() {
  std::unique_lock lock(m_);
  for (;;) {
    cv_.wait(lock, [&] { return closing_ || (!pending_.empty() && sink_); });
    if (pending_.empty() || !sink_) {
      if (closing_) break;
      continue;
    }
    // Collect for a short while so that bursts of one endpoint become one row write.
    cv_.wait_until(lock, firstPending_ + maxDelay_, [&] { return closing_ || flushRequested_; });
    std::vector<ClientStatisticsDelta> batch;
    batch.reserve(pending_.size());
    for (auto& [id, d] : pending_) batch.push_back(std::move(d));
    pending_.clear();
    flushRequested_ = false;
    const std::uint64_t seq = queued_;
    auto sink = sink_;
    lock.unlock();
    Apply(batch, sink);
    lock.lock();
    written_ = seq;
    ++batches_;
    written_cv_.notify_all();
  }
  if (!pending_.empty()) {
    log_->Error(config::kTxn, "ErrClientStats", "dropping statistics of %d endpoints: no database to write them to",
                static_cast<long long>(pending_.size()));
    pending_.clear();
  }
  closed_ = true;
  written_cv_.notify_all();
}

void ClientStatsWriter::Apply(const std::vector<ClientStatisticsDelta>& batch,
                              const std::shared_ptr<ClientStatisticsSink>& sink) {
  std::vector<std::pair<std::string, errors::Error>> failed;
  try {
    failed = sink->ApplyClientStatisticsBatch(batch);
  } catch (const std::exception& e) {
    for (const auto& d : batch) failed.emplace_back(d.EndpointId, errors::Error::New(e.what()));
  }
  for (const auto& [id, err] : failed) {
    bool bytes = false, request = false;
    for (const auto& d : batch) {
      if (d.EndpointId == id) {
        bytes = d.CountsBytes;
        request = d.CountsRequest;
        break;
      }
    }
    if (request) {
      log_->Error(config::kTxn, "ErrClientStats", "Failed to update clients lastRequestedTime, endpointID: %s, error: %v  ",
                  id, err);
    }
    if (bytes) {
      log_->Error(config::kTxn, "ErrClientStats", "Failed to update clients TotalBytesServed, endpointID: %s, error: %v  ",
                  id, err);
    }
  }
}

ClientStatsWriter& ClientStats() {
  static ClientStatsWriter writer(logger::Get());
  return writer;
}

}  // namespace server
