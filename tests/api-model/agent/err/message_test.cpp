/*
 * Pins the JSON text and the printed form of the agent's error message. The tests compare whole
 * strings, so key order, left-out fields and escaping all count. The round trip feeds the written
 * text back through MessageFromJSON and needs an equal message.
 */
#include "agent/err/message.h"

#include <gtest/gtest.h>

#include "json/json.h"

namespace {

TEST(Message, EmptyTextsAndTableAreLeftOutTimesAlwaysWritten) {
  agent::err::Message m;
  auto text = json::Marshal(agent::err::ToJSON(m));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"timestampUTC":"0001-01-01T00:00:00Z","dcTimestampUTC":"0001-01-01T00:00:00Z"})");
}

TEST(Message, EveryFieldRoundTripsInFieldOrder) {
  agent::err::Message m{.EndpointID = "e",
                        .AgentID = "a",
                        .PartnerID = "p",
                        .SiteID = "s",
                        .ClientID = "c",
                        .LegacyRegID = "l",
                        .TimestampUTC = util::Time{std::chrono::microseconds{1700000000123400}},
                        .DCTimestampUTC = util::kZeroTime,
                        .Source = "src",
                        .Type = "t",
                        .SubType = "st",
                        .ErrorCode = "ec",
                        .ErrorTrace = "<trace>",
                        .Metadata = {{"k", {"v1", "v2"}}},
                        .TransactionID = "txn"};
  auto text = json::Marshal(agent::err::ToJSON(m));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(
      *text,
      R"({"endpointID":"e","agentID":"a","partnerID":"p","siteID":"s","clientID":"c","legacyRegID":"l",)"
      R"("timestampUTC":"2023-11-14T22:13:20.1234Z","dcTimestampUTC":"0001-01-01T00:00:00Z","source":"src",)"
      R"("type":"t","subType":"st","errorCode":"ec","errorTrace":"\u003ctrace\u003e","metadata":{"k":["v1","v2"]},)"
      R"("transactionID":"txn"})");
  auto back = agent::err::MessageFromJSON(*text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, m);
}

TEST(Message, PrintsFieldByField) {
  agent::err::Message m{.ErrorTrace = "boom", .TransactionID = "T"};
  // An empty text prints as nothing but keeps its separating blank: six empty texts leave six
  // blanks before the first time, and four leave five between the second time and "boom".
  EXPECT_EQ(textfmt::Sprintf("%v", m),
            "{      0001-01-01 00:00:00 +0000 UTC 0001-01-01 00:00:00 +0000 UTC     boom map[] T}");
}

}  // namespace
