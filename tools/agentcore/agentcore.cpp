// agentcore: plays the agent core's side of the gateway's three pipes, for development, demos and
// end-to-end tests.
//
//   agentcore run --config <gateway cfg.json> --gateway <gateway binary>
//                 [--log-file <path>] [--pipe-dir <dir>] [--state <file>] [--log-records
//                 print|discard]
//     Serves the logging pipe and the error-report pipe under names unique to this run
//     (\\.\pipe\logger-<pid>, \\.\pipe\GatewayToCore-<pid>; the gateway listens on
//     \\.\pipe\CoreToGateway-<pid>), then starts the gateway as its child with five arguments:
//     configuration path, log path (default "qrv_gateway_plugin.log"), agent-to-plugin pipe,
//     plugin-to-agent pipe, logging pipe. Prints "agent-to-plugin pipe: <name>" first and writes
//     the name to the state file (default <pipe dir>/agentcore.state) for `send`. Every log record
//     line of the gateway is printed to standard output as it arrives (read and dropped with
//     `--log-records discard`, for load tests); every error report is
//     printed as "error report: <compact JSON record>" and answered with status 200. On SIGINT or
//     SIGTERM the gateway is sent SIGTERM; agentcore waits for it and exits with its exit code
//     (also when the gateway ends by itself, after a shutdown request for example).
//
//   agentcore send <shutdown|reload|statistics|purge> --config <gateway cfg.json>
//                  [--pipe <agent-to-plugin pipe>] [--pipe-dir <dir>] [--state <file>] [--repeat
//                  <n>]
//     Sends one control request to the path the configuration's pluginPath names, over the pipe
//     given, or else the one in the state file, or else \\.\pipe\CoreToGateway. Prints the reply's
//     status line ("status: 200"), its header fields and, after an empty line, its body. Exits 0 on
//     a reply, 1 when there is none (the gateway answers failed requests with nothing). --repeat
//     sends it n times, each on a connection of its own, prints the last reply and then the round
//     trips (dial to reply) as "round trip: n requests, min/median/p99/max <ms>".
//
// --pipe-dir sets where pipe names live on systems without named pipes ($GATEWAY_PIPE_DIR), for
// this process and the gateway it starts.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "namedpipes/namedpipes.h"
#include "namedpipes/pipe_transport.h"
#include "platform/args.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "plugin/protocol/http/client_http.h"
#include "support/agent_stand_in.h"

namespace {

constexpr std::size_t kMaxReplyBytes = std::size_t{2} << 30;

using namespace std::chrono_literals;

std::mutex outMu;

void PrintLine(const std::string& line, FILE* to = stdout) {
  std::lock_guard lock(outMu);
  std::fwrite(line.data(), 1, line.size(), to);
  if (line.empty() || line.back() != '\n') std::fputc('\n', to);
  std::fflush(to);
}

int Usage() {
  PrintLine(
      "usage:\n"
      "  agentcore run --config <cfg.json> --gateway <gateway binary> [--log-file <path>] "
      "[--pipe-dir <dir>] "
      "[--state <file>] [--log-records print|discard]\n"
      "  agentcore send <shutdown|reload|statistics|purge> --config <cfg.json> [--pipe <name>] "
      "[--pipe-dir <dir>] "
      "[--state <file>] [--repeat <n>]",
      stderr);
  return 2;
}

struct Options {
  std::string command, request;
  std::map<std::string, std::string> values;

  std::string Get(const std::string& name, const std::string& fallback = "") const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
};

std::optional<Options> Parse(const std::vector<std::string>& argv) {
  const std::size_t argc = argv.size();
  if (argc < 2) return std::nullopt;
  Options o;
  o.command = argv[1];
  std::size_t i = 2;
  if (o.command == "send") {
    if (argc < 3) return std::nullopt;
    o.request = argv[i++];
  } else if (o.command != "run") {
    return std::nullopt;
  }
  static const char* known[] = {"--config", "--gateway", "--log-file", "--pipe-dir",
                                "--state",  "--pipe",    "--repeat",   "--log-records"};
  for (; i < argc; i += 2) {
    const std::string name = argv[i];
    if (std::find(std::begin(known), std::end(known), name) == std::end(known) || i + 1 >= argc)
      return std::nullopt;
    o.values[name.substr(2)] = argv[i + 1];
  }
  if (o.Get("config").empty()) return std::nullopt;
  if (o.command == "run" && o.Get("gateway").empty()) return std::nullopt;
  if (const std::string r = o.Get("log-records", "print"); r != "print" && r != "discard")
    return std::nullopt;
  return o;
}

std::string PipeDirectory() {
#ifndef _WIN32
  return namedpipes::PipeDirectory();
#else
  return ".";
#endif
}

std::string StateFile(const Options& o) {
  return o.Get("state", platform::JoinPath(PipeDirectory(), "agentcore.state"));
}

errors::Result<config::Config> ReadConfig(const std::string& path) {
  std::ifstream in(platform::ToFsPath(path), std::ios::binary);
  if (!in) return errors::Fail("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return config::Decode(text.str());
}

// ---- run ----

int Run(const Options& o) {
  const std::string id = std::to_string(platform::CurrentProcessId());
  const std::string agentToPlugin = R"(\\.\pipe\CoreToGateway-)" + id;
  const std::string pluginToAgent = R"(\\.\pipe\GatewayToCore-)" + id;
  const std::string logging = R"(\\.\pipe\logger-)" + id;

  // Interrupts are waited for in a thread of their own, blocked in every other thread: set up
  // before any other thread starts. The child gets default handling back.
  static std::atomic<platform::ProcessId> child{0};
  static std::atomic<bool> interrupted{false};
  platform::NotifyInterrupt([] {
    interrupted = true;
    if (auto pid = child.load(); pid != 0) platform::SignalProcess(pid);
  });

  // Every log record line of the gateway is printed as it arrives, from every connection it makes
  // (one at start-up, one more per configuration reload), or only read when not to be printed; each
  // error report is printed and answered with 200. Both pipes are served until the gateway has
  // ended and every connection was read to its end.
  const bool print = o.Get("log-records", "print") == "print";
  testsupport::AgentStandIn agent(testsupport::AgentStandIn::Options{
      .loggingPipe = logging,
      .errorPipe = pluginToAgent,
      .onLogLine = print ? std::function<void(std::string_view)>(
                               [](std::string_view line) { PrintLine(std::string(line)); })
                         : nullptr,
      .keepLogs = false,
      .onReport =
          [](std::string_view record) { PrintLine("error report: " + std::string(record)); },
      .onUnreadableReport =
          [](std::string_view why) {
            PrintLine("error report unreadable: " + std::string(why), stderr);
          }});
  if (!agent.Listening()) {
    PrintLine(agent.ListenError(), stderr);
    return 1;
  }

  const std::string state = StateFile(o);
  std::ofstream(platform::ToFsPath(state), std::ios::trunc) << agentToPlugin << "\n";
  PrintLine("agent-to-plugin pipe: " + agentToPlugin);

  const std::vector<std::string> args = {
      o.Get("gateway"), o.Get("config"), o.Get("log-file", "qrv_gateway_plugin.log"),
      agentToPlugin,    pluginToAgent,   logging};
  auto pid = platform::SpawnProcess(o.Get("gateway"), args);
  if (!pid) {
    PrintLine("cannot start the gateway: " + pid.error().Text(), stderr);
    std::filesystem::remove(platform::ToFsPath(state));
    return 1;
  }
  child = *pid;
  if (interrupted) platform::SignalProcess(*pid);  // an interrupt that came before the child did

  auto code = platform::WaitProcess(*pid);
  agent.Drain();
  std::error_code ec;
  std::filesystem::remove(platform::ToFsPath(state), ec);
  if (!code) {
    PrintLine("waiting for the gateway failed: " + code.error().Text(), stderr);
    return 1;
  }
  PrintLine("gateway exited with code " + std::to_string(*code), stderr);
  return *code;
}

// ---- send ----

int Send(const Options& o) {
  auto cfg = ReadConfig(o.Get("config"));
  if (!cfg) {
    PrintLine("cannot read the configuration: " + cfg.error().Text(), stderr);
    return 1;
  }
  const std::map<std::string, std::string> paths = {{"shutdown", cfg->PluginPath.Shutdown},
                                                    {"reload", cfg->PluginPath.ReloadConfig},
                                                    {"statistics", cfg->PluginPath.Statistics},
                                                    {"purge", cfg->PluginPath.Purging}};
  auto path = paths.find(o.request);
  if (path == paths.end()) return Usage();

  std::string pipe = o.Get("pipe");
  if (pipe.empty()) {
    std::ifstream in(platform::ToFsPath(StateFile(o)));
    std::getline(in, pipe);
  }
  if (pipe.empty()) pipe = R"(\\.\pipe\CoreToGateway)";

  int repeat = 1;
  if (const std::string n = o.Get("repeat", "1"); !(std::istringstream(n) >> repeat) || repeat < 1)
    return Usage();
  std::vector<double> trips;
  errors::Result<protocol::Response> reply = errors::Fail("not sent");
  for (int i = 0; i < repeat; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto conn = namedpipes::GetPipeClient()->DialPipe(pipe, 60s);
    if (!conn) {
      PrintLine("cannot reach the gateway on " + pipe + ": " + conn.error().Text(), stderr);
      return 1;
    }
    // The statistics reply lists every package the gateway holds: hundreds of megabytes at a
    // catalogue of a million records, beyond the limit for other messages.
    auto client = protocol::http::NewClientHTTP(*conn, *conn, kMaxReplyBytes);
    protocol::Request req;
    req.Path = path->second;
    req.Headers.SetKeyValue(protocol::kHeaderUserAgent, "agentcore");
    if (auto err = client->SendRequest(req)) {
      PrintLine("cannot send the request: " + err.Text(), stderr);
      return 1;
    }
    reply = client->ReceiveResponse();
    (*conn)->Close();
    trips.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    if (!reply) {
      PrintLine("no reply: " + reply.error().Text(), stderr);
      return 1;
    }
  }
  std::string out = "status: " + std::to_string(reply->Status) + "\n";
  for (const auto& [name, values] : reply->Headers) {
    for (const auto& v : values) out += name + ": " + v + "\n";
  }
  out += "\n" + reply->Body.value_or("") + "\n";
  if (repeat > 1) {
    std::sort(trips.begin(), trips.end());
    const auto at = [&](double q) {
      return trips[static_cast<std::size_t>(q * (trips.size() - 1))];
    };
    char line[160];
    std::snprintf(line, sizeof line,
                  "round trip: %d requests, min/median/p99/max %.3f/%.3f/%.3f/%.3f ms", repeat,
                  trips.front(), at(0.5), at(0.99), trips.back());
    out += line;
  }
  PrintLine(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto o = Parse(platform::CommandLineArgs(argc, argv));
  if (!o) return Usage();
  if (auto dir = o->Get("pipe-dir"); !dir.empty()) {
#ifndef _WIN32
    // The folder the pipes live in is this account's alone, as the gateway requires: made so when
    // missing, tightened when the caller made it with the usual rights.
    std::error_code ec;
    std::filesystem::create_directories(platform::ToFsPath(dir), ec);
    std::filesystem::permissions(platform::ToFsPath(dir), std::filesystem::perms::owner_all, ec);
    if (auto err = platform::SetEnv(
            namedpipes::kPipeDirEnv,
            platform::FromFsPath(std::filesystem::absolute(platform::ToFsPath(dir))))) {
      PrintLine(err.Text(), stderr);
      return 1;
    }
#endif
  }
  if (o->command == "send") return Send(*o);
  // Reader threads may still be finishing: leave without running destructors under them.
  const int code = Run(*o);
  std::fflush(nullptr);
  std::_Exit(code);
}
