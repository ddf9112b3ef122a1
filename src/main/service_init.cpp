/*
 * Settles the process's names and paths from its command line. Five or more user arguments replace
 * the default names as a set; the holder then takes the resulting config and log names as
 * fallbacks, which single non-empty arguments override. The holder is one shared object, and one
 * mutex guards its fields.
 */
#include "main/service_init.h"

#include <filesystem>
#include <mutex>

#include "platform/path.h"

namespace gatewaymain {
namespace {

class StoredServiceInit final : public ServiceInit {
 public:
  void SetupOsArgs(const std::string& defaultConfigPath, const std::string& defaultLogPath,
                   const std::vector<std::string>& args, std::size_t configIndex,
                   std::size_t logIndex) override {
    std::lock_guard lock(mu_);
    configFilePath_ = defaultConfigPath;
    logFilePath_ = defaultLogPath;
    configIndex_ = configIndex;
    logIndex_ = logIndex;
    if (configIndex < args.size() && !args[configIndex].empty())
      configFilePath_ = args[configIndex];
    if (logIndex < args.size() && !args[logIndex].empty()) logFilePath_ = args[logIndex];
    // Only the folder is kept: /opt/gw/bin/app gives /opt/gw/bin, and a bare app gives an empty
    // path.
    if (!args.empty() && !args[0].empty())
      executablePath_ = platform::FromFsPath(platform::ToFsPath(args[0]).parent_path());
  }
  std::string GetConfigPath() const override {
    std::lock_guard lock(mu_);
    return configFilePath_;
  }
  std::string GetLogFilePath() const override {
    std::lock_guard lock(mu_);
    return logFilePath_;
  }
  std::string GetExecutablePath() const override {
    std::lock_guard lock(mu_);
    return executablePath_;
  }

 private:
  mutable std::mutex mu_;
  std::string configFilePath_;
  std::size_t configIndex_ = 0;
  std::string logFilePath_;
  std::size_t logIndex_ = 0;
  std::string executablePath_;
};

}  // namespace

ProcessNames ApplyNameOverrides(ProcessNames names, const std::vector<std::string>& args) {
  // The program path counts too, so five user arguments make a size of 6; with fewer, the names
  // stay as passed in.
  if (args.size() >= 6) {
    names.ConfigFile = args[1];
    names.LogFile = args[2];
    names.AgentToPluginPipe = args[3];
    names.PluginToAgentPipe = args[4];
    names.LoggingPipe = args[5];
  }
  return names;
}

ServiceInit& GetServiceInit() {
  static StoredServiceInit instance;
  return instance;
}

}  // namespace gatewaymain
