#include "core/http/curl_alloc.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace quorv::http::curl_alloc {
namespace {

std::vector<size_t> Sizes() {
  // Either side of each edge: malloc's own cache, the first and last class, a class's bounds, past the classes.
  std::vector<size_t> sizes = {1,    1023, 1024,  1025,  1279,  1280,  1281,  1535,  2047,   2048,  2049,
                               2560, 4096, 16384, 16385, 20480, 65535, 65536, 65537, 131072, 131073};
  for (size_t s = 1024; s <= 70000; s += 331) sizes.push_back(s);
  return sizes;
}

// Whatever block a size was last freed as (one of ours, or one malloc gave out of any size), every later request
// gets at least the bytes it asked for.
TEST(CurlAllocTest, EveryRequestGetsItsBytesWhateverWasFreedBefore) {
  const auto sizes = Sizes();
  for (size_t freed : sizes) {
    Free(std::malloc(freed));
    Free(Malloc(freed));
    for (size_t want : sizes) {
      void* p = Malloc(want);
      ASSERT_NE(p, nullptr);
      ASSERT_GE(malloc_usable_size(p), want) << "after a free of " << freed;
      std::memset(p, 0x5a, want);
      Free(p);
    }
  }
}

TEST(CurlAllocTest, CallocClearsAReusedBlock) {
  for (size_t size : {size_t{100}, size_t{1496}, size_t{16385}, size_t{100000}}) {
    void* dirty = Malloc(size);
    std::memset(dirty, 0xab, size);
    Free(dirty);
    auto* p = static_cast<unsigned char*>(Calloc(1, size));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << "size " << size << " byte " << i;
    Free(p);
  }
  EXPECT_EQ(Calloc(SIZE_MAX / 2, 4), nullptr);
}

TEST(CurlAllocTest, ReallocKeepsTheBytesAcrossEveryKindOfBlock) {
  auto* p = static_cast<char*>(Realloc(nullptr, 10));
  std::memcpy(p, "0123456789", 10);
  size_t have = 10;
  for (size_t size : {size_t{600}, size_t{1500}, size_t{30000}, size_t{200000}, size_t{64}, size_t{1 << 20}}) {
    p = static_cast<char*>(Realloc(p, size));
    ASSERT_NE(p, nullptr);
    ASSERT_GE(malloc_usable_size(p), size);
    for (size_t i = 0; i < std::min(have, size); ++i) ASSERT_EQ(p[i], static_cast<char>('0' + i % 10)) << size;
    for (size_t i = std::min(have, size); i < size; ++i) p[i] = static_cast<char>('0' + i % 10);
    have = size;
  }
  EXPECT_EQ(Realloc(p, 0), nullptr);

  char* s = Strdup("a header value");
  EXPECT_STREQ(s, "a header value");
  Free(s);
}

}  // namespace
}  // namespace quorv::http::curl_alloc
