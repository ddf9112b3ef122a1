// A private pipe directory for a test: pipe names of the form \\.\pipe\NAME live in a fresh
// temporary directory for the life of the object, so tests never meet each other's pipes.
// Windows pipe names are machine-wide instead: there the directory is only a scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "namedpipes/pipe_transport.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "uuid/uuid.h"

namespace testsupport {

// A pipe name of this test process alone. Windows pipe names are machine-wide and CTest runs tests
// in processes side by side; elsewhere a ScopedPipeDir keeps names apart already.
inline std::string UniquePipeName(const std::string& name) {
#ifdef _WIN32
  return name + "-" + std::to_string(platform::CurrentProcessId());
#else
  return name;
#endif
}

class ScopedPipeDir {
 public:
  ScopedPipeDir() {
    dir_ =
        (std::filesystem::temp_directory_path() / ("pipes-test-" + uuid::NewRandomUUID().value()))
            .string();
    std::filesystem::create_directories(dir_);
    // The gateway takes a pipe folder only when it is its account's alone.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
#ifndef _WIN32
    const char* old = std::getenv(namedpipes::kPipeDirEnv);
    if (old != nullptr) old_ = old;
    hadOld_ = old != nullptr;
    (void)platform::SetEnv(namedpipes::kPipeDirEnv, dir_);
#endif
  }
  ~ScopedPipeDir() {
#ifndef _WIN32
    if (hadOld_) {
      (void)platform::SetEnv(namedpipes::kPipeDirEnv, old_);
    } else {
      (void)platform::UnsetEnv(namedpipes::kPipeDirEnv);
    }
#endif
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScopedPipeDir(const ScopedPipeDir&) = delete;
  ScopedPipeDir& operator=(const ScopedPipeDir&) = delete;

  const std::string& Path() const { return dir_; }
  // Points pipe names at a sub-directory that does not exist yet.
  std::string UseSubdirectory(const std::string& name) {
    const std::string sub = dir_ + "/" + name;
#ifndef _WIN32
    (void)platform::SetEnv(namedpipes::kPipeDirEnv, sub);
#endif
    return sub;
  }

 private:
  std::string dir_;
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace testsupport
