#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <new>

namespace quorv::memory {

// An allocator for large tables that are read at random places, such as a hash table of millions of entries.
// Blocks of at least kMinBytes are anonymous mappings that the kernel is asked to back with 2 MiB pages: with
// 4 KiB pages nearly every lookup in such a table also misses the TLB, and its page walk delays the cache fill
// that a prefetch asked for. Smaller blocks come from std::allocator.
template <typename T>
class HugePageAllocator {
 public:
  using value_type = T;
  static constexpr size_t kMinBytes = size_t{4} << 20;
  static constexpr size_t kHugePage = size_t{2} << 20;

  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>& /*other*/) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes < kMinBytes) return std::allocator<T>().allocate(n);
    const size_t length = Rounded(bytes);
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Only a request: without transparent huge pages the mapping simply keeps small pages.
    madvise(p, length, MADV_HUGEPAGE);
    return static_cast<T*>(p);
  }

  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMinBytes) {
      std::allocator<T>().deallocate(p, n);
      return;
    }
    munmap(p, Rounded(bytes));
  }

  template <typename U>
  bool operator==(const HugePageAllocator<U>& /*other*/) const noexcept {
    return true;
  }

 private:
  static size_t Rounded(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
};

}  // namespace quorv::memory
