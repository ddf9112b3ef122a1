// Leaving the process with nothing forgotten: the endpoint statistics still queued and the packages
// recorded since the last periodic sync are written to the local database first.
#pragma once

namespace service {

class GatewayParts;

// Stops `parts` (when given) in their documented order, giving running fetches a short grace: the
// statistics writer is drained and, when the catalogue was loaded, the catalogue is written to the
// local database once. Failures are logged; the caller goes on. False when some fetch still runs.
bool Persist(GatewayParts* parts);

// Persist, then end the process at once with `code` (no destructors, no waiting for other tasks).
[[noreturn]] void PersistAndExit(GatewayParts* parts, int code);

}  // namespace service
