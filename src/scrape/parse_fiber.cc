/*
 * Switches between a caller and a function that has its own mapped stack, using ucontext. The
 * first Resume takes a stack from the pool and enters Entry; Suspend swaps back, and a later
 * Resume goes on right behind it. Entry records the end or the exception before its last switch,
 * and Resume then reports it. The destructor returns the stack to the pool, which must outlive the
 * fiber.
 */
#include "scrape/parse_fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#if QUORV_ADDRESS_SANITIZER
#include <sanitizer/common_interface_defs.h>
#endif

namespace quorv::scrape {
namespace {

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

FiberStackPool::FiberStackPool(size_t stack_size, size_t max_idle) : stack_size_(stack_size), max_idle_(max_idle) {}

FiberStackPool::~FiberStackPool() {
  for (const Stack& s : free_) munmap(s.base, s.size);
}

FiberStackPool::Stack FiberStackPool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      Stack s = free_.back();
      free_.pop_back();
      return s;
    }
  }
  // Pages are only backed once touched, so the size is an upper bound, not a cost.
  const size_t size = stack_size_ + PageSize();
  // With 4 KiB pages, a 1 MiB stack maps 1,052,672 bytes, the lowest 4,096 of them for the guard.
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) std::abort();
  // An overflow faults on the guard page instead of writing over a neighbour.
  mprotect(p, PageSize(), PROT_NONE);
  return Stack{.base = p, .size = size};
}

void FiberStackPool::Put(Stack s) {
  // A fiber that was never resumed has no stack to return.
  if (s.base == nullptr) return;
  {
    std::lock_guard lock(mu_);
    if (free_.size() < max_idle_) {
      free_.push_back(s);
      return;
    }
  }
  munmap(s.base, s.size);
}

ParseFiber::ParseFiber(FiberStackPool& stacks, std::function<void()> fn) : stacks_(stacks), fn_(std::move(fn)) {}

ParseFiber::~ParseFiber() { stacks_.Put(stack_); }

void ParseFiber::Entry(unsigned hi, unsigned lo) {
  // makecontext passes int arguments, so the pointer comes in two halves: 0x7f00 and 0x12345678
  // make 0x7f0012345678.
  auto* self = reinterpret_cast<ParseFiber*>((static_cast<uintptr_t>(hi) << 32) | lo);
#if QUORV_ADDRESS_SANITIZER
  __sanitizer_finish_switch_fiber(nullptr, &self->caller_bottom_, &self->caller_size_);
#endif
  // No caller's frame on this stack could catch an exception that left Entry, so it is carried
  // over to Resume.
  try {
    self->fn_();
  } catch (...) {
    self->exception_ = std::current_exception();
  }
  self->finished_ = true;
  // uc_link is null, so returning from Entry would end the thread. This switch never comes back,
  // as Resume does nothing once finished_ is set.
  self->SwitchToCaller(true);
}

void ParseFiber::SwitchToCaller(bool dying) {
#if QUORV_ADDRESS_SANITIZER
  __sanitizer_start_switch_fiber(dying ? nullptr : &fiber_fake_stack_, caller_bottom_, caller_size_);
#else
  (void)dying;
#endif
  swapcontext(&fiber_, &caller_);
#if QUORV_ADDRESS_SANITIZER
  __sanitizer_finish_switch_fiber(fiber_fake_stack_, &caller_bottom_, &caller_size_);
#endif
}

bool ParseFiber::Resume() {
  if (finished_) return true;
  if (!started_) {
    started_ = true;
    stack_ = stacks_.Get();
    getcontext(&fiber_);
    fiber_.uc_stack.ss_sp = static_cast<char*>(stack_.base) + PageSize();
    fiber_.uc_stack.ss_size = stack_.size - PageSize();
    fiber_.uc_link = nullptr;
    const auto p = reinterpret_cast<uintptr_t>(this);
    makecontext(&fiber_, reinterpret_cast<void (*)()>(&ParseFiber::Entry), 2, static_cast<unsigned>(p >> 32),
                static_cast<unsigned>(p & 0xffffffffu));
  }
#if QUORV_ADDRESS_SANITIZER
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, static_cast<char*>(stack_.base) + PageSize(), stack_.size - PageSize());
#endif
  swapcontext(&caller_, &fiber_);
#if QUORV_ADDRESS_SANITIZER
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  // The exchange clears the exception, so it is thrown once; a further Resume returns true.
  if (finished_ && exception_) std::rethrow_exception(std::exchange(exception_, nullptr));
  return finished_;
}

void ParseFiber::Suspend() { SwitchToCaller(false); }

}  // namespace quorv::scrape
