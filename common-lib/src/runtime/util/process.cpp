#include "runtime/util/process.h"

#include <filesystem>
#include <mutex>

#include "platform/path.h"
#include "platform/platform.h"

namespace util {
namespace {

std::mutex g_mu;
std::vector<std::string> g_args;
// Separate from g_args, so that a list deliberately set empty is not replaced by the executable
// path.
bool g_argsSet = false;
std::string g_host;

}  // namespace

void SetProcessArgs(int argc, const char* const* argv) {
  SetProcessArgs(std::vector<std::string>(argv, argv + argc));
}

void SetProcessArgs(std::vector<std::string> args) {
  std::lock_guard lock(g_mu);
  g_args = std::move(args);
  g_argsSet = true;
}

const std::vector<std::string>& ProcessArgs() {
  std::lock_guard lock(g_mu);
  if (!g_argsSet) {
    g_args = {platform::ExecutablePath()};
    g_argsSet = true;
  }
  return g_args;
}

const std::string& ProcessName() {
  static const std::string name = [] {
    const auto& args = ProcessArgs();
    return args.empty() ? std::string()
                        : platform::FromFsPath(platform::ToFsPath(args[0]).filename());
  }();
  return name;
}

const std::string& ExecutableDir() {
  static const std::string dir = [] {
    const auto& args = ProcessArgs();
    std::string d = args.empty() ? std::string()
                                 : platform::FromFsPath(platform::ToFsPath(args[0]).parent_path());
    return d.empty() ? std::string(".") : d;
  }();
  return dir;
}

std::string HostName(const std::string& fallback) {
  std::lock_guard lock(g_mu);
  if (!g_host.empty()) return g_host;
  auto h = platform::HostName();
  // The fallback is not stored, so the next call asks the platform again.
  if (!h || h->empty()) return fallback;
  g_host = *h;
  return g_host;
}

}  // namespace util
