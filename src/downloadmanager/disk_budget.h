// Bounds what the process's fetches write while their bodies arrive, whatever the upstream said
// beforehand: no package grows past the size cap, and all fetches together never write more than
// the download volume has free less a reserve. Each running fetch reserves what it will write (the
// length its answer announced, else what it has written and the step it asks for next), so two
// fetches that each fit cannot together fill the volume.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "downloader/downloader.h"
#include "platform/env.h"

namespace downloadmanager {

class DiskBudget {
 public:
  struct Options {
    platform::Env* env = nullptr;  // the volume's free space; the platform's own when null
    // Room on the volume fetches never take: the database and the log need it.
    std::int64_t reserve = std::int64_t{64} << 20;
    // A free-space measure is reused this long (it is a system call); bytes the fetches wrote
    // since are taken off it. A refusal always measures again first.
    std::chrono::steady_clock::duration measureAge = std::chrono::seconds(1);
    // How far a file may grow between two asks when its length is not known.
    std::int64_t step = std::int64_t{1} << 20;
  };

  // What one manager's fetches are held to.
  struct Limits {
    std::int64_t capMB = -1;  // maxAllowedSizeInMB; negative: no cap (as the size probe reads it)
    std::string volumePath;   // the download folder, whose volume's free space counts
  };

  DiskBudget() : DiskBudget(Options{}) {}
  explicit DiskBudget(Options options);

  // The budget that fetches held to `limits` write through; every such budget shares this one's
  // reservations.
  std::shared_ptr<downloader::WriteBudget> For(Limits limits);

  // Bytes reserved by fetches writing now, and the most there has been at once.
  std::int64_t Reserved() const;
  std::int64_t PeakReserved() const;

  // The largest file a package may be under a cap of `capMB` MiB, the way the size probe counts
  // (whole MiB rounded down): -1 for no cap.
  static std::int64_t MaxPackageBytes(std::int64_t capMB);

  struct Ledger;

 private:
  std::shared_ptr<Ledger> ledger_;
};

}  // namespace downloadmanager
