#include "server/clientstats.h"

#include <exception>

#include "config/config.h"
#include "runtime/util/sync.h"
#include "textfmt/textfmt.h"
#include "wire/codes.h"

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
  Slot& slot = slots_.Mine();
  {
    auto lock = util::LockBriefly(slot.m);
    if (!slot.closed) {
      auto it = slot.pending.find(std::string_view(d.EndpointId));
      const bool fresh = it == slot.pending.end();
      if (fresh) {
        std::string id = d.EndpointId;
        slot.pending.emplace(std::move(id), std::move(d));
      } else {
        it->second.Merge(d);
      }
      ++slot.added;
      lock.unlock();
      // Only an endpoint new to the slot can start a batch; the writer task collects the rest by itself.
      if (fresh && idle_.load()) {
        std::lock_guard state(m_);
        kicked_ = true;
        cv_.notify_all();
      }
      return;
    }
  }
  // The writer task is gone: write this one at once so that it still counts.
  std::shared_ptr<ClientStatisticsSink> sink;
  {
    std::lock_guard lock(m_);
    sink = sink_;
  }
  if (sink) Apply({std::move(d)}, sink);
}

void ClientStatsWriter::Flush() {
  Counts target{};
  for (std::size_t i = 0; i < kSlots; ++i) {
    std::lock_guard lock(slots_[i].m);
    target[i] = slots_[i].added;
  }
  std::unique_lock lock(m_);
  const auto done = [&] {
    if (!sink_ || closed_) return true;
    for (std::size_t i = 0; i < kSlots; ++i) {
      if (written_[i] < target[i]) return false;
    }
    return true;
  };
  if (done()) return;
  flushRequested_ = kicked_ = true;
  cv_.notify_all();
  written_cv_.wait(lock, done);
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

bool ClientStatsWriter::AnyPending() {
  for (Slot& s : slots_) {
    std::lock_guard lock(s.m);
    if (!s.pending.empty()) return true;
  }
  return false;
}

std::vector<ClientStatisticsDelta> ClientStatsWriter::Take(bool closing, Counts& taken) {
  std::map<std::string, ClientStatisticsDelta, std::less<>> merged;
  for (std::size_t i = 0; i < kSlots; ++i) {
    std::map<std::string, ClientStatisticsDelta, std::less<>> mine;
    {
      std::lock_guard lock(slots_[i].m);
      slots_[i].closed = closing;
      mine.swap(slots_[i].pending);
      taken[i] = slots_[i].added;
    }
    if (merged.empty()) {
      merged.swap(mine);
      continue;
    }
    while (!mine.empty()) {
      auto node = mine.extract(mine.begin());
      auto [it, fresh] = merged.try_emplace(node.key());
      if (fresh) {
        it->second = std::move(node.mapped());
      } else {
        it->second.Merge(node.mapped());
      }
    }
  }
  std::vector<ClientStatisticsDelta> batch;
  batch.reserve(merged.size());
  for (auto& [id, d] : merged) batch.push_back(std::move(d));
  return batch;
}

void ClientStatsWriter::Run() {
  Counts taken{};
  std::unique_lock lock(m_);
  for (;;) {
    // Set before the slots are looked at: an update queued after the look sees it and wakes us.
    idle_.store(true);
    cv_.wait(lock, [&] { return closing_ || (sink_ && (kicked_ || AnyPending())); });
    idle_.store(false);
    kicked_ = false;
    if (closing_) break;
    // Collect for a short while so that bursts of one endpoint become one row write.
    cv_.wait_for(lock, maxDelay_, [&] { return closing_ || flushRequested_; });
    flushRequested_ = false;
    auto sink = sink_;
    lock.unlock();
    auto batch = Take(false, taken);
    if (!batch.empty()) Apply(batch, sink);
    lock.lock();
    written_ = taken;
    if (!batch.empty()) ++batches_;
    written_cv_.notify_all();
  }
  auto sink = sink_;
  lock.unlock();
  auto batch = Take(true, taken);
  if (!batch.empty() && sink) Apply(batch, sink);
  lock.lock();
  if (!batch.empty() && !sink) {
    log_->Error(config::kTxn, wire::kClientStatisticsError, "dropping statistics of %d endpoints: no database to write them to",
                static_cast<long long>(batch.size()));
  }
  if (!batch.empty() && sink) ++batches_;
  written_ = taken;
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
      log_->Error(config::kTxn, wire::kClientStatisticsError, "Failed to update clients lastRequestedTime, endpointID: %s, error: %v  ",
                  id, err);
    }
    if (bytes) {
      log_->Error(config::kTxn, wire::kClientStatisticsError, "Failed to update clients TotalBytesServed, endpointID: %s, error: %v  ",
                  id, err);
    }
  }
}

}  // namespace server
