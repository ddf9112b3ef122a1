/*
 * Checks percent encoding and decoding separately against tables, then together in a round trip
 * over all byte values. The encoder takes its rule for kept bytes as an argument; the decoder
 * takes none and returns either the bytes or an error.
 */
#include "runtime/util/percent.h"

#include <gtest/gtest.h>

namespace {

TEST(Percent, EncodesWhatAPathMayNotHold) {
  // The input with a leading NUL needs an explicit length, since a plain literal would end there
  // and test nothing.
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"/a-b_c.d~e/$&+,:;=@", "/a-b_c.d~e/$&+,:;=@"},
      {"My Setup.msi", "My%20Setup.msi"},
      {"100%?#\"<>\\", "100%25%3F%23%22%3C%3E%5C"},
      {std::string("\x00\x1f\x7f", 3), "%00%1F%7F"},
      {"caf\xc3\xa9", "caf%C3%A9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(util::PercentEncode(c.in, util::KeptInPath), c.want) << c.in;
  // Any rule: here only bytes past ASCII are escaped.
  EXPECT_EQ(util::PercentEncode("a b\xff", [](unsigned char c) { return c < 0x80; }), "a b%FF");
}

TEST(Percent, DecodesEveryEscapeAndRefusesBrokenOnes) {
  const struct {
    std::string in, want;
  } good[] = {
      {"", ""},
      {"plain/path", "plain/path"},
      {"%41%62%2f%2F", "Ab//"},
      {"%00x", std::string("\0x", 2)},
      {"%e2%82%AC", "\xe2\x82\xac"},
  };
  for (const auto& c : good) {
    auto out = util::PercentDecode(c.in);
    ASSERT_TRUE(out.has_value()) << c.in;
    EXPECT_EQ(*out, c.want) << c.in;
  }
  // The error quotes at most three characters, starting at the percent sign: "%zz/b" reports "%zz"
  // and "a%4" reports "%4". A quote mark inside is escaped.
  const struct {
    std::string in, text;
  } bad[] = {
      {"%", "invalid URL escape \"%\""},         {"a%4", "invalid URL escape \"%4\""},
      {"%zz/b", "invalid URL escape \"%zz\""},   {"ok%4g", "invalid URL escape \"%4g\""},
      {"%\"1", "invalid URL escape \"%\\\"1\""},
  };
  for (const auto& c : bad) {
    auto out = util::PercentDecode(c.in);
    ASSERT_FALSE(out.has_value()) << c.in;
    EXPECT_EQ(out.error().Text(), c.text) << c.in;
  }
  // Decoding gives back every byte encoding took away.
  std::string all;
  // An int counter is needed: an unsigned char would wrap from 255 to 0 and never end the loop.
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_EQ(*util::PercentDecode(util::PercentEncode(all, util::KeptInPath)), all);
}

}  // namespace
