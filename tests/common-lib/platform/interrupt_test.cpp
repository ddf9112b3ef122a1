#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/stop_window.h"
#include "support/wine_windows.h"

namespace {

// The stop request another process sends (SIGTERM, or WM_CLOSE to the hidden window) reaches the
// callback once; the stop function ends the notification and may be called again.
TEST(Interrupt, StopRequestRunsTheCallbackOnce) {
#ifdef _WIN32
  if (testsupport::WineWithoutWindows()) GTEST_SKIP() << testsupport::kWineWithoutWindows;
#endif
  std::promise<void> called;
  std::atomic<int> calls{0};
  auto stop = platform::NotifyInterrupt([&] {
    if (calls.fetch_add(1) == 0) called.set_value();
  });
  ASSERT_FALSE(platform::SignalProcess(platform::CurrentProcessId()));
  ASSERT_EQ(called.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);
  stop();
  stop();
  EXPECT_EQ(calls.load(), 1);
}

#ifdef _WIN32
HWND OwnStopWindow() {
  HWND hwnd = nullptr;
  while ((hwnd = FindWindowExW(nullptr, hwnd, platform::kStopWindowClass, nullptr)) != nullptr) {
    DWORD owner = 0;
    GetWindowThreadProcessId(hwnd, &owner);
    if (owner == GetCurrentProcessId()) return hwnd;
  }
  return nullptr;
}

// The end of the session reaches a windowless process only as window messages.
TEST(Interrupt, SessionEndAndCloseStartTheWindDown) {
  if (testsupport::WineWithoutWindows()) GTEST_SKIP() << testsupport::kWineWithoutWindows;
  struct Case {
    const char* name;
    UINT message;
    WPARAM wp;
    LPARAM lp;
  };
  const std::vector<Case> cases = {
      {"close", WM_CLOSE, 0, 0},
      {"log-off query", WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF},
      {"shutdown query", WM_QUERYENDSESSION, 0, 0},
  };
  for (const auto& c : cases) {
    std::promise<void> called;
    auto stop = platform::NotifyInterrupt([&] { called.set_value(); });
    const HWND hwnd = OwnStopWindow();
    ASSERT_NE(hwnd, nullptr) << c.name;
    const LRESULT answer = SendMessageW(hwnd, c.message, c.wp, c.lp);
    if (c.message == WM_QUERYENDSESSION) {
      EXPECT_EQ(answer, TRUE) << c.name << ": the session end must not be vetoed";
    }
    EXPECT_EQ(called.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready)
        << c.name;
    stop();
    EXPECT_EQ(OwnStopWindow(), nullptr) << c.name << ": the window outlived the notification";
  }
}

// At the end of the session the system may end the process as soon as WM_ENDSESSION is answered:
// the answer waits for the wind-down, and the wind-down's stop function releases it (it joins the
// window's thread, so it must not wait for the answer in turn).
TEST(Interrupt, EndOfSessionIsAnsweredWhenTheNotificationStops) {
  if (testsupport::WineWithoutWindows()) GTEST_SKIP() << testsupport::kWineWithoutWindows;
  std::promise<void> called;
  auto stop = platform::NotifyInterrupt([&] { called.set_value(); });
  const HWND hwnd = OwnStopWindow();
  ASSERT_NE(hwnd, nullptr);
  std::thread session([hwnd] { SendMessageW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF); });
  EXPECT_EQ(called.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);
  stop();
  session.join();
  EXPECT_EQ(OwnStopWindow(), nullptr);
}
#endif

}  // namespace
