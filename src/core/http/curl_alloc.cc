#include "core/http/curl_alloc.h"

#include <malloc.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace quorv::http::curl_alloc {
namespace {

// Requests up to kSmall go straight to malloc, whose own cache serves them. Above it, up to kLargest, a request is
// rounded up to a class, four to each power of two (1280, 1536, 1792, 2048, 2560, ...), and served from the thread's
// cache of that class when it has a block.
constexpr size_t kSmall = 1024;
constexpr size_t kLargest = 64 << 10;
constexpr int kClasses = 24;
// What one thread keeps: a handful of each class, for the exchanges it has in flight.
constexpr uint32_t kPerClass = 8;
constexpr size_t kBytesPerThread = 512 << 10;

// The class a request of size bytes (kSmall < size <= kLargest) is rounded up to.
int ClassFor(size_t size) {
  const int e = std::bit_width(size - 1) - 1;  // size - 1 in [2^e, 2^(e+1)), e in [10, 15]
  const size_t quarter = size_t{1} << (e - 2);
  const size_t q = (size - (size_t{1} << e) + quarter - 1) / quarter;  // 1..4
  return (e - 10) * 4 + static_cast<int>(q) - 1;
}

size_t ClassSize(int c) {
  const int e = c / 4 + 10;
  return (size_t{1} << e) + static_cast<size_t>(c % 4 + 1) * (size_t{1} << (e - 2));
}

// The largest class a block of usable bytes can serve; -1 when it serves none.
int ClassServedBy(size_t usable) {
  if (usable < ClassSize(0)) return -1;
  if (usable >= kLargest) return kClasses - 1;
  const int e = std::bit_width(usable) - 1;                               // usable in [2^e, 2^(e+1)), e in [10, 15]
  const size_t q = (usable - (size_t{1} << e)) / (size_t{1} << (e - 2));  // 0..3
  return q == 0 ? (e - 11) * 4 + 3 : (e - 10) * 4 + static_cast<int>(q) - 1;
}

struct FreeBlock {
  FreeBlock* next;
};

// Trivially destructible, so that it can be used at any point of a thread's life; Reaper empties it at the
// thread's exit, and from then on blocks go back to malloc at once.
struct Cache {
  FreeBlock* head[kClasses];
  uint32_t count[kClasses];
  size_t bytes;
  bool reaper_set;
  bool gone;
};
constinit thread_local Cache cache{};

void Flush(Cache& c) {
  for (int i = 0; i < kClasses; ++i) {
    while (FreeBlock* b = c.head[i]) {
      c.head[i] = b->next;
      std::free(b);
    }
    c.count[i] = 0;
  }
  c.bytes = 0;
}

struct Reaper {
  Reaper() = default;
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper() {
    cache.gone = true;
    Flush(cache);
  }
};

}  // namespace

void* Malloc(size_t size) {
  if (size <= kSmall || size > kLargest) return std::malloc(size);
  const int c = ClassFor(size);
  Cache& tc = cache;
  if (FreeBlock* b = tc.head[c]) {
    tc.head[c] = b->next;
    --tc.count[c];
    tc.bytes -= malloc_usable_size(b);
    return b;
  }
  return std::malloc(ClassSize(c));
}

void Free(void* p) {
  if (p == nullptr) return;
  Cache& tc = cache;
  const size_t usable = malloc_usable_size(p);
  const int c = ClassServedBy(usable);
  // A block much larger than the largest class would hold memory that no request here uses.
  if (c < 0 || usable > 2 * kLargest || tc.gone || tc.count[c] >= kPerClass || tc.bytes + usable > kBytesPerThread) {
    std::free(p);
    return;
  }
  if (!tc.reaper_set) {
    tc.reaper_set = true;
    thread_local Reaper reaper;
  }
  auto* b = static_cast<FreeBlock*>(p);
  b->next = tc.head[c];
  tc.head[c] = b;
  ++tc.count[c];
  tc.bytes += usable;
}

void* Realloc(void* p, size_t size) {
  if (p == nullptr) return Malloc(size);
  if (size == 0) {
    // As glibc's realloc does.
    Free(p);
    return nullptr;
  }
  const size_t usable = malloc_usable_size(p);
  if (size <= usable) return p;
  // Past the classes malloc's own realloc may grow the block where it is.
  if (size > kLargest) return std::realloc(p, size);
  void* q = Malloc(size);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, usable);
  Free(p);
  return q;
}

void* Calloc(size_t n, size_t size) {
  if (size != 0 && n > SIZE_MAX / size) return nullptr;
  const size_t total = n * size;
  // Above the classes calloc may take fresh pages that need no clearing.
  if (total > kLargest) return std::calloc(n, size);
  void* p = Malloc(total);
  if (p != nullptr) std::memset(p, 0, total);
  return p;
}

char* Strdup(const char* s) {
  const size_t len = std::strlen(s) + 1;
  auto* p = static_cast<char*>(Malloc(len));
  if (p != nullptr) std::memcpy(p, s, len);
  return p;
}

size_t CachedBlocks() {
  size_t n = 0;
  for (uint32_t c : cache.count) n += c;
  return n;
}

}  // namespace quorv::http::curl_alloc
