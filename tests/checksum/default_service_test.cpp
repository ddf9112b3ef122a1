#include "checksum/default_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(GetService, PicksByNameAndFallsBackToMd5) {
  struct Case {
    std::string name;
    std::shared_ptr<const checksum::Service> want;
  };
  const std::vector<Case> cases = {
      {"SHA256", checksum::NewSHA256Service()}, {" sha1 ", checksum::NewSHA1Service()},
      {"md5", checksum::NewMD5Service()},       {"NONE", checksum::NewMD5Service()},
      {"", checksum::NewMD5Service()},          {"crc32", checksum::NewMD5Service()},
  };
  for (const auto& c : cases) EXPECT_EQ(checksum::GetService(c.name), c.want) << "'" << c.name << "'";
}

}  // namespace
