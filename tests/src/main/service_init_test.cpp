/*
 * Runs sample command lines through the name overrides and then the service initialiser, and
 * compares the resulting paths and pipe names with a table of expected values.
 */
#include "main/service_init.h"

#include <gtest/gtest.h>

namespace {

using gatewaymain::ApplyNameOverrides;
using gatewaymain::ProcessNames;

struct Resolved {
  // Both the return in Resolve and the table rows fill these by position, so reordering them would
  // silently swap values.
  std::string config, log, toPlugin, fromPlugin, logging;
};

Resolved Resolve(const std::vector<std::string>& args) {
  ProcessNames n = ApplyNameOverrides(ProcessNames{}, args);
  // This is a reference to shared state, so each call works on the object the previous case left
  // behind.
  auto& init = gatewaymain::GetServiceInit();
  init.SetupOsArgs(n.ConfigFile, n.LogFile, args, 1, 2);
  return {init.GetConfigPath(), init.GetLogFilePath(), n.AgentToPluginPipe, n.PluginToAgentPipe,
          n.LoggingPipe};
}

TEST(StartupArguments, NamesFromTheCommandLine) {
  const std::string cfg = gatewaymain::kDefaultConfigFile, log = gatewaymain::kDefaultLogFile;
  const std::string a = gatewaymain::kDefaultAgentToPluginPipe,
                    p = gatewaymain::kDefaultPluginToAgentPipe,
                    l = gatewaymain::kDefaultLoggingPipe;
  // Pipe names count only when all three are given: p1 and p2 alone leave the defaults.
  struct {
    std::vector<std::string> args;
    Resolved want;
  } cases[] = {
      {{"/opt/gw/prog"}, {cfg, log, a, p, l}},
      {{"prog", "c.json", "g.log"}, {"c.json", "g.log", a, p, l}},
      {{"prog", "", "g.log"}, {cfg, "g.log", a, p, l}},
      {{"prog", "c.json", "g.log", "p1", "p2"}, {"c.json", "g.log", a, p, l}},
      {{"prog", "c.json", "g.log", "p1", "p2", "p3"}, {"c.json", "g.log", "p1", "p2", "p3"}},
      // With five arguments an empty first one empties the configuration path itself.
      {{"prog", "", "g.log", "p1", "", "p3"}, {"", "g.log", "p1", "", "p3"}},
  };
  for (const auto& c : cases) {
    Resolved r = Resolve(c.args);
    EXPECT_EQ(r.config, c.want.config) << c.args.size();
    EXPECT_EQ(r.log, c.want.log);
    EXPECT_EQ(r.toPlugin, c.want.toPlugin);
    EXPECT_EQ(r.fromPlugin, c.want.fromPlugin);
    EXPECT_EQ(r.logging, c.want.logging);
  }
  // Run again for its effect on the shared object, because the table's last row used a bare "prog"
  // with no directory.
  Resolve({"/opt/gw/prog"});
  EXPECT_EQ(gatewaymain::GetServiceInit().GetExecutablePath(), "/opt/gw");
}

}  // namespace
