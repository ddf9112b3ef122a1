// Per-endpoint statistics updates, applied off the request path by one writer (the process's is
// owned by service::GatewayParts) that merges the updates of each endpoint and writes them in
// batches.
#pragma once

#include <chrono>
#include <cstdint>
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

// Where batches go. Returns the endpoints whose rows could not be written, with the reason.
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
class ClientStatsWriter {
 public:
  explicit ClientStatsWriter(std::shared_ptr<logger::Log> log,
                             std::chrono::milliseconds maxDelay = std::chrono::milliseconds(100));
  ~ClientStatsWriter();
  ClientStatsWriter(const ClientStatsWriter&) = delete;
  ClientStatsWriter& operator=(const ClientStatsWriter&) = delete;

  // Sets the sink when none is set yet; updates queued before wait for it. True when this call set it.
  bool Bind(std::shared_ptr<ClientStatisticsSink> sink);

  void Add(ClientStatisticsDelta d);
  // Blocks until everything added before the call has been handed to the sink (at once when no
  // sink is bound: then nothing can be written).
  void Flush();
  // Drains the queue and stops the writer task.
  void Close();

  std::uint64_t BatchesWritten() const;

 private:
  // What one slot of the queue holds: the updates of its threads merged per endpoint. A thread
  // always uses the same slot, so the I/O threads, which add one on every request, never wait for
  // each other or pass the map's lines between their cores. The writer task merges the slots' maps
  // per endpoint.
  using Pending = std::map<std::string, ClientStatisticsDelta, std::less<>>;
  using Queue = util::ShardedQueue<Pending>;

  // One round of the writer task: takes every slot's updates, merged per endpoint, and hands them
  // to the sink; it keeps none for the next round.
  bool WriteBatch(Queue::Round& round);
  void Apply(const std::vector<ClientStatisticsDelta>& batch, const std::shared_ptr<ClientStatisticsSink>& sink);
  std::shared_ptr<ClientStatisticsSink> Sink() const;

  std::shared_ptr<logger::Log> log_;
  mutable std::mutex m_;  // the two below
  std::shared_ptr<ClientStatisticsSink> sink_;
  std::uint64_t batches_ = 0;
  Queue queue_;  // last: its writer task ends before the members above go
};

// The two updates the requests make: a download request's time, and a file request's bytes (with
// its time).
void CountRequest(ClientStatsWriter& writer, const std::string& endpointId);
void AddBytesServed(ClientStatsWriter& writer, const std::string& endpointId, std::int64_t bytes);

}  // namespace server
