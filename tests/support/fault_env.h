// The platform's file system with some answers changed: each operation a test sets here answers
// in its place, every other one reaches the real file system.
#pragma once

#include <functional>

#include "platform/env.h"

namespace testsupport {

class FaultEnv : public platform::EnvWrapper {
 public:
  FaultEnv() : EnvWrapper(platform::Env::Default()) {}

  std::function<errors::Error(const std::string&)> removePath;
  std::function<std::pair<std::int64_t, errors::Error>(const std::string&)> dirSize;
  std::function<errors::Result<std::uint64_t>(const std::string&)> freeSpace;
  std::function<bool(const std::string&)> isRegularFile;

  errors::Error RemovePathIfExists(const std::string& path) override {
    return removePath ? removePath(path) : EnvWrapper::RemovePathIfExists(path);
  }
  std::pair<std::int64_t, errors::Error> DirSizeInMB(const std::string& dir) override {
    return dirSize ? dirSize(dir) : EnvWrapper::DirSizeInMB(dir);
  }
  errors::Result<std::uint64_t> FreeDiskSpace(const std::string& path) override {
    return freeSpace ? freeSpace(path) : EnvWrapper::FreeDiskSpace(path);
  }
  bool IsRegularFile(const std::string& path) override {
    return isRegularFile ? isRegularFile(path) : EnvWrapper::IsRegularFile(path);
  }
};

}  // namespace testsupport
