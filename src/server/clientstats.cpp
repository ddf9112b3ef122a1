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
    : log_(std::move(log)), queue_(maxDelay, true) {  // held until a sink is bound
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

void ClientStatsWriter::Flush() {
  if (!Sink()) return;  // nothing can be written
  queue_.Flush();
}

void ClientStatsWriter::Close() { queue_.Close(); }

std::uint64_t ClientStatsWriter::BatchesWritten() const {
  std::lock_guard lock(m_);
  return batches_;
}

bool ClientStatsWriter::WriteBatch(Queue::Round& round) {
  std::array<Pending, Queue::kSlots> taken;
  round.Take([&](std::size_t i, Pending& pending) { taken[i].swap(pending); });
  Pending merged;
  for (Pending& mine : taken) {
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
  if (merged.empty()) return false;
  std::vector<ClientStatisticsDelta> batch;
  batch.reserve(merged.size());
  for (auto& [id, d] : merged) batch.push_back(std::move(d));
  // Rounds run once a sink is bound; only the last one, run by Close, can find none.
  const auto sink = Sink();
  if (!sink) {
    log_->Error(config::kTxn, wire::kClientStatisticsError, "dropping statistics of %d endpoints: no database to write them to",
                static_cast<long long>(batch.size()));
    return false;
  }
  Apply(batch, sink);
  std::lock_guard lock(m_);
  ++batches_;
  return false;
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
