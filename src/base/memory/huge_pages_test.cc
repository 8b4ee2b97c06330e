#include "base/memory/huge_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "absl/container/flat_hash_map.h"

namespace quorv::memory {
namespace {

// A table that grows from small blocks into mapped ones, and back down when it is cleared and shrunk, keeps every
// entry through each rehash.
TEST(HugePageAllocatorTest, TableGrowsIntoMappedBlocksAndBack) {
  using Map = absl::flat_hash_map<uint64_t, uint64_t, absl::Hash<uint64_t>, std::equal_to<uint64_t>,
                                  HugePageAllocator<std::pair<const uint64_t, uint64_t>>>;
  Map m;
  constexpr uint64_t kEntries = 600'000;  // well past HugePageAllocator::kMinBytes of slots
  for (uint64_t i = 0; i < kEntries; ++i) m[i * 7919] = i;
  ASSERT_GT(m.capacity() * sizeof(Map::slot_type), HugePageAllocator<char>::kMinBytes);
  for (uint64_t i = 0; i < kEntries; ++i) {
    auto it = m.find(i * 7919);
    ASSERT_NE(it, m.end());
    ASSERT_EQ(it->second, i);
  }
  m.clear();
  m.rehash(0);
  for (uint64_t i = 0; i < 100; ++i) m[i] = i;
  EXPECT_EQ(m.size(), 100u);
  EXPECT_EQ(m.at(42), 42u);
}

TEST(HugePageAllocatorTest, SmallAndLargeBlocksAreUsable) {
  HugePageAllocator<uint32_t> a;
  for (size_t n : {size_t{1}, size_t{1000}, HugePageAllocator<uint32_t>::kMinBytes / 4 + 3}) {
    uint32_t* p = a.allocate(n);
    std::memset(p, 0xab, n * sizeof(uint32_t));
    EXPECT_EQ(p[n - 1], 0xababababu);
    a.deallocate(p, n);
  }
  EXPECT_THROW(a.allocate(SIZE_MAX / 2), std::bad_array_new_length);
}

}  // namespace
}  // namespace quorv::memory
