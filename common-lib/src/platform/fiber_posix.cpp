#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <stdexcept>

#include "platform/fiber.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace platform {
namespace {

class PosixFiber final : public Fiber {
 public:
  PosixFiber() = default;  // the thread's own context
  PosixFiber(std::function<void()> body, Fiber* returnTo, std::size_t stackBytes)
      : body_(std::move(body)), returnTo_(static_cast<PosixFiber*>(returnTo)) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    stackBytes = (stackBytes + page - 1) / page * page;
    // One guard page below the stack: an overflow faults instead of writing over other memory.
    mapped_ = stackBytes + page;
    void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    mprotect(p, page, PROT_NONE);
    base_ = static_cast<char*>(p);
    stack_ = base_ + page;
    stackSize_ = stackBytes;
    if (getcontext(&ctx_) != 0) throw std::runtime_error("getcontext failed");
    ctx_.uc_stack.ss_sp = stack_;
    ctx_.uc_stack.ss_size = stackSize_;
    ctx_.uc_link = nullptr;
    const auto self = reinterpret_cast<std::uintptr_t>(this);
    makecontext(&ctx_, reinterpret_cast<void (*)()>(&Start), 2, static_cast<unsigned>(self >> 32),
                static_cast<unsigned>(self & 0xffffffffu));
  }
  ~PosixFiber() override {
    if (base_) munmap(base_, mapped_);
  }

  void SwitchFrom(Fiber& from) override {
    auto& f = static_cast<PosixFiber&>(from);
#if defined(__SANITIZE_ADDRESS__)
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, stack_ ? stack_ : hostBottom_,
                                   stack_ ? stackSize_ : hostSize_);
    swapcontext(&f.ctx_, &ctx_);
    // Back in `from`, switched to by some other fiber of this thread.
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#else
    swapcontext(&f.ctx_, &ctx_);
#endif
  }

 private:
  static void Start(unsigned hi, unsigned lo) {
    auto* self = reinterpret_cast<PosixFiber*>((static_cast<std::uintptr_t>(hi) << 32) | lo);
#if defined(__SANITIZE_ADDRESS__)
    // The host's stack, which this fiber switches back to at its end.
    __sanitizer_finish_switch_fiber(nullptr, &self->returnTo_->hostBottom_,
                                    &self->returnTo_->hostSize_);
#endif
    self->body_();
    self->body_ = nullptr;
    // The fiber has ended: back to its host for good.
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_start_switch_fiber(nullptr, self->returnTo_->hostBottom_,
                                   self->returnTo_->hostSize_);
#endif
    setcontext(&self->returnTo_->ctx_);
  }

  ucontext_t ctx_{};
  std::function<void()> body_;
  PosixFiber* returnTo_ = nullptr;
  char* base_ = nullptr;
  std::size_t mapped_ = 0;
  char* stack_ = nullptr;
  std::size_t stackSize_ = 0;
  // For the thread's own context: its stack as the sanitizer reported it when a fiber first ran.
  const void* hostBottom_ = nullptr;
  std::size_t hostSize_ = 0;
};

}  // namespace

Fiber* Fiber::HostOfThisThread() {
  thread_local PosixFiber host;
  return &host;
}

std::unique_ptr<Fiber> Fiber::New(std::function<void()> body, Fiber* returnTo,
                                  std::size_t stackBytes) {
  return std::make_unique<PosixFiber>(std::move(body), returnTo, stackBytes);
}

}  // namespace platform
