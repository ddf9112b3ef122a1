#include "platform/process.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <signal.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/command_line.h"
#include "platform/path.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "support/wine_windows.h"

namespace {

TEST(WindowsCommandLine, ArgumentsAreQuotedForTheChildsRuntime) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", {"gw.exe", "config.json", "--flag"}, "gw.exe config.json --flag"},
      {"program with a blank",
       {"C:\\Program Files\\gw.exe", "a"},
       "\"C:\\Program Files\\gw.exe\" a"},
      {"program backslashes stay", {"C:\\dir\\", "a"}, "C:\\dir\\ a"},
      {"empty argument", {"gw", ""}, "gw \"\""},
      {"blank", {"gw", "two words"}, "gw \"two words\""},
      {"tab", {"gw", "a\tb"}, "gw \"a\tb\""},
      {"quote", {"gw", "say \"hi\""}, "gw \"say \\\"hi\\\"\""},
      {"backslashes alone stay", {"gw", "C:\\dir\\file"}, "gw C:\\dir\\file"},
      {"backslash before a quote", {"gw", "a\\\"b"}, "gw \"a\\\\\\\"b\""},
      {"trailing backslash in quotes", {"gw", "C:\\my dir\\"}, "gw \"C:\\my dir\\\\\""},
      {"pipe name", {"gw", "\\\\.\\pipe\\GatewayToCore"}, "gw \\\\.\\pipe\\GatewayToCore"},
      {"non-ASCII",
       {"gw",
        "Gr\xc3\xbc\xc3\x9f"
        "e x"},
       "gw \"Gr\xc3\xbc\xc3\x9f"
       "e x\""},
  };
  for (const auto& c : cases) {
    auto got = platform::WindowsCommandLine(c.args);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_FALSE(platform::WindowsCommandLine({"a\"b.exe"}).has_value())
      << "a program name cannot hold a quote";
}

#ifndef _WIN32

TEST(Process, ExitCodeOfTheChildIsReturned) {
  auto pid = platform::SpawnProcess("/bin/sh", {"sh", "-c", "exit 7"});
  ASSERT_TRUE(pid.has_value()) << pid.error().Text();
  auto code = platform::WaitProcess(*pid);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 7);
}

TEST(Process, StopRequestReachesAChildEvenWhenThisProcessBlocksInterrupts) {
  // A parent that waits for interrupts in a thread blocks them in every other thread.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // A child inherits the signal mask and keeps it across exec. If the spawn did not undo this,
  // sleep would never see the SIGTERM and the wait below would last its full 600 seconds.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto pid = platform::SpawnProcess("/bin/sleep", {"sleep", "600"});
  // Restored before the first assertion, so a failure cannot leave the signals blocked for later
  // tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(pid.has_value()) << pid.error().Text();
  EXPECT_FALSE(platform::SignalProcess(*pid));
  auto code = platform::WaitProcess(*pid);
  ASSERT_TRUE(code.has_value());
  // Death by a signal is reported the way shells do it, as 128 plus the signal number: 143 for
  // SIGTERM, which is 15.
  EXPECT_EQ(*code, 128 + SIGTERM);
}

TEST(Process, MissingProgramFailsToStart) {
  auto pid = platform::SpawnProcess("/nonexistent/program", {"program"});
  if (pid) {
    // Some systems report the failed exec through the child's exit code instead.
    auto code = platform::WaitProcess(*pid);
    ASSERT_TRUE(code.has_value());
    // 127 is the shells' code for a command that was not found.
    EXPECT_EQ(*code, 127);
  } else {
    EXPECT_NE(pid.error().Text().find("/nonexistent/program"), std::string::npos);
  }
}

TEST(Process, EnvironmentIsInheritedByChildren) {
  ASSERT_FALSE(platform::SetEnv("GATEWAY_PROCESS_TEST_VALUE", "forty-two"));
  auto pid = platform::SpawnProcess(
      "/bin/sh", {"sh", "-c", "test \"$GATEWAY_PROCESS_TEST_VALUE\" = forty-two"});
  ASSERT_TRUE(pid.has_value());
  auto code = platform::WaitProcess(*pid);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

#endif  // !_WIN32

#ifdef _WIN32
// This test program doubles as the child of the process tests: started with --gateway-child=MODE
// (and a filter selecting ProcessChild.Run) it does what MODE says and exits.
std::vector<std::string> OwnArguments() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(platform::Narrow(argv[i]));
  LocalFree(argv);
  return out;
}

TEST(ProcessChild, Run) {
  const auto args = OwnArguments();
  std::size_t at = 0;
  while (at < args.size() && args[at].rfind("--gateway-child=", 0) != 0) ++at;
  if (at == args.size()) GTEST_SKIP() << "runs only as the child of the process tests";
  const std::string mode = args[at].substr(std::string("--gateway-child=").size());
  if (mode.rfind("exit:", 0) == 0) std::exit(std::atoi(mode.c_str() + 5));
  if (mode == "args") {
    // The arguments after the output file, one per line, as this process received them.
    std::ofstream out(platform::ToFsPath(args.at(at + 1)), std::ios::binary);
    for (std::size_t i = at + 2; i < args.size(); ++i) out << args[i] << "\n";
    out.close();
    std::exit(out ? 0 : 1);
  }
  if (mode == "env") {
    const char* crt = std::getenv("GATEWAY_PROCESS_TEST_VALUE");
    wchar_t sys[64] = {};
    GetEnvironmentVariableW(L"GATEWAY_PROCESS_TEST_VALUE", sys, 64);
    std::exit(crt != nullptr && std::string(crt) == "forty-two" && std::wstring(sys) == L"forty-two"
                  ? 0
                  : 1);
  }
  if (mode == "wait-interrupt") {
    // Ready once the notification is in place (marked by a file); exit code 3 when the stop
    // request arrives, 4 if it never does.
    std::promise<void> interrupted;
    auto stop = platform::NotifyInterrupt([&] { interrupted.set_value(); });
    std::ofstream(platform::ToFsPath(args.at(at + 1))) << "ready";
    const bool got =
        interrupted.get_future().wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    stop();
    std::exit(got ? 3 : 4);
  }
  std::exit(99);
}

// The extra arguments follow the filter, and the mode must come first among them, since
// ProcessChild.Run takes what comes after it as the mode's parameters.
errors::Result<platform::ProcessId> SpawnChild(std::vector<std::string> extra) {
  const std::string self = platform::ExecutablePath();
  std::vector<std::string> args = {self, "--gtest_filter=ProcessChild.Run"};
  args.insert(args.end(), extra.begin(), extra.end());
  return platform::SpawnProcess(self, args);
}

TEST(Process, ExitCodeOfTheChildIsReturned) {
  for (const int code : {0, 7, 255}) {
    auto pid = SpawnChild({"--gateway-child=exit:" + std::to_string(code)});
    ASSERT_TRUE(pid.has_value()) << pid.error().Text();
    auto got = platform::WaitProcess(*pid);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, code);
  }
}

TEST(Process, ArgumentsArriveUnchanged) {
  testsupport::TempDir dir;
  const std::string out =
      platform::FromFsPath(dir.Path() / platform::ToFsPath("args \xc3\xa4.txt"));
  const std::vector<std::string> sent = {
      "plain",
      "two words",
      "",
      "say \"hi\"",
      "C:\\dir\\",
      "C:\\my dir\\",
      "a\\\"b",
      "\\\\.\\pipe\\logger-1",
      "Gr\xc3\xbc\xc3\x9f"
      "e \xe6\x96\x87\xe4\xbb\xb6",
  };
  std::vector<std::string> extra = {"--gateway-child=args", out};
  extra.insert(extra.end(), sent.begin(), sent.end());
  auto pid = SpawnChild(extra);
  ASSERT_TRUE(pid.has_value()) << pid.error().Text();
  auto code = platform::WaitProcess(*pid);
  ASSERT_TRUE(code.has_value());
  ASSERT_EQ(*code, 0);
  std::ifstream in(platform::ToFsPath(out), std::ios::binary);
  std::vector<std::string> got;
  for (std::string line; std::getline(in, line);) got.push_back(line);
  EXPECT_EQ(got, sent);
}

TEST(Process, StopRequestReachesAWindowlessChild) {
  if (testsupport::WineWithoutWindows()) GTEST_SKIP() << testsupport::kWineWithoutWindows;
  testsupport::TempDir dir;
  const std::filesystem::path ready = dir.Path() / "ready";
  auto pid = SpawnChild({"--gateway-child=wait-interrupt", platform::FromFsPath(ready)});
  ASSERT_TRUE(pid.has_value()) << pid.error().Text();
  // Wait (without a time limit of its own: the child gives up after two minutes) until the child
  // listens for the request.
  while (!std::filesystem::exists(ready)) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(*pid));
    ASSERT_NE(h, nullptr);
    // The 20 ms wait paces the polling and also notices a child that died early, without which the
    // loop would never end.
    const bool ended = WaitForSingleObject(h, 20) == WAIT_OBJECT_0;
    CloseHandle(h);
    ASSERT_FALSE(ended) << "the child ended before it was ready";
  }
  EXPECT_FALSE(platform::SignalProcess(*pid));
  auto code = platform::WaitProcess(*pid);
  ASSERT_TRUE(code.has_value());
  // Code 3 means that the callback ran; 4 would mean that the child gave up waiting.
  EXPECT_EQ(*code, 3) << "the child's orderly stop did not run";
}

TEST(Process, EnvironmentIsInheritedByChildren) {
  ASSERT_FALSE(platform::SetEnv("GATEWAY_PROCESS_TEST_VALUE", "forty-two"));
  // SetEnv must also update this process's C runtime copy, not just the system environment that
  // children inherit.
  const char* crt = std::getenv("GATEWAY_PROCESS_TEST_VALUE");
  ASSERT_NE(crt, nullptr);
  EXPECT_STREQ(crt, "forty-two");
  auto pid = SpawnChild({"--gateway-child=env"});
  ASSERT_TRUE(pid.has_value());
  auto code = platform::WaitProcess(*pid);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

TEST(Process, MissingProgramFailsToStart) {
  auto pid = platform::SpawnProcess("C:\\nonexistent\\program.exe", {"program"});
  ASSERT_FALSE(pid.has_value());
  // The error must name the program path, not the "program" passed as the first argument.
  EXPECT_NE(pid.error().Text().find("C:\\nonexistent\\program.exe"), std::string::npos);
}
#endif  // _WIN32

}  // namespace
