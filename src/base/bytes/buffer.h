#pragma once

#include <cstdint>
#include <vector>

namespace quorv::bytes {

// A maximum capacity of 0: a buffer keeps whatever it grew to.
inline constexpr int UnlimitedMaxSize = 0;

// A reusable byte buffer. Reset keeps the grown array unless it passed the maximum capacity, in which case the array
// is let go and a fresh one of the initial capacity takes its place, so one huge request does not pin its memory.
class Buffer {
 public:
  Buffer(int init_cap, int max_cap) : init_cap_(init_cap), max_cap_(max_cap) {
    Buf.reserve(static_cast<size_t>(init_cap > 0 ? init_cap : 0));
  }

  void Reset() {
    if (max_cap_ > 0 && Buf.capacity() > static_cast<size_t>(max_cap_)) {
      std::vector<uint8_t> fresh;
      fresh.reserve(static_cast<size_t>(init_cap_ > 0 ? init_cap_ : 0));
      Buf.swap(fresh);
      return;
    }
    Buf.clear();
  }

  int InitCap() const { return init_cap_; }
  int MaxCap() const { return max_cap_; }

  std::vector<uint8_t> Buf;

 private:
  int init_cap_;
  int max_cap_;
};

inline Buffer NewBuffer(int init_cap, int max_cap) { return Buffer(init_cap, max_cap); }

}  // namespace quorv::bytes
