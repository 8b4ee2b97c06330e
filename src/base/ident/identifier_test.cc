/*
 * Exercises the identifier kinds, the pool that makes them, tag lists and the tag iterator. The
 * pooled tests follow the full cycle: take an object from the pool, use it, then give it back with
 * Finalize or Close. Several check object or buffer addresses to tell reuse from a new allocation.
 * The last test runs the same cycle from many threads on one shared pool.
 */
#include "base/ident/identifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/ident/identifier_pool.h"
#include "base/ident/tag_array_pool.h"
#include "base/ident/tag_iterator.h"

namespace quorv::ident {
namespace {

// Views the characters without copying them, so the text must outlive the span; the string
// literals used here do.
std::span<const uint8_t> B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The order of the members matters: bytes is created and initialised first, because NewPool takes
// it, and the identifier pool is destroyed before it.
struct PoolFixture {
  std::shared_ptr<pool::CheckedBytesPool> bytes = [] {
    std::shared_ptr<pool::CheckedBytesPool> p = pool::NewCheckedBytesPool();
    p->Init();
    return p;
  }();
  std::unique_ptr<Pool> pool = NewPool(bytes);
};

TEST(Identifier, EqualityAcrossKinds) {
  PoolFixture f;
  ID* pooled = f.pool->StringID("abc");
  BytesID plain("abc");
  EXPECT_TRUE(plain.Equal(*pooled));
  EXPECT_TRUE(pooled->Equal(plain));
  EXPECT_FALSE(BytesID("abd").Equal(*pooled));
  // A prefix is not equal: the sizes, 2 and 3, differ before any byte is compared.
  EXPECT_FALSE(BytesID("ab").Equal(*pooled));
  EXPECT_EQ(pooled->String(), "abc");
  pooled->Finalize();

  // With no data attached the byte view is empty, which makes it equal to an empty BytesID.
  PooledID no_data;
  EXPECT_TRUE(BytesID().Equal(no_data));
  EXPECT_TRUE(no_data.Equal(BytesID()));
  EXPECT_EQ(no_data.String(), "");
}

TEST(Identifier, FinalizeRules) {
  BytesID plain("x");
  plain.Finalize();
  EXPECT_TRUE(plain.IsNoFinalize());
  EXPECT_EQ(plain.String(), "x");
  ReusableBytesID reusable;
  EXPECT_FALSE(reusable.IsNoFinalize());

  auto kept_data = checked::NewBytes({'k'});
  auto kept = BinaryID(kept_data.get());
  // With this mark Finalize returns before it drops the reference or touches the bytes.
  kept->NoFinalize();
  kept->Finalize();
  EXPECT_EQ(kept_data->NumRef(), 1);  // still holds its bytes
  EXPECT_EQ(kept->String(), "k");

  // Without a pool the identifier only drops and finalises its bytes.
  auto data = checked::NewBytes({'a'});
  auto id = BinaryID(data.get());
  EXPECT_EQ(data->NumRef(), 1);
  id->Finalize();
  EXPECT_EQ(data->NumRef(), 0);
  EXPECT_EQ(StringID("s").String(), "s");
}

TEST(IdentifierPool, FinalizeReturnsIdentifierAndBytes) {
  PoolFixture f;
  ID* a = f.pool->StringID("first");
  a->Finalize();
  ID* b = f.pool->StringID("second");
  EXPECT_EQ(b, a);  // the identifier came back to the pool
  EXPECT_EQ(b->String(), "second");

  ID* clone = f.pool->Clone(*b);
  EXPECT_NE(clone, b);
  EXPECT_TRUE(clone->Equal(*b));
  b->Finalize();
  EXPECT_EQ(clone->String(), "second");  // a copy, not a view
  clone->Finalize();

  Tag t = f.pool->StringTag("name", "value");
  Tag ct = f.pool->CloneTag(t);
  EXPECT_TRUE(t.Equal(ct));
  t.Finalize();
  // Finalising a tag also clears its pointer, so the identifier given back can't be reached
  // through the tag.
  EXPECT_EQ(t.Name, nullptr);
  ct.Finalize();
}

TEST(Tags, EqualityIsPositional) {
  // The lists hold pointers to these locals, so the locals must outlive them.
  BytesID a("a"), b("b"), one("1"), two("2");
  Tags x, y;
  x.Append({&a, &one});
  x.Append({&b, &two});
  y.Append({&b, &two});
  y.Append({&a, &one});
  EXPECT_FALSE(x.Equal(y));
  Tags z;
  z.Append({&a, &one});
  z.Append({&b, &two});
  EXPECT_TRUE(x.Equal(z));
  z.Append({&a, &one});
  // The first two tags still match; only the lengths, 2 and 3, differ.
  EXPECT_FALSE(x.Equal(z));
}

TEST(Tags, PooledListFinalizesItsTags) {
  PoolFixture f;
  Tags tags = f.pool->Tags();
  tags.Append(f.pool->StringTag("a", "1"));
  tags.Append(f.pool->StringTag("b", "2"));
  Tags copy = f.pool->CloneTags(tags);
  EXPECT_TRUE(copy.Equal(tags));
  tags.Finalize();
  EXPECT_TRUE(tags.Values().empty());
  // The clones have their own bytes, so finalising the source list leaves them readable.
  EXPECT_EQ(copy.Values()[1].Value->String(), "2");
  copy.Finalize();
}

TEST(TagSliceIter, WalksFieldsWithReusableIdentifiers) {
  const Field fields[] = {{B("a"), B("1")}, {B("b"), B("2")}, {B("c"), B("3")}};
  TagSliceIter it;
  it.Reset(Tags());  // an empty tag list: the fields are walked
  it.ResetFields(fields);
  EXPECT_EQ(it.Len(), 3);
  // The index is 0 before the first Next and again after it, as checked in the loop below, so it
  // can't tell whether the walk has begun.
  EXPECT_EQ(it.CurrentIndex(), 0);
  EXPECT_EQ(it.Remaining(), 3);
  std::vector<int> remaining;
  std::string names;
  while (it.Next()) {
    remaining.push_back(it.Remaining());
    names += it.Current().Name->String() + it.Current().Value->String();
    if (remaining.size() == 1) {
      EXPECT_EQ(it.CurrentIndex(), 0);
    }
  }
  // Remaining doesn't count the current tag: it is 3 before the walk, then 2, 1 and 0.
  EXPECT_EQ(remaining, (std::vector<int>{2, 1, 0}));
  EXPECT_EQ(names, "a1b2c3");
  EXPECT_FALSE(it.Next());
  // Past the end the current tag is empty rather than the last one seen.
  EXPECT_EQ(it.Current().Name, nullptr);
  // Rewind goes back to before the first tag, so Next is needed again before Current.
  it.Rewind();
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(it.Current().Name->String(), "a");
  EXPECT_TRUE(!it.Err());
}

TEST(TagSliceIter, DuplicateStandsAtTheSamePlace) {
  PoolFixture f;
  BytesID a("a"), b("b"), one("1"), two("2");
  Tags tags;
  tags.Append({&a, &one});
  tags.Append({&b, &two});

  TagsIterator* it = f.pool->TagsIterator();
  it->Reset(tags);
  ASSERT_TRUE(it->Next());
  TagIterator* dup = it->Duplicate();
  EXPECT_EQ(dup->Current().Name->String(), "a");
  // Two tags, one already passed: the duplicate takes over the position, so one remains and its
  // first Next moves on to b.
  EXPECT_EQ(dup->Remaining(), 1);
  ASSERT_TRUE(dup->Next());
  EXPECT_EQ(dup->Current().Name->String(), "b");
  dup->Close();
  it->Close();

  // Without a pool the duplicate starts over and deletes itself on Close.
  TagSliceIter own;
  own.Reset(tags);
  own.Next();
  TagIterator* fresh = own.Duplicate();
  // The source has advanced by one and has one tag left; 2 shows that the duplicate did not take
  // over its position.
  EXPECT_EQ(fresh->Remaining(), 2);
  fresh->Close();
}

TEST(TagArrayPool, KeepsListsUpToTheMaximumCapacity) {
  tagArrayPool p({.Options = pool::NewObjectPoolOptions(), .Capacity = 16, .MaxCapacity = 32});
  p.Init();
  EXPECT_EQ(p.Get().capacity(), 16u);

  BytesID n("n");
  std::vector<Tag> keep;
  keep.reserve(32);
  keep.push_back({&n, &n});
  // Moving a vector keeps its buffer, so finding this address again proves that the list itself
  // was kept and reused.
  const Tag* keep_data = keep.data();
  p.Put(std::move(keep));
  std::vector<Tag> got = p.Get();
  EXPECT_EQ(got.data(), keep_data);
  // A kept list comes back without its old tags, though with its buffer.
  EXPECT_TRUE(got.empty());

  std::vector<Tag> grown;
  // One above the maximum of 32, so this list must not be kept; the list of exactly 32 above was.
  grown.reserve(33);
  const Tag* grown_data = grown.data();
  p.Put(std::move(grown));
  EXPECT_NE(p.Get().data(), grown_data);
}

// Each of the 8 threads does 3000 rounds with its own name. An identifier, list or iterator handed
// to two threads at once could show up as another thread's text.
TEST(IdentifierPoolConcurrency, ManyThreads) {
  PoolFixture f;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        std::string name = "n" + std::to_string(t);
        std::string value = std::to_string(i);
        Tags tags = f.pool->Tags();
        tags.Append(f.pool->StringTag(name, value));
        Tags copy = f.pool->CloneTags(tags);
        TagsIterator* it = f.pool->TagsIterator();
        it->Reset(copy);
        // Mismatches are only counted in the threads and checked once after all of them have been
        // joined.
        if (!it->Next() || it->Current().Name->String() != name || it->Current().Value->String() != value) ++bad;
        // The iterator is closed while the tags it walks are still alive; the lists are finalised
        // after it.
        it->Close();
        tags.Finalize();
        copy.Finalize();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace quorv::ident
