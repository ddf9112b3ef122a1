/*
 * Checks the text of the statistics reply, which joins the folder size, the hosted and blacklisted
 * packages and the client statistics in one JSON object. One test spells the expected text out;
 * another builds a reference document from the same records and compares the two texts. The
 * remaining tests cover a wholly empty record and one with a single part filled.
 */
#include "gateway/statistics.h"

#include <gtest/gtest.h>

#include "json/json.h"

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
  gateway::ClientDetails client{
      "ep-1", R"({"totalBytesServed":10,"lastRequestedTimeStampUTC":"2024-01-02T03:00:00Z"})"};

  gateway::Statistics s;
  s.DownloadFolderSizeInBytes = 3 * 1048576;
  s.HostedPackages = {hosted};
  s.BlacklistedPackages = {black};
  s.ClientStats = {client};
  auto j = gateway::ToJSON(s);
  ASSERT_TRUE(j.has_value()) << j.error().Text();
  EXPECT_EQ(
      *j,
      R"({"downloadFolderSizeInBytes":3145728,)"
      R"("hostedPackages":[{"checksum":"abc","requestedURL":"http://h/f?a=1\u0026b=\u003c2\u003e",)"
      R"("downloadTimeStampUTC":"2024-03-05T14:00:00Z","lastAccessedTimeStampUTC":"0001-01-01T00:00:00Z",)"
      R"("status":"Downloaded"}],)"
      R"("blacklistedPackages":[{"checksum":"def","downloadTimeStampUTC":"0001-01-01T00:00:00Z",)"
      R"("lastAccessedTimeStampUTC":"0001-01-01T00:00:00Z","status":"Blacklisted","httpStatus":404}],)"
      R"("clientStats":[{"endpointID":"ep-1","statistics":"{\"totalBytesServed\":10,)"
      R"(\"lastRequestedTimeStampUTC\":\"2024-01-02T03:00:00Z\"}"}]})");
}

// The reply is written piece by piece; it must be the text one JSON document of the same parts
// would give, whatever the records' texts hold: bytes that are not UTF-8, line and paragraph
// separators, control characters, quotes, and markup.
TEST(StatisticsJSON, TheReplyIsTheTextOfOneDocumentOfItsParts) {
  gateway::PackageDetails p;
  p.Checksum = "abc";
  // The bytes 0xFF and 0xFE occur in no valid UTF-8 text, so the writer can't copy them through as
  // they are.
  p.RequestedURL = "http://h/f\xff\xfe?q=\"x\"\\<script>";
  p.ErrorMessage = std::string("line\xe2\x80\xa8para\xe2\x80\xa9ctl\x01\x1f\ttab") + '\0' + "nul";
  p.Headers = R"({"Authorization":["Bearer a&b"]})";
  p.Filename = "\xc3\xa9t\xc3";  // a character cut in two at the end
  gateway::ClientDetails c{"ep-<1>", R"({"totalBytesServed":1})"};
  gateway::Statistics s;
  s.DownloadFolderSizeInBytes = 1;
  // Two equal records make the list long enough to need a separator between its elements.
  s.HostedPackages = {p, p};
  s.BlacklistedPackages = {p};
  s.ClientStats = {c};

  json::Value doc = json::Value::object();
  // The keys are added in the order the reply uses, because the comparison below is of text and a
  // different order would fail it.
  doc["downloadFolderSizeInBytes"] = s.DownloadFolderSizeInBytes;
  auto list = [](const auto& items) {
    json::Value l = json::Value::array();
    // Each record is parsed back from its own ToJSON text, so the reference holds the same parts
    // as the reply but is written by json::Marshal in one go.
    for (const auto& item : items) l.push_back(json::Value::parse(gateway::ToJSON(item)));
    return l;
  };
  doc["hostedPackages"] = list(s.HostedPackages);
  doc["blacklistedPackages"] = list(s.BlacklistedPackages);
  doc["clientStats"] = list(s.ClientStats);
  const auto want = json::Marshal(doc);
  ASSERT_TRUE(want.has_value());
  auto got = gateway::ToJSON(s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, *want);
  // Equal texts could still share one mistake, so the reply must also parse as JSON on its own.
  EXPECT_TRUE(json::Value::accept(*got));
}

TEST(StatisticsJSON, EachEmptyPartIsLeftOut) {
  gateway::Statistics s;
  s.ClientStats = {gateway::ClientDetails{"ep", "{}"}};
  auto j = gateway::ToJSON(s);
  ASSERT_TRUE(j.has_value());
  // The size of 0 and the two empty lists give no key, while the statistics text "{}" is a
  // non-empty string and stays.
  EXPECT_EQ(*j, R"({"clientStats":[{"endpointID":"ep","statistics":"{}"}]})");
}

}  // namespace
