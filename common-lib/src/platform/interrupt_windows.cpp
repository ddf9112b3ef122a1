#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/stop_window.h"

namespace platform {
namespace {

// How long a handler that the system ends the process after (console close, log-off, shutdown,
// end of session) holds on so that the wind-down can finish first. The system's own limit ends
// the process earlier if it is shorter.
constexpr auto kWindDownGrace = std::chrono::seconds(30);

constexpr UINT kCloseStopWindow = WM_APP + 1;

// One NotifyInterrupt registration: a console control handler entry, a hidden top-level window on
// its own thread (message-only windows miss the broadcast end-of-session messages) and a thread
// that runs the callback, so that neither the system's handler thread nor the window procedure
// runs caller code.
class InterruptWatch : public std::enable_shared_from_this<InterruptWatch> {
 public:
  explicit InterruptWatch(std::function<void()> onInterrupt)
      : onInterrupt_(std::move(onInterrupt)) {}

  void Start();
  void Stop();

  // Starts the wind-down: the callback runs once, however many requests come.
  void Trigger() {
    std::lock_guard lock(mu_);
    triggered_ = true;
    cv_.notify_all();
  }

  // Holds the caller until Stop (the wind-down has reached the notification's clean-up) or `limit`;
  // the window thread cannot wait longer, since Stop joins it.
  void WaitStopped(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return stopped_; });
  }

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  void WindowLoop(std::promise<void>& ready);
  void NotifierLoop();

  std::function<void()> onInterrupt_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool triggered_ = false;
  bool stopped_ = false;
  HWND window_ = nullptr;     // written by the window thread before `ready`, read after it
  DWORD windowThreadId_ = 0;  // likewise
  std::thread windowThread_;
  std::thread notifier_;
  std::once_flag stopOnce_;
};

// Console control handlers are plain functions: they reach the live registrations through here.
// Never destroyed: a registration whose stop function was dropped lives until the process ends,
// and destroying its threads at exit would end the process abnormally.
struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<InterruptWatch>> watches;
};
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

std::vector<std::shared_ptr<InterruptWatch>> Registered() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  return r.watches;
}

BOOL WINAPI ConsoleHandler(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      for (const auto& w : Registered()) w->Trigger();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process as soon as this returns. Nothing joins this thread, so it
      // holds on for the whole grace time: the process's own orderly exit ends it earlier, and
      // the wind-down's last steps (after the notification is stopped) are covered too.
      for (const auto& w : Registered()) w->Trigger();
      std::this_thread::sleep_for(kWindDownGrace);
      return TRUE;
    default:
      return FALSE;
  }
}

void InterruptWatch::Start() {
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    if (r.watches.empty()) {
      // A process started in a new process group ignores Ctrl+C until it asks for it again.
      // Registering without a console is harmless, and covers a console attached later.
      SetConsoleCtrlHandler(nullptr, FALSE);
      SetConsoleCtrlHandler(&ConsoleHandler, TRUE);
    }
    r.watches.push_back(shared_from_this());
  }
  notifier_ = std::thread([this] { NotifierLoop(); });
  // The window exists when NotifyInterrupt returns, so a stop request sent right after is seen.
  std::promise<void> ready;
  auto created = ready.get_future();
  windowThread_ = std::thread([this, &ready] { WindowLoop(ready); });
  created.wait();
}

void InterruptWatch::Stop() {
  std::call_once(stopOnce_, [&] {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      cv_.notify_all();  // releases the notifier and any handler holding on in WaitStopped
    }
    if (window_ != nullptr && !PostMessageW(window_, kCloseStopWindow, 0, 0)) {
      // A full message queue: end the loop directly (the window goes with its thread).
      PostThreadMessageW(windowThreadId_, WM_QUIT, 0, 0);
    }
    windowThread_.join();
    notifier_.join();
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    std::erase(r.watches, shared_from_this());
    if (r.watches.empty()) SetConsoleCtrlHandler(&ConsoleHandler, FALSE);
  });
}

void InterruptWatch::NotifierLoop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return triggered_ || stopped_; });
  if (stopped_) return;
  lock.unlock();
  onInterrupt_();
}

void InterruptWatch::WindowLoop(std::promise<void>& ready) {
  windowThreadId_ = GetCurrentThreadId();
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &InterruptWatch::WindowProc;
  wc.hInstance = instance;
  wc.lpszClassName = kStopWindowClass;
  RegisterClassExW(&wc);  // fails harmlessly when an earlier registration did it
  // Never shown: a hidden top-level window still gets the session's broadcast messages.
  window_ = CreateWindowExW(0, kStopWindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                            instance, this);
  const bool created = window_ != nullptr;
  ready.set_value();  // `ready` is gone once Start returns
  if (!created) return;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
}

LRESULT CALLBACK InterruptWatch::WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  auto* self = reinterpret_cast<InterruptWatch*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_QUERYENDSESSION:
      // The session or the system is going away: stopping starts now rather than in the short
      // time left after WM_ENDSESSION. The end of the session is never vetoed.
      self->Trigger();
      return TRUE;
    case WM_ENDSESSION:
      if (wp) {
        self->Trigger();
        self->WaitStopped(kWindDownGrace);  // the process may be ended as soon as this returns
      }
      return 0;
    case WM_CLOSE:
      // The orderly stop request of another process; the window stays until the stop function.
      self->Trigger();
      return 0;
    case kCloseStopWindow:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace

// The callback runs on a thread of its own, at most once; it must not call the returned stop
// function itself. A caller that drops the stop function keeps the notification for the life of
// the process (the registry holds it).
std::function<void()> NotifyInterrupt(std::function<void()> onInterrupt) {
  auto watch = std::make_shared<InterruptWatch>(std::move(onInterrupt));
  watch->Start();
  return [watch] { watch->Stop(); };
}

}  // namespace platform
