// How many connections the download service holds, per client address and in all, so that the
// process never runs out of descriptors and one host cannot take every connection from the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace server {

// The most connections held at once; 0 in either field: derived from the descriptor limit.
struct ConnectionLimits {
  std::size_t total = 0;
  std::size_t perClient = 0;
};

// Limits for a process that may open `descriptors` (none: no such limit, as on Windows): room is
// kept for the fetches (a socket and a file each), the database, the logs and the pipes; one client
// may hold an eighth of the rest. Fields given in `wanted` are kept as they are.
ConnectionLimits ResolveConnectionLimits(ConnectionLimits wanted,
                                         std::optional<std::uint64_t> descriptors);

// Counts open connections by client address. Nearing a limit, it asks for idle connections to be
// closed (of the client itself at its own limit, else of the client holding the most) before a
// new connection has to be refused.
class ConnectionGate {
 public:
  explicit ConnectionGate(ConnectionLimits limits);

  struct Admission {
    bool admitted = false;
    // When not empty: close up to `reclaim` idle connections of this client.
    std::string reclaimFrom;
    std::size_t reclaim = 0;
  };
  // A connection from `client` arrived. Admitted connections are counted until Release.
  Admission Admit(const std::string& client);
  void Release(const std::string& client);

  const ConnectionLimits& limits() const { return limits_; }
  std::size_t Open() const;
  std::size_t OpenBy(const std::string& client) const;

 private:
  std::string busiest() const;  // under m_

  const ConnectionLimits limits_;
  const std::size_t totalSlack_, clientSlack_;  // how near a limit counts as near
  mutable std::mutex m_;
  std::size_t open_ = 0;
  std::unordered_map<std::string, std::size_t> byClient_;
};

}  // namespace server
