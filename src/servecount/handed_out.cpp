#include "servecount/handed_out.h"

#include <algorithm>
#include <array>
#include <utility>

#include "utils/layout.h"

namespace servecount {

HandedOut::HandedOut(std::function<Clock::time_point()> now, Clock::duration window)
    : now_(now ? std::move(now) : std::function<Clock::time_point()>(Clock::now)),
      window_(window) {}

std::string HandedOut::PlaceOf(std::string_view filePath) {
  std::array<std::string, 3> parts;  // name, package folder, type folder
  std::size_t end = filePath.size();
  for (auto& part : parts) {
    const auto sep = end == 0 ? std::string_view::npos : filePath.find_last_of("/\\", end - 1);
    const std::size_t begin = sep == std::string_view::npos ? 0 : sep + 1;
    part.assign(filePath.substr(begin, end - begin));
    if (sep == std::string_view::npos) break;
    end = sep;
  }
  return utils::PackagePlace(parts[2], parts[1], parts[0]);
}

void HandedOut::Redirected(std::string_view fileLocation) {
  const util::Time at = util::Now();
  std::lock_guard lock(mu_);
  const auto now = now_();
  pruneLocked(now);
  redirects_.insert_or_assign(std::string(fileLocation), Redirect{at, now});
}

std::shared_ptr<void> HandedOut::Streaming(std::string_view filePath) {
  std::string place = PlaceOf(filePath);
  {
    std::lock_guard lock(mu_);
    ++streams_[place];
  }
  // A transfer may go on past the wind-down of the server that started it: the hold keeps the
  // tracker it releases.
  return std::shared_ptr<void>(nullptr, [self = shared_from_this(), place = std::move(place)](
                                            void*) { self->release(place); });
}

void HandedOut::release(const std::string& place) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(place);
  if (it == streams_.end()) return;
  if (--it->second == 0) streams_.erase(it);
}

bool HandedOut::Holds(const gateway::PackageDetails& pkg) const {
  const std::string place = utils::FilePlace(pkg);
  std::lock_guard lock(mu_);
  if (streams_.count(place) > 0) return true;
  auto it = redirects_.find(pkg.FileLocation);
  if (it == redirects_.end()) return false;
  return it->second.at > pkg.LastAccessedTimeStampUTC && now_() - it->second.seen < window_;
}

std::size_t HandedOut::Redirects() const {
  std::lock_guard lock(mu_);
  return redirects_.size();
}

void HandedOut::pruneLocked(Clock::time_point now) {
  if (redirects_.size() < pruneAt_) return;
  std::erase_if(redirects_, [&](const auto& kv) { return now - kv.second.seen >= window_; });
  // With many recent redirects the next walk waits until their number has doubled: a walk per
  // redirect would cost the request road more than the entries do.
  pruneAt_ = std::max(kPruneAt, 2 * redirects_.size());
}

}  // namespace servecount
