// Records per second of the logger: a text INFO record into the rotating log file, into the
// agent's logging pipe (a reader on the other end drains and drops) and into a writer that drops
// everything, from one and from eight tasks; and the cost of a record below the configured level.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <thread>

#include "namedpipes/namedpipes.h"
#include "runtime/logger/logger.h"
#include "runtime/util/process.h"
#include "support/agent_stand_in.h"

namespace {

std::shared_ptr<logger::Log> g_file;
std::shared_ptr<logger::Log> g_discard;
std::shared_ptr<logger::Log> g_json;
std::shared_ptr<logger::Log> g_pipe;

void InfoToFile(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state)
    g_file->Info("GATEWAY-PLUGIN", "served %d bytes of %s to %s", ++i, "sha256/abcdef0123", "ep-1");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(InfoToFile)->Threads(1)->Threads(8)->UseRealTime();

void InfoToPipe(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state)
    g_pipe->Info("GATEWAY-PLUGIN", "served %d bytes of %s to %s", ++i, "sha256/abcdef0123", "ep-1");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(InfoToPipe)->Threads(1)->Threads(8)->UseRealTime();

void InfoToDiscard(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state)
    g_discard->Info("GATEWAY-PLUGIN", "served %d bytes of %s to %s", ++i, "sha256/abcdef0123",
                    "ep-1");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(InfoToDiscard)->Threads(1)->Threads(8)->UseRealTime();

void JsonInfoToDiscard(benchmark::State& state) {
  std::int64_t i = 0;
  for (auto _ : state)
    g_json->Info("GATEWAY-PLUGIN", "served %d bytes of %s to %s", ++i, "sha256/abcdef0123", "ep-1");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(JsonInfoToDiscard)->Threads(1)->UseRealTime();

void DebugBelowLevel(benchmark::State& state) {
  std::int64_t i = 0;
  const std::string big(200, 'x');
  for (auto _ : state) g_discard->Debug("GATEWAY-PLUGIN", "detail %d %s %v", ++i, big, 3.5);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DebugBelowLevel)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  util::SetProcessArgs(argc, argv);
  std::random_device rd;
  const auto dir =
      std::filesystem::temp_directory_path() / ("logger-bench-" + std::to_string(rd()));

  logger::Config c;
  c.Name = "bench-file";
  c.FileName = (dir / "bench.log").string();
  c.MaxSize = 4096;  // large enough that a run never rotates: this measures the write path
  c.ServiceName = "GATEWAY-PLUGIN";
  g_file = *logger::Create(c);

  c = logger::Config{};
  c.Name = "bench-discard";
  c.Destination = logger::DISCARD;
  c.ServiceName = "GATEWAY-PLUGIN";
  g_discard = *logger::Create(c);
  g_discard->SetWriter(io::Discard());

  c.Name = "bench-json";
  c.LogFormat = "JSON";
  g_json = *logger::Create(c);
  g_json->SetWriter(io::Discard());

  // The logging pipe with the agent's side reading and dropping everything.
  const std::string pipeName = R"(\\.\pipe\logger-bench-)" + std::to_string(rd());
  testsupport::AgentStandIn agent(
      testsupport::AgentStandIn::Options{.loggingPipe = pipeName, .keepLogs = false});
  if (!agent.Listening()) return 1;
  auto conn = namedpipes::GetPipeClient()->DialPipe(pipeName, std::chrono::seconds(10));
  if (!conn) return 1;
  c = logger::Config{};
  c.Name = "bench-pipe";
  c.Destination = logger::DISCARD;
  c.ServiceName = "GATEWAY-PLUGIN";
  g_pipe = *logger::Create(c);
  g_pipe->SetWriter(*conn);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Let the file writer go before its folder is removed.
  c = logger::Config{};
  c.Name = "bench-file";
  c.Destination = logger::DISCARD;
  logger::Update(c);
  g_file.reset();
  (void)g_pipe->Sync();
  g_pipe->SetWriter(io::Discard());
  (void)(*conn)->Close();
  agent.Drain();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
