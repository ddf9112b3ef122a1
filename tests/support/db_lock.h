// Another program holding an SQLite database file under an exclusive lock (tools/dblock), as a
// backup or an admin's query may, until the test lets it go.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.h"

namespace testsupport {

class DbLockHolder {
 public:
  explicit DbLockHolder(const std::string& db) : held_(db + ".held"), release_(db + ".release") {
#ifdef _WIN32
    const std::string tool =
        std::filesystem::absolute(std::string(GATEWAY_BINARY_DIR) + "/dblock.exe").string();
#else
    const std::string tool = std::string(GATEWAY_BINARY_DIR) + "/dblock";
#endif
    std::filesystem::remove(held_);
    std::filesystem::remove(release_);
    auto pid = platform::SpawnProcess(tool, {tool, db, held_, release_});
    EXPECT_TRUE(pid.has_value()) << pid.error().Text();
    if (pid) pid_ = *pid;
  }
  ~DbLockHolder() { Release(); }
  DbLockHolder(const DbLockHolder&) = delete;
  DbLockHolder& operator=(const DbLockHolder&) = delete;

  // Waits until the lock is taken (a minute at most); false when it never was.
  bool Held() const {
    for (int i = 0; i < 600 && pid_ > 0; ++i) {
      if (std::filesystem::exists(held_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::filesystem::exists(held_);
  }
  // Lets the lock go and waits for the program to end.
  void Release() {
    if (pid_ <= 0) return;
    std::ofstream(release_) << "go\n";
    EXPECT_EQ(platform::WaitProcess(pid_, std::chrono::milliseconds(60000)).value_or(-1), 0);
    pid_ = -1;
    std::error_code ec;
    std::filesystem::remove(held_, ec);
    std::filesystem::remove(release_, ec);
  }

 private:
  std::string held_, release_;
  platform::ProcessId pid_ = -1;
};

}  // namespace testsupport
