#include "server/clientstats.h"

#include <array>
#include <exception>

#include "config/config.h"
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
  std::vector<std::pair<std::string, errors::Error>> failedEndpoints(
      const std::vector<ClientStatisticsDelta>& deltas, const errors::Error& err) {
    std::vector<std::pair<std::string, errors::Error>> failed;
    if (!err.Is(model::ErrNothingApplied())) {
      for (const auto& d : deltas) {
        auto row = db_->GetClientStatistics(d.EndpointId);
        if (!row) continue;
        if (auto perr = row->GetStatistics().second)
          failed.emplace_back(d.EndpointId, std::move(perr));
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

ClientStatsWriter::ClientStatsWriter(std::shared_ptr<logger::Log> log,
                                     std::chrono::milliseconds maxDelay,
                                     std::chrono::milliseconds retryPause)
    : log_(std::move(log)),
      retryPause_(retryPause),
      queue_(maxDelay, true) {  // held until a sink is bound
  queue_.Start([this](Queue::Round& round) { return WriteBatch(round); });
}

ClientStatsWriter::~ClientStatsWriter() { Close(); }

bool ClientStatsWriter::Bind(std::shared_ptr<ClientStatisticsSink> sink) {
  {
    std::lock_guard lock(m_);
    if (sink_ || !sink) return false;
    sink_ = std::move(sink);
  }
  queue_.Release();
  return true;
}

std::shared_ptr<ClientStatisticsSink> ClientStatsWriter::Sink() const {
  std::lock_guard lock(m_);
  return sink_;
}

void ClientStatsWriter::Add(ClientStatisticsDelta d) {
  const bool queued = queue_.Add([&](Pending& pending) {
    auto it = pending.find(std::string_view(d.EndpointId));
    if (it != pending.end()) {
      it->second.Merge(d);
      return util::Added::kQuietly;  // the writer task collects it with the endpoint's first
    }
    std::string id = d.EndpointId;
    pending.emplace(std::move(id), std::move(d));
    // Only an endpoint new to the slot can start a batch.
    return util::Added::kWakeIfIdle;
  });
  if (queued) return;
  // The writer task is gone: write this one at once so that it still counts.
  queue_.AfterClose([&] {
    if (auto sink = Sink()) Apply({std::move(d)}, sink);
  });
}

bool ClientStatsWriter::Flush() {
  if (!Sink()) return false;  // nothing can be written
  ++flushing_;
  queue_.Flush();
  --flushing_;
  std::lock_guard lock(keptMu_);
  return !failing_;
}

void ClientStatsWriter::Close() { queue_.Close(); }

void ClientStatsWriter::Delivered(const std::vector<gateway::ClientDetails>& rows) {
  std::size_t added = 0;
  {
    std::lock_guard lock(keptMu_);
    for (const auto& row : rows) {
      auto [stats, err] = row.GetStatistics();
      if (err) continue;  // an unreadable row is only ever cleared whole, by its text
      ClientStatisticsDelta d;
      d.EndpointId = row.EndpointId;
      d.Reported = true;
      d.BytesReported = stats.TotalBytesServed;
      d.ReportedTime = stats.LastRequestedTimeStampUTC;
      keep(std::move(d));
      ++added;
    }
  }
  if (added == 0) return;
  // Wakes the writer task: the clearing goes with its next batch.
  if (queue_.Add([](Pending&) { return util::Added::kUrgently; })) return;
  queue_.AfterClose([&] {
    std::vector<ClientStatisticsDelta> batch;
    {
      std::lock_guard lock(keptMu_);
      for (auto& [id, d] : kept_) batch.push_back(std::move(d));
      kept_.clear();
    }
    if (auto sink = Sink(); sink && !batch.empty()) Apply(batch, sink);
  });
}

errors::Result<std::vector<gateway::ClientDetails>> ClientStatsWriter::Reportable(
    const std::function<errors::Result<std::vector<gateway::ClientDetails>>()>& read) {
  std::lock_guard apply(applyMu_);
  auto rows = read();
  if (!rows) return rows;
  std::lock_guard lock(keptMu_);
  if (kept_.empty()) return rows;
  std::vector<gateway::ClientDetails> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    auto it = kept_.find(std::string_view(row.EndpointId));
    if (it == kept_.end() || !it->second.Reported) {
      out.push_back(std::move(row));
      continue;
    }
    auto [stats, err] = row.GetStatistics();
    if (err) {
      out.push_back(std::move(row));
      continue;
    }
    const auto& d = it->second;
    stats.TotalBytesServed -= std::min(stats.TotalBytesServed, d.BytesReported);
    if (stats.TotalBytesServed == 0 && stats.LastRequestedTimeStampUTC <= d.ReportedTime)
      continue;  // reported already
    if (row.SetStatistics(stats)) continue;
    out.push_back(std::move(row));
  }
  return out;
}

std::uint64_t ClientStatsWriter::BatchesWritten() const {
  std::lock_guard lock(m_);
  return batches_;
}

std::size_t ClientStatsWriter::KeptEndpoints() const {
  std::lock_guard lock(keptMu_);
  return keptCount();
}

std::size_t ClientStatsWriter::keptCount() const {
  std::size_t n = kept_.size();
  for (const auto& [id, d] : inFlight_) n += kept_.contains(id) ? 0 : 1;
  return n;
}

std::uint64_t ClientStatsWriter::DroppedUpdates() const {
  std::lock_guard lock(keptMu_);
  return dropped_;
}

std::int64_t ClientStatsWriter::DroppedBytes() const {
  std::lock_guard lock(keptMu_);
  return droppedBytes_;
}

void ClientStatsWriter::keep(ClientStatisticsDelta d) {
  auto it = kept_.find(std::string_view(d.EndpointId));
  if (it != kept_.end()) {
    it->second.Merge(d);
    return;
  }
  // A clearing is always kept: dropping it would report its bytes again. There are never more of
  // them than rows one report carried.
  if (!d.Reported && kept_.size() + inFlight_.size() >= kMaxKeptEndpoints &&
      keptCount() >= kMaxKeptEndpoints) {
    ++dropped_;
    ++droppedSinceLog_;
    droppedBytes_ += d.BytesServed;
    droppedBytesSinceLog_ += d.BytesServed;
    return;
  }
  std::string id = d.EndpointId;
  kept_.emplace(std::move(id), std::move(d));
}

void ClientStatsWriter::logDropped() {
  if (droppedSinceLog_ == 0) return;
  log_->Error(config::kTxn, wire::kClientStatisticsError,
              "dropped the statistics updates of %d endpoints (%d bytes served) past the %d "
              "endpoints kept while the "
              "database could not be written; %d dropped in all",
              static_cast<long long>(droppedSinceLog_),
              static_cast<long long>(droppedBytesSinceLog_),
              static_cast<long long>(kMaxKeptEndpoints), static_cast<long long>(dropped_));
  droppedSinceLog_ = 0;
  droppedBytesSinceLog_ = 0;
}

bool ClientStatsWriter::WriteBatch(Queue::Round& round) {
  std::array<Pending, Queue::kSlots> taken;
  round.Take([&](std::size_t i, Pending& pending) { taken[i].swap(pending); });
  std::lock_guard apply(applyMu_);
  std::vector<ClientStatisticsDelta> batch;
  {
    std::lock_guard lock(keptMu_);
    for (Pending& mine : taken) {
      for (auto& [id, d] : mine) keep(std::move(d));
    }
    if (kept_.empty()) return false;
    // While the database refuses batches, what is kept is tried again after a pause, not on every
    // update; a Flush (a statistics request) and the stop try at once.
    const bool tryNow = !failing_ || round.Closing() || flushing_.load() > 0 ||
                        std::chrono::steady_clock::now() >= nextTry_;
    if (!tryNow) return true;
    // Still counted as kept while it is written (the bound, KeptEndpoints).
    inFlight_.swap(kept_);
    batch.reserve(inFlight_.size());
    for (const auto& [id, d] : inFlight_) batch.push_back(d);
  }
  // Rounds run once a sink is bound; only the last one, run by Close, can find none.
  const auto sink = Sink();
  if (!sink) {
    log_->Error(config::kTxn, wire::kClientStatisticsError,
                "dropping statistics of %d endpoints: no database to write them to",
                static_cast<long long>(batch.size()));
    std::lock_guard lock(keptMu_);
    inFlight_.clear();
    return false;
  }
  errors::Error whole;
  const bool failed = Apply(batch, sink, &whole);
  std::lock_guard lock(keptMu_);
  Pending written;
  written.swap(inFlight_);
  if (!failed) {
    {
      std::lock_guard count(m_);
      ++batches_;
    }
    if (failing_) {
      log_->Info(config::kTxn,
                 "endpoint statistics kept in memory are written again, after %d failed tries",
                 static_cast<long long>(failedTries_));
    }
    failing_ = false;
    failedTries_ = 0;
    logDropped();
    return !kept_.empty();
  }
  std::int64_t bytes = 0;
  long long clearings = 0;
  for (const auto& d : batch) {
    bytes += d.BytesServed;
    clearings += d.Reported ? 1 : 0;
  }
  if (round.Closing()) {
    log_->Error(config::kTxn, wire::kClientStatisticsError,
                "statistics of %d endpoints (%d bytes served, %d clearings of delivered reports) "
                "could not be written "
                "before the stop and are lost: %v",
                static_cast<long long>(batch.size()), static_cast<long long>(bytes), clearings,
                whole);
    return false;
  }
  if (!failing_) {
    // Once per spell of failures, not once per try.
    log_->Error(config::kTxn, wire::kClientStatisticsError,
                "statistics of %d endpoints (%d bytes served, %d clearings of delivered reports) "
                "kept in memory until "
                "the database takes them: %v",
                static_cast<long long>(batch.size()), static_cast<long long>(bytes), clearings,
                whole);
  }
  failing_ = true;
  ++failedTries_;
  nextTry_ = std::chrono::steady_clock::now() + retryPause_;
  // Older than what was kept meanwhile (clearings); merging is the same in either order. Within
  // the bound: it was counted while written.
  for (auto& [id, d] : written) {
    auto [it, fresh] = kept_.try_emplace(id, d);
    if (!fresh) it->second.Merge(d);
  }
  logDropped();
  return true;
}

bool ClientStatsWriter::Apply(const std::vector<ClientStatisticsDelta>& batch,
                              const std::shared_ptr<ClientStatisticsSink>& sink,
                              errors::Error* whole) {
  std::vector<std::pair<std::string, errors::Error>> failed;
  try {
    failed = sink->ApplyClientStatisticsBatch(batch);
  } catch (const std::exception& e) {
    const auto err = errors::Error::Wrap(e.what(), model::ErrNothingApplied());
    for (const auto& d : batch) failed.emplace_back(d.EndpointId, err);
  }
  if (failed.empty()) return false;
  if (whole) {
    bool all = true;
    for (const auto& [id, err] : failed) all = all && err.Is(model::ErrNothingApplied());
    if (all) {
      *whole = failed.front().second;
      return true;
    }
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
      log_->Error(config::kTxn, wire::kClientStatisticsError,
                  "Failed to update clients lastRequestedTime, endpointID: %s, error: %v  ", id,
                  err);
    }
    if (bytes) {
      log_->Error(config::kTxn, wire::kClientStatisticsError,
                  "Failed to update clients TotalBytesServed, endpointID: %s, error: %v  ", id,
                  err);
    }
  }
  return false;
}

void CountRequest(ClientStatsWriter& writer, const std::string& endpointId) {
  ClientStatisticsDelta d;
  d.EndpointId = endpointId;
  d.LastRequestedTimeStampUTC = util::Now();
  d.CountsRequest = true;
  writer.Add(std::move(d));
}

void AddBytesServed(ClientStatsWriter& writer, const std::string& endpointId, std::int64_t bytes) {
  ClientStatisticsDelta d;
  d.EndpointId = endpointId;
  d.BytesServed = bytes;
  d.LastRequestedTimeStampUTC = util::Now();
  d.CountsBytes = true;
  writer.Add(std::move(d));
}

}  // namespace server
