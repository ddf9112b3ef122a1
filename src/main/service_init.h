// The command-line argument holder and the process-wide names that five arguments may replace.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace gatewaymain {

// Defaults of the process-wide names.
inline constexpr const char* kDefaultConfigFile = "gateway_agent_plugin_cfg.json";
inline constexpr const char* kDefaultLogFile = "qrv_gateway_plugin.log";
inline constexpr const char* kDefaultAgentToPluginPipe = R"(\\.\pipe\CoreToGateway)";
inline constexpr const char* kDefaultPluginToAgentPipe = R"(\\.\pipe\GatewayToCore)";
inline constexpr const char* kDefaultLoggingPipe = R"(\\.\pipe\logger)";

struct ProcessNames {
  std::string ConfigFile = kDefaultConfigFile;
  std::string LogFile = kDefaultLogFile;
  std::string AgentToPluginPipe = kDefaultAgentToPluginPipe;
  std::string PluginToAgentPipe = kDefaultPluginToAgentPipe;
  std::string LoggingPipe = kDefaultLoggingPipe;
};

// With at least five arguments after the program path, arguments 1 to 5 replace the five names,
// unconditionally (an empty argument gives an empty name).
ProcessNames ApplyNameOverrides(ProcessNames names, const std::vector<std::string>& args);

class ServiceInit {
 public:
  virtual ~ServiceInit() = default;
  virtual void SetupOsArgs(const std::string& defaultConfigPath, const std::string& defaultLogPath,
                           const std::vector<std::string>& args, std::size_t configIndex,
                           std::size_t logIndex) = 0;
  virtual std::string GetConfigPath() const = 0;
  virtual std::string GetLogFilePath() const = 0;
  virtual std::string GetExecutablePath() const = 0;
};

// The process-wide holder, created on first use.
ServiceInit& GetServiceInit();

}  // namespace gatewaymain
