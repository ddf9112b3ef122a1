#include "utils/headers.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "downloader/downloader.h"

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
  EXPECT_EQ(dc.Header, (std::map<std::string, std::string>{
                           {"Authorization", "Bearer b"}, {"User-Agent", "kept"}, {"X-Custom", "1"}}));
  config::sConfig().ReplaceConfig(nullptr);
  downloader::Config none;
  utils::ApplyHeaders(none, req);  // without a configuration nothing is held back
  EXPECT_EQ(none.Header.size(), 4u);
}

TEST(Headers, TextFormRoundTrip) {
  auto empty = utils::MapTOString({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "{}");
  auto [back, err] = utils::StringTOMap(*empty);
  EXPECT_FALSE(err);
  EXPECT_TRUE(back.empty());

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
  EXPECT_TRUE(err.Text().starts_with("failed to unmarshal the headers: " + syntax + " with error ")) << err.Text();
  EXPECT_TRUE(none.empty());

  auto [partial, err2] = utils::StringTOMap(R"({"a":["1"],"b":5,"c":["x"]})");
  ASSERT_TRUE(err2);
  EXPECT_EQ(partial, (model::HeaderMap{{"a", {"1"}}, {"c", {"x"}}}));
  EXPECT_TRUE(utils::StringTOMap("[1,2]").second);
}

}  // namespace
