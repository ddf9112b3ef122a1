#include "platform/process.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace {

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
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto pid = platform::SpawnProcess("/bin/sleep", {"sleep", "600"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(pid.has_value()) << pid.error().Text();
  EXPECT_FALSE(platform::SignalProcess(*pid));
  auto code = platform::WaitProcess(*pid);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 128 + SIGTERM);
}

TEST(Process, MissingProgramFailsToStart) {
  auto pid = platform::SpawnProcess("/nonexistent/program", {"program"});
  if (pid) {
    // Some systems report the failed exec through the child's exit code instead.
    auto code = platform::WaitProcess(*pid);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 127);
  } else {
    EXPECT_NE(pid.error().Text().find("/nonexistent/program"), std::string::npos);
  }
}

TEST(Process, EnvironmentIsInheritedByChildren) {
  ASSERT_FALSE(platform::SetEnv("GATEWAY_PROCESS_TEST_VALUE", "forty-two"));
  auto pid = platform::SpawnProcess("/bin/sh", {"sh", "-c", "test \"$GATEWAY_PROCESS_TEST_VALUE\" = forty-two"});
  ASSERT_TRUE(pid.has_value());
  auto code = platform::WaitProcess(*pid);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

}  // namespace
