/*
 * Checks how a checksum name turns into a checksum type: letter case is ignored, an empty name
 * means no checksum, and a name with a leading space or an unknown one gives an error that quotes
 * the input unchanged.
 */
#include "utils/checksum_algo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ValidateChecksumAlgo, KnownNamesAnyCaseWithoutTrimming) {
  struct Case {
    std::string in;
    // Types are compared by value below; the pointer only lets null mark a failure.
    const checksum::Type* want;  // null: an error is expected
  };
  const std::vector<Case> cases = {
      {"sha256", &checksum::SHA256()}, {"MD5", &checksum::MD5()},   {"Sha1", &checksum::SHA1()},
      {"", &checksum::NONE()},         {"none", &checksum::NONE()}, {"NoNe", &checksum::NONE()},
      {" SHA1", nullptr},              {"CRC32", nullptr},          {"SHA-256", nullptr},
  };
  for (const auto& c : cases) {
    auto got = utils::ValidateChecksumAlgo(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << "'" << c.in << "'";
      EXPECT_EQ(*got, *c.want) << "'" << c.in << "'";
    } else {
      ASSERT_FALSE(got) << "'" << c.in << "'";
      EXPECT_EQ(got.error().Text(), "unsupported checksum type: " + c.in);
    }
  }
}

}  // namespace
