#pragma once

#include <ucontext.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/build/sanitizers.h"

// A parse that runs on a stack of its own, so that the parser can stop in the middle of a read when the body has not
// arrived yet and go on later where it stopped, without holding a thread meanwhile: the pass resumes it on its
// executor whenever new bytes are there, and awaits the body in between.
namespace quorv::scrape {

// Stacks for fibers, kept for reuse: their memory follows the parses in flight.
class FiberStackPool {
 public:
  struct Stack {
    void* base = nullptr;  // the mapping, a guard page at its low end
    size_t size = 0;
  };

  explicit FiberStackPool(size_t stack_size = kDefaultStackSize, size_t max_idle = 64);
  ~FiberStackPool();
  FiberStackPool(const FiberStackPool&) = delete;
  FiberStackPool& operator=(const FiberStackPool&) = delete;

  Stack Get();
  void Put(Stack s);

#if QUORV_ADDRESS_SANITIZER
  static constexpr size_t kDefaultStackSize = size_t{4} << 20;
#else
  static constexpr size_t kDefaultStackSize = size_t{1} << 20;
#endif

 private:
  const size_t stack_size_;
  const size_t max_idle_;
  std::mutex mu_;
  std::vector<Stack> free_;
};

class ParseFiber {
 public:
  ParseFiber(FiberStackPool& stacks, std::function<void()> fn);
  ~ParseFiber();  // the function must have returned, or never have been resumed
  ParseFiber(const ParseFiber&) = delete;
  ParseFiber& operator=(const ParseFiber&) = delete;

  // Runs the function until it returns (true) or suspends (false). An exception it throws comes out here.
  bool Resume();
  // From inside the function: back to the caller of Resume, which continues the function later.
  void Suspend();
  bool started() const { return started_; }
  bool finished() const { return finished_; }

 private:
  static void Entry(unsigned hi, unsigned lo);
  void SwitchToCaller(bool dying);

  FiberStackPool& stacks_;
  FiberStackPool::Stack stack_;
  std::function<void()> fn_;
  ucontext_t fiber_{};
  ucontext_t caller_{};
  bool started_ = false;
  bool finished_ = false;
  std::exception_ptr exception_;
  // The stacks ASan is told of at each switch; unused in builds without it.
  [[maybe_unused]] void* fiber_fake_stack_ = nullptr;
  [[maybe_unused]] const void* caller_bottom_ = nullptr;
  [[maybe_unused]] size_t caller_size_ = 0;
};

}  // namespace quorv::scrape
