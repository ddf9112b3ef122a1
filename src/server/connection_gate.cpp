#include "server/connection_gate.h"

#include <algorithm>

namespace server {
namespace {

// Descriptors kept for everything but the endpoints' connections: up to 1,024 fetches at once,
// each with its socket and its file, their size probes, the database, the logs and the pipes.
constexpr std::uint64_t kReserved = 3072;
// Where the platform sets no descriptor limit.
constexpr std::size_t kUnlimitedTotal = 16384;
constexpr std::size_t kMinPerClient = 16;

// A tenth of a limit, at least one: the closing of idle connections starts that far below it.
std::size_t slackOf(std::size_t limit) { return std::max<std::size_t>(1, limit / 10); }

}  // namespace

ConnectionLimits ResolveConnectionLimits(ConnectionLimits wanted,
                                         std::optional<std::uint64_t> descriptors) {
  if (wanted.total == 0) {
    if (descriptors) {
      const std::uint64_t reserve = std::min(*descriptors / 2, kReserved);
      wanted.total = static_cast<std::size_t>(std::max<std::uint64_t>(1, *descriptors - reserve));
    } else {
      wanted.total = kUnlimitedTotal;
    }
  }
  if (wanted.perClient == 0)
    wanted.perClient = std::min(wanted.total, std::max(kMinPerClient, wanted.total / 8));
  wanted.perClient = std::min(wanted.perClient, wanted.total);
  return wanted;
}

ConnectionGate::ConnectionGate(ConnectionLimits limits)
    : limits_(ResolveConnectionLimits(limits, std::nullopt)),
      totalSlack_(slackOf(limits_.total)),
      clientSlack_(slackOf(limits_.perClient)) {}

std::string ConnectionGate::busiest() const {
  const auto it =
      std::max_element(byClient_.begin(), byClient_.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
  return it == byClient_.end() ? std::string() : it->first;
}

ConnectionGate::Admission ConnectionGate::Admit(const std::string& client) {
  std::lock_guard lock(m_);
  Admission a;
  auto it = byClient_.find(client);
  const std::size_t mine = it == byClient_.end() ? 0 : it->second;
  if (mine >= limits_.perClient) {
    a.reclaimFrom = client;
    a.reclaim = clientSlack_;
    return a;
  }
  if (open_ >= limits_.total) {
    a.reclaimFrom = busiest();
    a.reclaim = totalSlack_;
    return a;
  }
  a.admitted = true;
  ++open_;
  if (it == byClient_.end()) it = byClient_.emplace(client, 0).first;
  ++it->second;
  // Near a limit, idle connections make room before anyone has to be refused.
  if (open_ + totalSlack_ > limits_.total) {
    a.reclaimFrom = busiest();
    a.reclaim = totalSlack_;
  } else if (it->second + clientSlack_ > limits_.perClient) {
    a.reclaimFrom = client;
    a.reclaim = clientSlack_;
  }
  return a;
}

void ConnectionGate::Release(const std::string& client) {
  std::lock_guard lock(m_);
  if (open_ > 0) --open_;
  if (auto it = byClient_.find(client); it != byClient_.end() && --it->second == 0)
    byClient_.erase(it);
}

std::size_t ConnectionGate::Open() const {
  std::lock_guard lock(m_);
  return open_;
}

std::size_t ConnectionGate::OpenBy(const std::string& client) const {
  std::lock_guard lock(m_);
  auto it = byClient_.find(client);
  return it == byClient_.end() ? 0 : it->second;
}

}  // namespace server
