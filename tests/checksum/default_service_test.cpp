/*
 * Checks which algorithm a name selects by running the chosen service on a known input.
 */
#include "checksum/default_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/agentlink_streams.h"

namespace {

// The service is told by what it computes: the digests of "abc" of each algorithm.
TEST(GetService, PicksByNameAndFallsBackToMd5) {
  const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
  const std::string sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
  const std::string sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  struct Case {
    std::string name, want;
  };
  // Blanks and letter case are ignored. "NONE", an empty name and an unknown one all give MD5
  // here, not a service that skips the check.
  const std::vector<Case> cases = {
      {"SHA256", sha256}, {" sha1 ", sha1}, {"md5", md5}, {"NONE", md5}, {"", md5}, {"crc32", md5},
  };
  for (const auto& c : cases) {
    auto svc = checksum::GetService(c.name);
    ASSERT_TRUE(svc) << "'" << c.name << "'";
    // Calculating consumes the stream, so each case needs its own reader.
    testsupport::StringReader in("abc");
    auto sum = svc->Calculate(in);
    ASSERT_TRUE(sum) << sum.error().Text();
    EXPECT_EQ(*sum, c.want) << "'" << c.name << "'";
  }
}

}  // namespace
