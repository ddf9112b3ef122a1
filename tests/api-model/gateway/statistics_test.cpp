#include "gateway/statistics.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

TEST(StatisticsJSON, EmptyRecordIsAnEmptyObject) {
  auto j = gateway::ToJSON(gateway::Statistics{});
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*j, "{}");
}

TEST(StatisticsJSON, KeysInOrderElementsInTheirOwnFormAndEscapedForEmbedding) {
  gateway::PackageDetails hosted;
  hosted.Checksum = "abc";
  hosted.RequestedURL = "http://h/f?a=1&b=<2>";
  hosted.Status = "Downloaded";
  hosted.DownloadTimeStampUTC = util::Time{sys_days{year{2024} / 3 / 5} + hours{14}};
  gateway::PackageDetails black;
  black.Checksum = "def";
  black.Status = "Blacklisted";
  black.HTTPStatus = 404;
  gateway::ClientDetails client{"ep-1", R"({"totalBytesServed":10,"lastRequestedTimeStampUTC":"2024-01-02T03:00:00Z"})"};

  gateway::Statistics s;
  s.DownloadFolderSizeInBytes = 3 * 1048576;
  s.HostedPackages = {hosted};
  s.BlacklistedPackages = {black};
  s.ClientStats = {client};
  auto j = gateway::ToJSON(s);
  ASSERT_TRUE(j.has_value()) << j.error().Text();
  EXPECT_EQ(*j,
            R"({"downloadFolderSizeInBytes":3145728,)"
            R"("hostedPackages":[{"checksum":"abc","requestedURL":"http://h/f?a=1\u0026b=\u003c2\u003e",)"
            R"("downloadTimeStampUTC":"2024-03-05T14:00:00Z","lastAccessedTimeStampUTC":"0001-01-01T00:00:00Z",)"
            R"("status":"Downloaded"}],)"
            R"("blacklistedPackages":[{"checksum":"def","downloadTimeStampUTC":"0001-01-01T00:00:00Z",)"
            R"("lastAccessedTimeStampUTC":"0001-01-01T00:00:00Z","status":"Blacklisted","httpStatus":404}],)"
            R"("clientStats":[{"endpointID":"ep-1","statistics":"{\"totalBytesServed\":10,)"
            R"(\"lastRequestedTimeStampUTC\":\"2024-01-02T03:00:00Z\"}"}]})");
}

TEST(StatisticsJSON, EachEmptyPartIsLeftOut) {
  gateway::Statistics s;
  s.ClientStats = {gateway::ClientDetails{"ep", "{}"}};
  auto j = gateway::ToJSON(s);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*j, R"({"clientStats":[{"endpointID":"ep","statistics":"{}"}]})");
}

}  // namespace
