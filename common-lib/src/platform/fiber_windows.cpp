#include <windows.h>

#include <new>

#include "platform/fiber.h"

namespace platform {
namespace {

class WindowsFiber final : public Fiber {
 public:
  explicit WindowsFiber(void* handle) : handle_(handle), own_(false) {}  // the thread's own fiber
  WindowsFiber(std::function<void()> body, Fiber* returnTo, std::size_t stackBytes)
      : body_(std::move(body)), returnTo_(static_cast<WindowsFiber*>(returnTo)), own_(true) {
    // Reserve the whole stack, commit one page: the system commits the rest as it is used.
    handle_ = CreateFiberEx(4096, stackBytes, FIBER_FLAG_FLOAT_SWITCH, &Start, this);
    if (!handle_) throw std::bad_alloc();
  }
  ~WindowsFiber() override {
    if (own_ && handle_) DeleteFiber(handle_);
  }

  void SwitchFrom(Fiber&) override { SwitchToFiber(handle_); }

 private:
  static void WINAPI Start(void* param) {
    auto* self = static_cast<WindowsFiber*>(param);
    self->body_();
    self->body_ = nullptr;
    // A fiber's routine must never return (that would end the thread): back to the host for good.
    SwitchToFiber(self->returnTo_->handle_);
  }

  std::function<void()> body_;
  WindowsFiber* returnTo_ = nullptr;
  void* handle_ = nullptr;
  bool own_;
};

}  // namespace

Fiber* Fiber::HostOfThisThread() {
  // The thread's own fiber, in storage of the thread that registers no destructor: a thread-local
  // with one keeps a thread that became a fiber host from ending under mingw's runtime. The object
  // owns nothing (the system frees the thread's fiber data when the thread ends).
  alignas(WindowsFiber) thread_local unsigned char storage[sizeof(WindowsFiber)];
  thread_local WindowsFiber* host = nullptr;
  if (!host) {
    void* h = ConvertThreadToFiberEx(nullptr, FIBER_FLAG_FLOAT_SWITCH);
    host =
        new (storage) WindowsFiber(h ? h : GetCurrentFiber());  // converted already: its own fiber
  }
  return host;
}

std::unique_ptr<Fiber> Fiber::New(std::function<void()> body, Fiber* returnTo,
                                  std::size_t stackBytes) {
  return std::make_unique<WindowsFiber>(std::move(body), returnTo, stackBytes);
}

}  // namespace platform
