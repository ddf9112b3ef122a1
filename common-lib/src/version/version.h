// The program's version record, its metadata and the command line that runs the entry routine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "runtime/io/io.h"
#include "runtime/util/timeutil.h"

namespace version {

struct SymanticVersion {
  std::int64_t Major = 0, Minor = 0, Patch = 0, Build = 0;
};

struct FixedFileInfo {
  SymanticVersion FileVersion;
  SymanticVersion ProductVersion;
  std::string FileType;
};

struct StringFileInfo {
  std::string FileDescription;
  std::string LegalCopyright;
  std::string OriginalFilename;
  std::string ProductVersion;
  std::string ProductName;
};

struct Metadata {
  version::FixedFileInfo FixedFileInfo;
  version::StringFileInfo StringFileInfo;
  util::Time RunningSince;
  util::Time CompiledOn;
  std::string BuildSHA;
};

struct Version {
  std::string Name;
  std::string FileVersion;
  std::string ProductVersion;
  util::Time LastModifiedOn = util::kZeroTime;
  std::string BuildSHA;
  util::Time CompiledOn;
  util::Time RunningSince;
};

// Built on the first call (which fixes RunningSince), then the same record.
const Metadata& GetMetadata();
Version CreateVersion();
// Compact JSON, keys in record order, no line break after it.
std::string VersionJSON(const Version& v);
errors::Error WriteVersion(io::Writer& w);

// Reads an RFC 1123 time with a numeric zone ("Tue, 15 Dec 2026 04:22:01 +0000").
errors::Result<util::Time> ParseRFC1123Z(const std::string& s);

// The entry routine: takes the argument list, returns an error.
using Execute = std::function<errors::Error(const std::vector<std::string>& args)>;

// Builds the command line around `entry` and runs it over `args`; returns whatever ran's error.
// Help, version and the Version command print to `out`.
errors::Error Create(const Execute& entry, const std::vector<std::string>& args, io::Writer& out);

}  // namespace version
