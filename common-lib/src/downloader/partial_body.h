// The body of a fetch that was cut short, kept under its temporary name together with what it
// takes to ask the upstream for the rest: the validator of the answer it came from and the full
// length. The state lives in a small file beside the body (its name with ".resume" added), so a
// fetch cut short by the end of the process is continued by the next one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace downloader {

struct PartialBody {
  std::string Path;          // the temporary file holding the bytes received so far
  std::string URL;           // the request whose answer began it
  std::string ETag;          // that answer's strong entity tag, or empty
  std::string LastModified;  // its Last-Modified, the validator when there is no entity tag
  std::int64_t Total = -1;   // the full length; -1 when the answer did not say
  std::int64_t Have = 0;     // bytes in the file

  // The value an If-Range of the rest carries: the entity tag, or else the date.
  const std::string& Validator() const { return ETag.empty() ? LastModified : ETag; }
};

// The state file of the temporary file at `partialPath`.
std::string PartialStatePath(const std::string& partialPath);
// Whether `fileName` (a name, not a path) is the state file of a temporary file.
bool IsPartialStateName(std::string_view fileName);

// The kept body in `dir` whose state can be read and whose file is there; none otherwise.
std::optional<PartialBody> FindPartialBody(const std::string& dir);
// Writes the state of `body` beside body.Path.
errors::Error SavePartialBody(const PartialBody& body);
// Removes a kept body: its file and its state.
void RemovePartialBody(const std::string& partialPath);
// Removes every kept body in `dir` (temporary files with a state beside them, and lone states).
void RemovePartialBodies(const std::string& dir);

}  // namespace downloader
