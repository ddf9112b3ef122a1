// A private pipe directory for a test: pipe names of the form \\.\pipe\NAME live in a fresh
// temporary directory for the life of the object, so tests never meet each other's pipes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "namedpipes/winio/winio.h"

namespace testsupport {

class ScopedPipeDir {
 public:
  ScopedPipeDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pipes-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    const char* old = std::getenv(winio::kPipeDirEnv);
    if (old != nullptr) old_ = old;
    hadOld_ = old != nullptr;
    ::setenv(winio::kPipeDirEnv, dir_.c_str(), 1);
  }
  ~ScopedPipeDir() {
    if (hadOld_) {
      ::setenv(winio::kPipeDirEnv, old_.c_str(), 1);
    } else {
      ::unsetenv(winio::kPipeDirEnv);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScopedPipeDir(const ScopedPipeDir&) = delete;
  ScopedPipeDir& operator=(const ScopedPipeDir&) = delete;

  const std::string& Path() const { return dir_; }
  // Points pipe names at a sub-directory that does not exist yet.
  std::string UseSubdirectory(const std::string& name) {
    const std::string sub = dir_ + "/" + name;
    ::setenv(winio::kPipeDirEnv, sub.c_str(), 1);
    return sub;
  }

 private:
  std::string dir_;
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace testsupport
