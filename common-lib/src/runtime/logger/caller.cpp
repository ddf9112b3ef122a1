// Caller attribution further up the stack, for records logged on behalf of a helper's caller.
// Only used when an extra depth is asked for: walking and symbolising the stack is slow.
#include <boost/stacktrace.hpp>

#include <cstdint>

#include "runtime/logger/record.h"

namespace logger::record {

namespace {

// The frame of the call instruction: a return address may already belong to the next line.
boost::stacktrace::frame CallSite(const boost::stacktrace::frame& f) {
  const auto addr = reinterpret_cast<std::uintptr_t>(f.address());
  return addr == 0 ? f
                   : boost::stacktrace::frame(
                         reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(addr - 1));
}

}  // namespace

std::string ResolveCaller(const std::source_location& loc, int skip) {
  const std::string direct = CallerOf(loc.file_name(), 0);
  if (direct.empty()) return {};
  const std::string_view directFile(direct.data(), direct.size() - 2);  // without ":0"
  const boost::stacktrace::stacktrace frames;
  // Find the frame of the code that called the logger (the first one in its file), then go up.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::string here = CallerOf(CallSite(frames[i]).source_file(), 0);
    if (here.empty() || std::string_view(here).substr(0, here.size() - 2) != directFile) continue;
    const std::size_t target = i + static_cast<std::size_t>(skip);
    if (target >= frames.size()) return {};
    const auto site = CallSite(frames[target]);
    return CallerOf(site.source_file(), static_cast<unsigned>(site.source_line()));
  }
  return {};
}

}  // namespace logger::record
