/*
 * Checks the builder by comparing its raw bytes and its batches with layouts worked out by hand.
 * One helper copies batches into comparable values, and another builds three equal messages so
 * that batch boundaries fall on multiples of 300. The cases cover single adds, in-place writes,
 * batch limits and the merging of two builders.
 */
#include "base/proto/message_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace quorv::proto {
namespace {

using Bytes = std::vector<uint8_t>;

struct Batch {
  int count;
  Bytes bytes;
  bool operator==(const Batch&) const = default;
};

std::vector<Batch> Batches(const RepeatedMessageBuilder& b, uint32_t size) {
  std::vector<Batch> out;
  // The span points into the builder, so the bytes are copied to stay valid after the builder
  // changes.
  b.ForEachBatch(size, [&](int n, std::span<const uint8_t> bytes) {
    out.push_back({n, Bytes(bytes.begin(), bytes.end())});
  });
  return out;
}

TEST(RepeatedMessageBuilder, AddMessageWritesKeyLengthAndBytes) {
  RepeatedMessageBuilder b = NewRepeatedMessageBuilder(1);
  ASSERT_TRUE(b.AddMessage(std::string_view("abc")));
  EXPECT_EQ(b.Size(), 5u);
  EXPECT_EQ(b.NumMessages(), 1);
  // The key is the field number shifted left by three, plus wire type 2: field 1 gives 0x0a, and
  // field 2 gives 0x12 below.
  EXPECT_EQ(Bytes(b.RawBytes().begin(), b.RawBytes().end()), (Bytes{0x0a, 0x03, 'a', 'b', 'c'}));

  b.SetFieldNumber(2);
  // An empty message is still an occurrence, written as a key and a zero length. The five bytes
  // before it keep the old field number.
  ASSERT_TRUE(b.AddMessage(std::string_view()));
  EXPECT_EQ(Bytes(b.RawBytes().begin() + 5, b.RawBytes().end()), (Bytes{0x12, 0x00}));

  b.Reset();
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_EQ(b.NumMessages(), 0);
  EXPECT_TRUE(Batches(b, 600).empty());
}

// A message written in place is laid out as one handed over whole: key, length (one or two bytes), bytes.
TEST(RepeatedMessageBuilder, AddMessageInPlaceMatchesAddMessage) {
  RepeatedMessageBuilder copied(1), in_place(1);
  // 127 is the largest length that fits a one-byte varint and 128 the first that needs two; 0
  // covers a write of no bytes.
  for (size_t n : {size_t{0}, size_t{3}, size_t{127}, size_t{128}, size_t{300}}) {
    const std::string m(n, static_cast<char>('a' + n % 26));
    ASSERT_TRUE(copied.AddMessage(m));
    ASSERT_TRUE(in_place.AddMessageInPlace(n, [&](uint8_t* at) { std::memcpy(at, m.data(), n); }));
  }
  EXPECT_EQ(in_place.NumMessages(), copied.NumMessages());
  EXPECT_EQ(Bytes(in_place.RawBytes().begin(), in_place.RawBytes().end()),
            Bytes(copied.RawBytes().begin(), copied.RawBytes().end()));
  EXPECT_EQ(Batches(in_place, 200), Batches(copied, 200));
}

// Messages of 300 bytes each on the wire: key, a two-byte length and 297 bytes.
RepeatedMessageBuilder ThreeOf300() {
  RepeatedMessageBuilder b(1);
  for (char c : {'x', 'y', 'z'}) EXPECT_TRUE(b.AddMessage(std::string(297, c)));
  EXPECT_EQ(b.Size(), 900u);
  return b;
}

TEST(RepeatedMessageBuilder, ForEachBatch) {
  RepeatedMessageBuilder b = ThreeOf300();
  Bytes all(b.RawBytes().begin(), b.RawBytes().end());
  auto slice = [&](size_t from, size_t to) { return Bytes(all.begin() + from, all.begin() + to); };

  struct Case {
    uint32_t size;
    std::vector<Batch> want;
  };
  // At 600 the second message ends exactly on the bound and is still taken; at 599 it misses by
  // one byte, so each message travels alone.
  const Case cases[] = {
      {600, {{2, slice(0, 600)}, {1, slice(600, 900)}}},
      {599, {{1, slice(0, 300)}, {1, slice(300, 600)}, {1, slice(600, 900)}}},
      {1, {{1, slice(0, 300)}, {1, slice(300, 600)}, {1, slice(600, 900)}}},  // smaller than every message
      {900, {{3, slice(0, 900)}}},
      {MaxWriteRequestMessage, {{3, slice(0, 900)}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Batches(b, c.size), c.want) << c.size;
  // The builder is only read.
  EXPECT_EQ(b.NumMessages(), 3);
  EXPECT_EQ(Batches(b, 600).size(), 2u);
}

TEST(RepeatedMessageBuilder, AddBufferShiftsViewsWithoutGaps) {
  RepeatedMessageBuilder one(1);
  ASSERT_TRUE(one.AddMessage(std::string(297, 'a')));
  RepeatedMessageBuilder two = ThreeOf300();
  // Reset has to clear the views as well as the bytes, or the three old messages would show up in
  // the merged count.
  two.Reset();
  ASSERT_TRUE(two.AddMessage(std::string(297, 'b')));
  ASSERT_TRUE(two.AddMessage(std::string(297, 'c')));
  ASSERT_TRUE(one.AddBuffer(two));
  EXPECT_EQ(one.NumMessages(), 3);
  EXPECT_EQ(one.Size(), 900u);
  // Batch boundaries fall exactly at 300 and 600, so the views follow on from one another.
  auto batches = Batches(one, 300);
  ASSERT_EQ(batches.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(batches[i].bytes.size(), 300u);
    // Index 3 skips the one-byte key and the two-byte length, landing on the first payload byte.
    EXPECT_EQ(batches[i].bytes[3], "abc"[i]);
  }
}

}  // namespace
}  // namespace quorv::proto
