/*
 * Checks case folding and header key spelling against fixed tables, including bytes outside ASCII,
 * which must come back unchanged.
 */
#include "runtime/util/ascii.h"

#include <gtest/gtest.h>

namespace {

TEST(Ascii, FoldsOnlyASCIILetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  for (const Case& c :
       {Case{"Content-Length", "content-length", true}, Case{"checksumType", "CHECKSUMTYPE", true},
        Case{"", "", true}, Case{"a", "ab", false},
        Case{"[", "{", false},                   // 0x5b and 0x7b differ by 0x20 too
        Case{"\xc3\xa9", "\xc3\x89", false}}) {  // é, É: not ASCII
    EXPECT_EQ(util::EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
  EXPECT_EQ(util::ToLower("MiXeD-1_\xc3\x89"), "mixed-1_\xc3\x89");
  EXPECT_EQ(util::ToUpper("sha256-\xc3\xa9"), "SHA256-\xc3\xa9");
}

// The first letter and the one after each hyphen become capitals, the rest small; '_' and '.'
// start no new word, so "x_y.z" gives "X_y.z". A space, a colon or a non-ASCII byte leaves the
// whole key as it was.
TEST(Ascii, CanonicalHeaderKeys) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"endpointID", "Endpointid"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"CONTENT-TYPE", "Content-Type"},
      {"-x", "-X"},
      {"", ""},
      {"bad name", "bad name"},
      {"a:b", "a:b"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"x_y.z", "X_y.z"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(util::CanonicalHeaderKey(in), want) << in;
}

}  // namespace
