// A fresh temporary directory, removed with everything beneath it when the object goes away.
#pragma once

#include <filesystem>
#include <random>
#include <string>

#include "platform/env.h"
#include "platform/path.h"

namespace testsupport {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("gw-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  // Removed by the gateway's own walk, which takes paths of any length (the standard library's
  // on Windows stops at MAX_PATH).
  ~TempDir() { (void)platform::Env::Default()->RemovePathIfExists(platform::FromFsPath(path_)); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
