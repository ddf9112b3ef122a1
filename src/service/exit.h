// Leaving the process with nothing forgotten: the endpoint statistics still queued and the packages
// recorded since the last periodic sync are written to the local database first.
#pragma once

namespace service {

// Called by the run cycle once the catalogue has been loaded from the local database. Until then
// the catalogue is not written back at exit: an unloaded (empty) catalogue would replace every
// package row of the database.
void MarkCatalogueLoaded();
bool CatalogueLoaded();

// Drains the endpoint-statistics writer and, when the catalogue was loaded, writes the catalogue to
// the local database once. Failures are logged; the caller goes on.
void Persist();

// Persist, then end the process at once with `code` (no destructors, no waiting for other tasks).
[[noreturn]] void PersistAndExit(int code);

}  // namespace service
