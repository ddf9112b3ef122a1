// Per-endpoint statistics updates, applied off the request path by one writer (the process's is
// owned by service::GatewayParts) that merges the updates of each endpoint and writes them in
// batches.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "model/gatewaydb.h"
#include "runtime/logger/logger.h"
#include "runtime/util/sharded_queue.h"
#include "runtime/util/timeutil.h"

namespace server {

// What one endpoint's row gains, and which kinds of request it stems from (a failed write is
// logged once per kind).
struct ClientStatisticsDelta : model::ClientStatsDelta {
  bool CountsBytes = false;    // includes a file request's bytes
  bool CountsRequest = false;  // includes a download request's time

  // Adds a later update of the same endpoint, with its kinds.
  void Merge(const ClientStatisticsDelta& d) {
    model::ClientStatsDelta::Merge(d);
    CountsBytes = CountsBytes || d.CountsBytes;
    CountsRequest = CountsRequest || d.CountsRequest;
  }
};

// Where batches go. Returns the endpoints whose rows could not be written, with the reason; a
// reason of the kind model::ErrNothingApplied means the batch as a whole was not written (the
// database could not be opened, was locked or full) and is tried again.
class ClientStatisticsSink {
 public:
  virtual ~ClientStatisticsSink() = default;
  virtual std::vector<std::pair<std::string, errors::Error>> ApplyClientStatisticsBatch(
      const std::vector<ClientStatisticsDelta>& deltas) = 0;
};

// A sink over the local database's batch operation (one transaction per batch). A row whose
// statistics text cannot be parsed is reported and left as it is while the others count.
std::shared_ptr<ClientStatisticsSink> NewGatewayDbSink(std::shared_ptr<model::GatewayDb> db);

// Merges statistics updates per endpoint and hands them to the sink in batches, at least every
// `maxDelay` while updates are waiting. Nothing is lost or counted twice: Flush waits for what was
// queued before it, Close drains the queue, and updates added after Close are applied at once.
//
// A batch the database does not take as a whole stays in memory, merged per endpoint with what
// comes after, and is written with a later batch: tried again after `retryPause` (at once on Flush)
// until it is written. What is kept is bounded by kMaxKeptEndpoints endpoints: while that many
// wait, the updates of further endpoints are dropped, counted and logged. Only Close gives up on
// what is kept (logged with its size).
class ClientStatsWriter {
 public:
  // About 10 MiB at most, and more endpoints than a site serves.
  static constexpr std::size_t kMaxKeptEndpoints = 65536;

  explicit ClientStatsWriter(std::shared_ptr<logger::Log> log,
                             std::chrono::milliseconds maxDelay = std::chrono::milliseconds(100),
                             std::chrono::milliseconds retryPause = std::chrono::seconds(1));
  ~ClientStatsWriter();
  ClientStatsWriter(const ClientStatsWriter&) = delete;
  ClientStatsWriter& operator=(const ClientStatsWriter&) = delete;

  // Sets the sink when none is set yet; updates queued before wait for it. True when this call set
  // it.
  bool Bind(std::shared_ptr<ClientStatisticsSink> sink);

  void Add(ClientStatisticsDelta d);
  // Blocks until everything added before the call has been handed to the sink (at once when no
  // sink is bound: then nothing can be written). True when nothing is left unwritten.
  bool Flush();
  // Drains the queue and stops the writer task.
  void Close();

  // A statistics report carrying `rows` reached the agent and their clearing could not be
  // written: what they carried is taken off their rows with the next batch, in its transaction,
  // and Reportable leaves it out until then. So a failed clearing never reports a byte twice.
  void Delivered(const std::vector<gateway::ClientDetails>& rows);
  // The rows `read` returns, less what delivered reports whose clearing is not written yet carried
  // (a row with nothing left and no request since goes). Runs while no batch is being written, so
  // the rows and the clearings kept match.
  errors::Result<std::vector<gateway::ClientDetails>> Reportable(
      const std::function<errors::Result<std::vector<gateway::ClientDetails>>()>& read);

  std::uint64_t BatchesWritten() const;
  // Endpoints whose updates wait in memory for the database, clearings included.
  std::size_t KeptEndpoints() const;
  // Updates dropped past the bound, and the bytes they carried.
  std::uint64_t DroppedUpdates() const;
  std::int64_t DroppedBytes() const;

 private:
  // What one slot of the queue holds: the updates of its threads merged per endpoint. A thread
  // always uses the same slot, so the I/O threads, which add one on every request, never wait for
  // each other or pass the map's lines between their cores. The writer task merges the slots' maps
  // per endpoint.
  using Pending = std::map<std::string, ClientStatisticsDelta, std::less<>>;
  using Queue = util::ShardedQueue<Pending>;

  // One round of the writer task: takes every slot's updates, merged per endpoint with what an
  // earlier round kept, and hands them to the sink; keeps what the sink did not take as a whole.
  bool WriteBatch(Queue::Round& round);
  // Logs the endpoints the sink refused one by one; returns whether the batch failed as a whole.
  bool Apply(const std::vector<ClientStatisticsDelta>& batch,
             const std::shared_ptr<ClientStatisticsSink>& sink, errors::Error* whole = nullptr);
  // Adds `d` to what is kept, within the bound; under keptMu_.
  void keep(ClientStatisticsDelta d);
  void logDropped();              // under keptMu_
  std::size_t keptCount() const;  // endpoints of kept_ and inFlight_; under keptMu_
  std::shared_ptr<ClientStatisticsSink> Sink() const;

  std::shared_ptr<logger::Log> log_;
  const std::chrono::milliseconds retryPause_;
  mutable std::mutex m_;  // the two below
  std::shared_ptr<ClientStatisticsSink> sink_;
  std::uint64_t batches_ = 0;
  std::mutex applyMu_;         // held while a batch is written, and by Reportable
  mutable std::mutex keptMu_;  // what is kept, below
  Pending kept_;               // updates and clearings not written yet
  Pending inFlight_;           // those being written
  bool failing_ = false;       // the last batch was not written
  std::chrono::steady_clock::time_point nextTry_{};
  std::uint64_t failedTries_ = 0;
  std::uint64_t dropped_ = 0, droppedSinceLog_ = 0;
  std::int64_t droppedBytes_ = 0, droppedBytesSinceLog_ = 0;
  std::atomic<int> flushing_{0};  // Flush calls waiting: a retry does not wait for its pause
  Queue queue_;                   // last: its writer task ends before the members above go
};

// The two updates the requests make: a download request's time, and a file request's bytes (with
// its time).
void CountRequest(ClientStatsWriter& writer, const std::string& endpointId);
void AddBytesServed(ClientStatsWriter& writer, const std::string& endpointId, std::int64_t bytes);

}  // namespace server
