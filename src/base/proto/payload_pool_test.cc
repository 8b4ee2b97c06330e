/*
 * Exercises the payload pool's bucket choice, reuse, rejection of arrays that do not belong, and
 * use by several threads at once, then the starting capacities of the buffer container. Reuse is
 * observed through data pointers and leftover bytes. Expected bucket ids are one above the index
 * in the size table.
 */
#include "base/proto/payload_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base/proto/buffer_container.h"

namespace quorv::proto {
namespace {

TEST(PayloadPool, BucketChoice) {
  struct Case {
    int64_t wanted;
    size_t cap;
    int pool_id;
  };
  // Sizes sit on and just past bucket edges: 256 stays in bucket 1, 257 moves to 2. Above 2 MiB
  // the capacity equals the request and the id is 0; a negative size is served as 0.
  const Case cases[] = {
      {0, 256, 1},       {1, 256, 1},          {256, 256, 1},        {257, 512, 2},          {16384, 16384, 7},
      {16385, 24576, 8}, {786432, 786432, 22}, {786433, 925696, 23}, {2097152, 2097152, 27}, {2097153, 2097153, 0},
      {-5, 256, 1},
  };
  auto pool = NewPool();
  for (const Case& c : cases) {
    PayloadBytes b = pool->PayloadBytesPoolGet(c.wanted);
    EXPECT_EQ(b.Len(), static_cast<size_t>(std::max<int64_t>(c.wanted, 0))) << c.wanted;
    EXPECT_EQ(b.Cap(), c.cap) << c.wanted;
    EXPECT_EQ(b.PoolID(), c.pool_id) << c.wanted;
    pool->PayloadBytesPoolPut(std::move(b));
  }
}

TEST(PayloadPool, BucketsAreAtMostTwiceThenOneAndAHalfTimesTheWantedSize) {
  for (size_t i = 1; i < payloadBytesPoolBuckets.size(); ++i) {
    // The previous bucket plus one is the smallest size that lands in this bucket, thus the most
    // wasteful: 24576 / 16385 is just under 1.5.
    double ratio = double(payloadBytesPoolBuckets[i]) / double(payloadBytesPoolBuckets[i - 1] + 1);
    EXPECT_LE(ratio, payloadBytesPoolBuckets[i] <= 16384 ? 2.0 : 1.5) << payloadBytesPoolBuckets[i];
  }
  EXPECT_EQ(payloadBytesPoolBuckets[21], MaxWriteRequestMessage);
}

TEST(PayloadPool, ReusedArrayKeepsItsBytes) {
  auto pool = NewPool();
  PayloadBytes b = pool->PayloadBytesPoolGet(100);
  std::memset(b.Value().data(), 'x', 100);
  const uint8_t* data = b.Value().data();
  pool->PayloadBytesPoolPut(std::move(b));
  // Both 100 and 50 fall in the 256-byte bucket, so the second get can receive the first array.
  PayloadBytes again = pool->PayloadBytesPoolGet(50);
  ASSERT_EQ(again.Value().data(), data);  // one thread, one idle array: the same one comes back
  EXPECT_EQ(again.Len(), 50u);
  EXPECT_EQ(again.Value()[49], 'x');
  EXPECT_EQ(again.Full().size(), 256u);
}

TEST(PayloadPool, UnpooledAndForeignArraysAreDropped) {
  auto pool = NewPool();
  PayloadBytes big = pool->PayloadBytesPoolGet(2097153);
  EXPECT_TRUE(std::all_of(big.Value().begin(), big.Value().end(), [](uint8_t c) { return c == 0; }));
  pool->PayloadBytesPoolPut(std::move(big));

  // Ids 0 and -1 give a negative index, and 28 and 1000 lie past the 27 buckets, so these are
  // dropped although 256 is a real bucket size.
  for (int id : {0, -1, 28, 1000}) pool->PayloadBytesPoolPut(PayloadBytes(10, 256, id));
  // An array whose capacity is not its bucket's would be handed out too small: it is dropped too.
  PayloadBytes small(10, 10, 5);
  // Id 5 names the 4096-byte bucket, the one the get below draws from.
  const uint8_t* small_data = small.Value().data();
  pool->PayloadBytesPoolPut(std::move(small));
  PayloadBytes got = pool->PayloadBytesPoolGet(4096);
  EXPECT_NE(got.Value().data(), small_data);
  EXPECT_EQ(got.Cap(), 4096u);
}

TEST(PayloadPool, ConcurrentGetAndPut) {
  auto pool = NewPool();
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        // Lengths stay between 0 and 69,999, so the threads keep meeting in the same buckets, the
        // largest being 98,304 bytes.
        int64_t wanted = (i * 7919 + t * 131) % 70000;
        PayloadBytes b = pool->PayloadBytesPoolGet(wanted);
        if (b.Len() != static_cast<size_t>(wanted) || b.Cap() < b.Len()) ++bad;
        // Stamp the array and check it after a pause: a second holder would overwrite the stamp.
        uint8_t stamp = static_cast<uint8_t>(t + 1);
        // Stamps 1 to 8 differ per thread, so another thread's write shows. A zero-length value
        // has no first byte to stamp.
        if (b.Len() > 0) b.Value()[0] = stamp;
        std::this_thread::yield();
        if (b.Len() > 0 && b.Value()[0] != stamp) ++bad;
        pool->PayloadBytesPoolPut(std::move(b));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// Reserved buffers are held to a minimum, as they may get more room than asked for; a capacity of
// exactly 0 shows that nothing was reserved.
TEST(BufferContainer, Reservations) {
  BufferContainer c = NewBufferContainer();
  EXPECT_GE(c.MessageBuffer.Cap(), 4096u);
  EXPECT_GE(c.SeriesBuffer.Cap(), 256u);
  EXPECT_GE(c.LabelAndSampleBuffer.Cap(), 256u);
  EXPECT_EQ(c.HistogramBuffer.Cap(), 0u);
  EXPECT_EQ(c.ScrapeIntervalDurationBuffer.Cap(), 0u);
  BufferContainer empty = NewBufferContainerWithoutPreallocation();
  EXPECT_EQ(empty.MessageBuffer.Cap(), 0u);
  EXPECT_EQ(empty.SeriesBuffer.Cap(), 0u);
}

}  // namespace
}  // namespace quorv::proto
