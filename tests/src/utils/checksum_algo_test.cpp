#include "utils/checksum_algo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ValidateChecksumAlgo, KnownNamesAnyCaseWithoutTrimming) {
  struct Case {
    std::string in;
    const checksum::Type* want;  // null: an error is expected
  };
  const std::vector<Case> cases = {
      {"sha256", &checksum::SHA256()},
      {"MD5", &checksum::MD5()},
      {"Sha1", &checksum::SHA1()},
      {"", &checksum::NONE()},
      {"none", &checksum::NONE()},
      {"NoNe", &checksum::NONE()},
      {" SHA1", nullptr},
      {"CRC32", nullptr},
      {"SHA-256", nullptr},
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

// A value names a content only as its digest's hexadecimal text, and only in lower case.
TEST(CanonicalChecksumValue, ExactlyTheDigitsOfItsTypeInLowerCase) {
  const std::string md5 = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    const checksum::Type* type;
    std::string in;
    std::string want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {&checksum::MD5(), md5, "0123456789abcdef0123456789abcdef"},
      {&checksum::SHA1(), std::string(40, 'F'), std::string(40, 'f')},
      {&checksum::SHA256(), std::string(64, '9'), std::string(64, '9')},
      {&checksum::MD5(), md5.substr(1), ""},  // a digit short
      {&checksum::MD5(), md5 + "0", ""},      // a digit more
      {&checksum::SHA1(), md5, ""},           // another type's length
      {&checksum::SHA256(), std::string(63, 'a') + ".",
       ""},  // the trailing dot a folder name would lose
      {&checksum::SHA256(), std::string(63, 'a') + " ", ""},
      {&checksum::SHA1(), std::string(39, 'a') + "g", ""},
      {&checksum::SHA256(), "..", ""},
      {&checksum::SHA256(), std::string(31, 'a') + "/" + std::string(32, 'a'), ""},
      {&checksum::NONE(), md5, ""},  // NONE names its URL, not a value
  };
  for (const auto& c : cases) {
    auto got = utils::CanonicalChecksumValue(*c.type, c.in);
    EXPECT_EQ(got.value_or(""), c.want) << c.type->Name << " '" << c.in << "'";
  }
}

}  // namespace
