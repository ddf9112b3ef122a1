/*
 * Checks how package records, package statuses and client records are written as JSON, and how the
 * first two print. A client record keeps its statistics as JSON text inside a string field:
 * SetStatistics writes that text and GetStatistics parses it at each call. A bad text is therefore
 * accepted when the record is made and reported when it is read.
 */
#include <gtest/gtest.h>

#include "gateway/client_details.h"
#include "gateway/package_details.h"

namespace {

using namespace std::chrono;

TEST(PackageDetailsJSON, EmptyFieldsLeftOutTimesAlwaysWritten) {
  gateway::PackageDetails p;
  p.Checksum = "abc";
  p.FileLocation = "/d/MD5/abc/f.bin";
  p.Status = std::string(gateway::kStatusDownloaded);
  p.ServeCount = 2;
  p.DownloadTimeStampUTC = util::Time{sys_days{year{2024} / 3 / 5} + hours{14} + minutes{7} +
                                      seconds{9} + milliseconds{500}};
  EXPECT_EQ(
      gateway::ToJSON(p),
      R"({"checksum":"abc","fileLocation":"/d/MD5/abc/f.bin","downloadTimeStampUTC":"2024-03-05T14:07:09.5Z",)"
      R"("lastAccessedTimeStampUTC":"0001-01-01T00:00:00Z","status":"Downloaded","serveCount":2})");
  auto back = gateway::PackageDetailsFromJSON(gateway::ToJSON(p));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, p);
  EXPECT_EQ(textfmt::Sprintf("%v", gateway::PackageStatus{"Downloading", 404, "m"}),
            "{Downloading 404 m}");
  // A code of 0 and an empty message give no key, though the printed form above shows all three
  // values.
  EXPECT_EQ(gateway::ToJSON(gateway::PackageStatus{"Downloading", 0, ""}),
            R"({"status":"Downloading"})");
  EXPECT_NE(
      textfmt::Sprintf("%+v", p).find("LastAccessedTimeStampUTC:0001-01-01 00:00:00 +0000 UTC"),
      std::string::npos);
}

TEST(ClientStatisticsJSON, FixedKeysAndRoundTrip) {
  gateway::ClientDetails c{"ep1", ""};
  gateway::ClientStatistics s{1234, util::Time{sys_days{year{2024} / 1 / 2} + hours{3}}};
  // The returned error is false on success, so ASSERT_FALSE here means the statistics were stored.
  ASSERT_FALSE(c.SetStatistics(s));
  EXPECT_EQ(c.Statistics,
            R"({"totalBytesServed":1234,"lastRequestedTimeStampUTC":"2024-01-02T03:00:00Z"})");
  auto [got, err] = c.GetStatistics();
  EXPECT_FALSE(err);
  EXPECT_EQ(got.TotalBytesServed, 1234);
  EXPECT_EQ(got.LastRequestedTimeStampUTC, s.LastRequestedTimeStampUTC);
  gateway::ClientDetails other{
      "ep2",
      R"({"totalBytesServed":5,"lastRequestedTimeStampUTC":"2024-01-02T05:00:00.25+02:00"})"};
  auto [o, oerr] = other.GetStatistics();
  EXPECT_FALSE(oerr);
  // The offset is taken off on reading: 05:00:00.25 at +02:00 is 03:00:00.25 UTC.
  EXPECT_EQ(util::FormatRFC3339(o.LastRequestedTimeStampUTC), "2024-01-02T03:00:00.25Z");
  gateway::ClientDetails broken{
      "ep3", R"({"totalBytesServed":7,"lastRequestedTimeStampUTC":"yesterday"})"};
  auto [b, berr] = broken.GetStatistics();
  EXPECT_TRUE(berr);
  // An unreadable time is an error, yet the count parsed beside it is still handed back.
  EXPECT_EQ(b.TotalBytesServed, 7);
  EXPECT_EQ(gateway::ToJSON(gateway::ClientDetails{}), "{}");
}

}  // namespace
