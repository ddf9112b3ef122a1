#include "runtime/util/base64.h"

#include <gtest/gtest.h>

namespace {

// The RFC 4648 test vectors (every padding case), and bytes above 0x7f.
TEST(Base64, EncodesTheStandardVectorsAndHighBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x80", 4), "//4AgA=="},
      {"user:p\xc3\xa4ss", "dXNlcjpww6Rzcw=="},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(util::EncodeBase64(in), want) << in;
  }
}

}  // namespace
