// The packages just handed to endpoints: redirected to with the serve that counts it still on its
// way to the catalogue (the record's last access changes only once the serve-count queue has been
// drained), or being streamed. Purging takes neither for an old package.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "gateway/package_details.h"
#include "runtime/util/timeutil.h"

namespace servecount {

// Held by a shared pointer: a stream's hold keeps its tracker alive.
class HandedOut : public std::enable_shared_from_this<HandedOut> {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a redirect is kept at most: its serve is applied within milliseconds; one that could
  // not be applied (its record went meanwhile) no longer counts after this.
  static constexpr std::chrono::seconds kRedirectWindow{60};
  // Redirects past which the expired ones are dropped.
  static constexpr std::size_t kPruneAt = 4096;

  explicit HandedOut(std::function<Clock::time_point()> now = Clock::now,
                     Clock::duration window = kRedirectWindow);

  // An endpoint has been redirected to the file of the record at `fileLocation` (its key), and the
  // serve is queued.
  void Redirected(std::string_view fileLocation);
  // The file at `filePath` is being streamed until the returned hold is released.
  std::shared_ptr<void> Streaming(std::string_view filePath);
  // The record's file is being streamed, or the record was redirected to after its last access as
  // the record says it (that serve is not applied yet).
  bool Holds(const gateway::PackageDetails& pkg) const;

  // Redirects kept (those of the window, and expired ones not dropped yet).
  std::size_t Redirects() const;

  // A package file's place: its last three path elements (type folder, package folder, name), as
  // utils::FilePlace gives it for a record.
  static std::string PlaceOf(std::string_view filePath);

 private:
  struct Redirect {
    util::Time at;  // as a serve sets the record's last access
    Clock::time_point seen;
  };
  void release(const std::string& place);
  void pruneLocked(Clock::time_point now);

  std::function<Clock::time_point()> now_;
  Clock::duration window_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Redirect> redirects_;   // by record key
  std::unordered_map<std::string, std::size_t> streams_;  // by file place: transfers running
  std::size_t pruneAt_ = kPruneAt;
};

}  // namespace servecount
