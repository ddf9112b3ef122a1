#include "servecount/handed_out.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "utils/layout.h"

namespace {

using namespace std::chrono_literals;
using gateway::PackageDetails;
using Clock = servecount::HandedOut::Clock;

PackageDetails Record(const std::string& key, const std::string& name) {
  PackageDetails p;
  p.Checksum = "abc123";
  p.HashAlgorithm = "SHA256";
  p.DownloadPath = platform::JoinPath("dl", "");
  p.FileLocation = key;
  p.Filename = name;
  p.Status = "Downloaded";
  p.LastAccessedTimeStampUTC = util::Now() - 1h;
  return p;
}

struct Fixture {
  Clock::time_point now = Clock::now();
  std::shared_ptr<servecount::HandedOut> handed =
      std::make_shared<servecount::HandedOut>([this] { return now; });
  const std::string dir = utils::PackageDir("dl", "SHA256", "abc123");
  // A signed URL's record: its key carries the query, its file is the plain name.
  PackageDetails rec = Record(platform::JoinPath(dir, "pkg.msi?sig=1"), "pkg.msi");
};

// A redirect holds its record until the serve it queued reaches the record's last access, and
// never past the window, whose end stands for a serve that could not be applied.
TEST(HandedOut, ARedirectHoldsItsRecordUntilItsServeIsApplied) {
  Fixture f;
  EXPECT_FALSE(f.handed->Holds(f.rec));
  f.handed->Redirected(f.rec.FileLocation);
  EXPECT_TRUE(f.handed->Holds(f.rec));
  // Another record of the same file was not redirected to.
  EXPECT_FALSE(f.handed->Holds(Record(platform::JoinPath(f.dir, "pkg.msi?sig=2"), "pkg.msi")));
  PackageDetails applied = f.rec;
  applied.LastAccessedTimeStampUTC = util::Now();
  EXPECT_FALSE(f.handed->Holds(applied));
  f.now += servecount::HandedOut::kRedirectWindow - 1s;
  EXPECT_TRUE(f.handed->Holds(f.rec));
  f.now += 1s;
  EXPECT_FALSE(f.handed->Holds(f.rec));
}

// A stream holds every record naming its file while any transfer of it runs; the path a "/file/"
// request names and the record's own spelling meet.
TEST(HandedOut, AStreamHoldsTheFileWhileAnyTransferOfItRuns) {
  Fixture f;
  const std::string path = utils::PackageFilePath(f.rec);
  EXPECT_EQ(servecount::HandedOut::PlaceOf(path), utils::FilePlace(f.rec));
  EXPECT_EQ(servecount::HandedOut::PlaceOf(platform::JoinPath(
                platform::JoinPath("/srv/other-spelling/SHA256", "abc123"), "pkg.msi")),
            utils::FilePlace(f.rec));
  auto first = f.handed->Streaming(path);
  auto second = f.handed->Streaming(path);
  f.now += 24h;  // however long the transfers take
  EXPECT_TRUE(f.handed->Holds(f.rec));
  EXPECT_TRUE(f.handed->Holds(Record(platform::JoinPath(f.dir, "pkg.msi"), "pkg.msi")));
  EXPECT_FALSE(f.handed->Holds(Record(platform::JoinPath(f.dir, "other.msi"), "other.msi")));
  first.reset();
  EXPECT_TRUE(f.handed->Holds(f.rec));
  second.reset();
  EXPECT_FALSE(f.handed->Holds(f.rec));
}

// Redirects of many packages cost an entry each for the window only.
TEST(HandedOut, ExpiredRedirectsAreDroppedOnceThereAreMany) {
  Fixture f;
  for (std::size_t i = 0; i < servecount::HandedOut::kPruneAt; ++i)
    f.handed->Redirected("key-" + std::to_string(i));
  f.now += servecount::HandedOut::kRedirectWindow;
  EXPECT_EQ(f.handed->Redirects(), servecount::HandedOut::kPruneAt);
  f.handed->Redirected(f.rec.FileLocation);  // the walk drops every expired one
  EXPECT_EQ(f.handed->Redirects(), 1u);
  EXPECT_TRUE(f.handed->Holds(f.rec));
  // Live ones are kept, however many: the next walk waits until their number has doubled.
  for (std::size_t i = 0; i < 3 * servecount::HandedOut::kPruneAt; ++i)
    f.handed->Redirected("live-" + std::to_string(i));
  EXPECT_EQ(f.handed->Redirects(), 3 * servecount::HandedOut::kPruneAt + 1);
  EXPECT_TRUE(f.handed->Holds(f.rec));
}

}  // namespace
