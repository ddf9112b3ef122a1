// Per-endpoint statistics updates, applied off the request path by one process-wide writer that
// merges the updates of each endpoint and writes them in batches.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "errors/error.h"
#include "model/gatewaydb.h"
#include "runtime/logger/logger.h"
#include "runtime/util/thread_slots.h"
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
  // Updates are merged in one of several slots, each on lines of its own, and a thread always uses
  // the same slot: the I/O threads, which add one on every request, never wait for each other or
  // pass the map's lines between their cores. The writer task merges the slots' maps per endpoint.
  struct Slot {
    std::mutex m;
    std::map<std::string, ClientStatisticsDelta, std::less<>> pending;
    std::uint64_t added = 0;  // updates ever added here
    bool closed = false;      // taken by the last batch: later updates are applied at once
  };
  static constexpr std::size_t kSlots = util::ThreadSlots<Slot>::kCount;
  using Counts = std::array<std::uint64_t, kSlots>;

  void Run();
  // Takes every slot's updates, merged per endpoint; `taken` gets each slot's count at that moment.
  std::vector<ClientStatisticsDelta> Take(bool closing, Counts& taken);
  bool AnyPending();
  void Apply(const std::vector<ClientStatisticsDelta>& batch, const std::shared_ptr<ClientStatisticsSink>& sink);

  std::shared_ptr<logger::Log> log_;
  const std::chrono::milliseconds maxDelay_;
  util::ThreadSlots<Slot> slots_;
  alignas(64) std::atomic<bool> idle_{false};  // the writer task waits for updates; read by every update
  mutable std::mutex m_;  // the writer task's state below
  std::condition_variable cv_, written_cv_;
  std::shared_ptr<ClientStatisticsSink> sink_;
  Counts written_{};  // per slot: updates handed to the sink
  std::uint64_t batches_ = 0;
  bool kicked_ = false, flushRequested_ = false, closing_ = false, closed_ = false;
  std::thread worker_;
};

}  // namespace server
