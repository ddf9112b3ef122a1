#include "utils/headers.h"

#include <gtest/gtest.h>

#include <optional>

#include "config/config.h"
#include "downloader/downloader.h"
#include "runtime/util/ascii.h"

namespace {

TEST(Headers, ApplyDropsTheGatewaysOwnHeadersInAnyCase) {
  auto cfg = std::make_shared<config::Config>();
  cfg->PrimaryHeaders = {"url", "checksumType"};
  config::sConfig().ReplaceConfig(cfg);
  downloader::Config dc;
  dc.Header["User-Agent"] = "kept";
  model::HeaderMap req = {{"URL", {"http://x"}},
                          {"ChecksumType", {"MD5"}},
                          {"Authorization", {"Bearer a", "Bearer b"}},
                          {"X-Custom", {"1"}}};
  downloader::Config& same = utils::ApplyHeaders(dc, req);
  EXPECT_EQ(&same, &dc);
  EXPECT_EQ(dc.Header,
            (std::map<std::string, std::string>{
                {"Authorization", "Bearer b"}, {"User-Agent", "kept"}, {"X-Custom", "1"}}));
  config::sConfig().ReplaceConfig(nullptr);
  downloader::Config none;
  utils::ApplyHeaders(none, req);  // without a configuration only the gateway's own are held back
  EXPECT_EQ(none.Header,
            (std::map<std::string, std::string>{{"Authorization", "Bearer b"}, {"X-Custom", "1"}}));
}

// The gateway's own request headers stay with it whatever primaryHeaders says: absent (the
// default), empty, or naming others.
TEST(Headers, TheGatewaysOwnHeadersAreNeverForwarded) {
  const std::vector<std::string> own = {"url",        "checksumType", "checksumValue",
                                        "endpointID", "hostName",     "forceDownload"};
  std::vector<std::optional<std::vector<std::string>>> settings = {
      std::nullopt, std::vector<std::string>{}, std::vector<std::string>{"X-Unrelated"}};
  for (const auto& primary : settings) {
    if (primary) {
      auto cfg = std::make_shared<config::Config>();
      cfg->PrimaryHeaders = *primary;
      config::sConfig().ReplaceConfig(cfg);
    } else {
      config::sConfig().ReplaceConfig(nullptr);
    }
    for (const auto& name : own) {
      std::string lower = name, upper = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // As an endpoint sends it, as the request map holds it ("Endpointid"), and in capitals.
      for (const auto& form : {name, util::CanonicalHeaderKey(name), upper, lower}) {
        SCOPED_TRACE(form + (primary ? " with primaryHeaders" : " without primaryHeaders"));
        EXPECT_TRUE(utils::IsGatewayRequestHeader(form));
        downloader::Config dc;
        utils::ApplyHeaders(dc, {{form, {"v"}}, {"X-Kept", {"k"}}});
        EXPECT_EQ(dc.Header, (std::map<std::string, std::string>{{"X-Kept", "k"}}));
      }
    }
  }
  config::sConfig().ReplaceConfig(nullptr);
  for (const char* kept :
       {"X-Url", "urls", "checksum", "endpoint", "X-Endpointid", "Host", "Authorization"}) {
    EXPECT_FALSE(utils::IsGatewayRequestHeader(kept)) << kept;
  }
}

// Records written before these names were held back may still carry them; a resumed download
// must not send them either.
TEST(Headers, ConnectionHeadersAreNeverForwardedInAnyCase) {
  auto cfg = std::make_shared<config::Config>();
  cfg->PrimaryHeaders = {"url"};
  config::sConfig().ReplaceConfig(cfg);
  const std::vector<std::string> never = {
      "Host",       "Content-Length", "Transfer-Encoding", "Trailer",
      "Connection", "Keep-Alive",     "Proxy-Connection",  "TE",
      "Upgrade",    "Accept-Encoding"};
  for (const auto& name : never) {
    std::string lower = name, upper = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& form : {name, lower, upper}) {
      SCOPED_TRACE(form);
      EXPECT_TRUE(utils::IsNeverForwarded(form));
      auto [stored, err] = utils::StringTOMap("{\"" + form + "\":[\"v\"],\"X-Kept\":[\"k\"]}");
      ASSERT_FALSE(err);
      downloader::Config dc;
      utils::ApplyHeaders(dc, stored);
      EXPECT_EQ(dc.Header, (std::map<std::string, std::string>{{"X-Kept", "k"}}));
    }
  }
  // Names that merely resemble them go through.
  for (const char* kept :
       {"X-Host", "Hosts", "Accept", "Accept-Language", "Content-Type", "Authorization", "Tee"}) {
    EXPECT_FALSE(utils::IsNeverForwarded(kept)) << kept;
  }
  std::map<std::string, std::string> out;
  utils::ForwardHeaders(
      out, {{"Accept-Encoding", {"gzip"}}, {"X-Request-Id", {"r1"}}, {"URL", {"u"}}}, {"url"});
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"X-Request-Id", "r1"}}));
  config::sConfig().ReplaceConfig(nullptr);
}

TEST(Headers, TextFormRoundTrip) {
  auto empty = utils::MapTOString({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "{}");
  auto [back, err] = utils::StringTOMap(*empty);
  EXPECT_FALSE(err);
  EXPECT_TRUE(back.empty());

  // "A" and "a" are separate keys in the map. In the text the keys come out in byte order, and the
  // empty list must survive as [].
  model::HeaderMap h = {{"b", {"2", "3"}}, {"A", {"1"}}, {"a", {}}, {"q", {"say \"hi\""}}};
  auto text = utils::MapTOString(h);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"A":["1"],"a":[],"b":["2","3"],"q":["say \"hi\""]})");
  auto [again, err2] = utils::StringTOMap(*text);
  EXPECT_FALSE(err2);
  EXPECT_EQ(again, h);
}

TEST(Headers, BadTextKeepsWhatWasRead) {
  const std::string syntax = "{\"a\":[\"1\"";
  auto [none, err] = utils::StringTOMap(syntax);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("failed to unmarshal the headers: " + syntax + " with error "))
      << err.Text();
  EXPECT_TRUE(none.empty());

  auto [partial, err2] = utils::StringTOMap(R"({"a":["1"],"b":5,"c":["x"]})");
  ASSERT_TRUE(err2);
  EXPECT_EQ(partial, (model::HeaderMap{{"a", {"1"}}, {"c", {"x"}}}));
  EXPECT_TRUE(utils::StringTOMap("[1,2]").second);
}

}  // namespace
