/*
 * Checks the counting rules of checked byte arrays and the two pools that recycle them. The
 * pattern throughout is to take a reference, use the array, drop the reference and only then
 * finalise, which hands the array to its finaliser or back to its pool. The death tests break one
 * rule each and match the message; the others check contents, identity of recycled objects and
 * balanced counts, at the end with eight threads at once.
 */
#include "base/checked/bytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/checked/wrapper_pool.h"
#include "base/pool/checked_bytes.h"

namespace quorv::checked {
namespace {

std::vector<uint8_t> Vec(std::string_view s) { return {s.begin(), s.end()}; }

// Only counts and does not take the array over, so the test's unique_ptr stays the owner and the
// same array can be finalised repeatedly.
class CountingFinalizer final : public BytesFinalizer {
 public:
  void FinalizeBytes(Bytes*) override { ++calls; }
  int calls = 0;
};

TEST(CheckedBytesDeathTest, MisuseEndsTheProcess) {
  // Runs each death test in a freshly started process instead of a bare fork, which matters once a
  // process has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    // The lambdas below capture nothing, so they convert to plain function pointers.
    void (*misuse)();
    const char* message;
  };
  const Case cases[] = {
      {"read without a reference", [] { (void)NewBytes(Vec("x"))->Value(); }, "read after free: reads=1, ref=0"},
      {"negative count",
       [] {
         auto b = NewBytes({});
         b->IncRef();
         b->DecRef();
         b->DecRef();
       },
       "negative ref count, ref=-1"},
      {"finalize while held",
       [] {
         auto b = NewBytes({});
         b->IncRef();
         b->Finalize();
       },
       "finalize before zero ref count, ref=1"},
      {"double write",
       [] {
         auto b = NewBytes({});
         b->IncRef();
         // Counted by hand, because Append and the other writers close their scope before they
         // return and so cannot overlap on one thread.
         b->IncWrites();
         b->IncWrites();
       },
       "double write: writes=2, ref=1"},
      {"write without a reference", [] { NewBytes({})->Append('a'); }, "write after free: writes=1, ref=0"},
      {"read finish after free",
       [] {
         auto b = NewBytes({});
         b->IncRef();
         b->IncReads();
         // Dropping the last reference inside an open read is not what fails here; the misuse is
         // reported when the read ends.
         b->DecRef();
         b->DecReads();
       },
       "read finish after free: reads=0, ref=0"},
      {"write finish after free",
       [] {
         auto b = NewBytes({});
         b->IncRef();
         b->IncWrites();
         b->DecRef();
         b->DecWrites();
       },
       "write finish after free: writes=0, ref=0"},
      {"resize beyond capacity",
       [] {
         std::vector<uint8_t> v;
         v.reserve(4);
         auto b = NewBytes(std::move(v));
         b->IncRef();
         // Far above the 4 reserved, because reserve may allocate more than it was asked for.
         b->Resize(1000);
       },
       "resize beyond capacity"},
  };
  for (const Case& c : cases) EXPECT_DEATH(c.misuse(), c.message) << c.name;
}

TEST(CheckedBytes, ReadsAndWritesWhileHeld) {
  auto b = NewBytes(Vec("ab"));
  EXPECT_EQ(b->NumRef(), 0);
  b->IncRef();
  b->Append('c');
  b->AppendAll(std::string_view("de"));
  EXPECT_EQ(b->View(), "abcde");
  b->Resize(2);
  EXPECT_EQ(b->View(), "ab");
  // Resize(2) shortened the length only; the storage that held 5 bytes is kept.
  EXPECT_GE(b->Cap(), 5u);
  EXPECT_EQ(b->NumReaders(), 0);
  EXPECT_EQ(b->NumWriters(), 0);

  // A borrowed value is read in place and copied before the first write, never written.
  const std::string record = "hello";
  b->Reset(std::span(reinterpret_cast<const uint8_t*>(record.data()), record.size()));
  // Equal addresses prove that Reset made no copy.
  EXPECT_EQ(b->Value().data(), reinterpret_cast<const uint8_t*>(record.data()));
  b->Append('!');
  EXPECT_EQ(b->View(), "hello!");
  EXPECT_EQ(record, "hello");
  b->DecRef();
}

TEST(CheckedBytes, DelayedFinalizer) {
  CountingFinalizer fin;
  auto opts = std::make_shared<const BytesOptions>(BytesOptions().SetFinalizer(&fin));
  auto b = NewBytes({}, opts);

  // A Close without a Finalize only lowers the delay count.
  b->DelayFinalizer();
  b->Close();
  EXPECT_EQ(fin.calls, 0);

  RefCount* first = b->DelayFinalizer();
  RefCount* second = b->DelayFinalizer();
  // Two delays are open, so this Finalize is only noted; the Close that ends the last delay
  // carries it out.
  b->Finalize();
  EXPECT_EQ(fin.calls, 0);
  first->Close();
  EXPECT_EQ(fin.calls, 0);
  second->Close();
  EXPECT_EQ(fin.calls, 1);
  // Finalisable again after coming back.
  b->Finalize();
  EXPECT_EQ(fin.calls, 2);
}

TEST(CheckedBytesWrapperPool, RepointsWrappersWithoutCopying) {
  auto pool = NewCheckedBytesWrapperPool(pool::NewObjectPoolOptions());
  pool->Init();
  const std::string a = "first array", b = "second";
  auto span_of = [](const std::string& s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };

  Bytes* w = pool->Get(span_of(a));
  EXPECT_EQ(w->NumRef(), 0);
  w->IncRef();
  EXPECT_EQ(w->Value().data(), span_of(a).data());
  EXPECT_EQ(w->View(), a);
  w->DecRef();
  // Gives the wrapper back to the pool. From here w may only be compared as a pointer, until Get
  // hands it out again.
  w->Finalize();

  Bytes* again = pool->Get(span_of(b));
  EXPECT_EQ(again, w);  // one thread, one idle wrapper
  again->IncRef();
  EXPECT_EQ(again->View(), b);
  again->DecRef();
  again->Finalize();
}

TEST(CheckedBytesPool, FinalizeReturnsTheArrayEmptied) {
  auto pool = pool::NewCheckedBytesPool();
  pool->Init();
  Bytes* b = pool->Get(100);
  b->IncRef();
  EXPECT_EQ(b->Len(), 0u);
  EXPECT_EQ(b->Cap(), 128u);
  b->AppendAll(std::string_view("payload"));
  b->DecRef();
  b->Finalize();

  // 100 was rounded up to a capacity of 128, so a request for 128 is served from the same bucket
  // and finds the array just returned.
  Bytes* again = pool->Get(128);
  EXPECT_EQ(again, b);
  again->IncRef();
  EXPECT_EQ(again->Len(), 0u);
  again->DecRef();
  again->Finalize();

  // Above the largest bucket the array is made to measure and dropped when it comes back.
  Bytes* big = pool->Get(10000);
  big->IncRef();
  EXPECT_GE(big->Cap(), 10000u);
  big->DecRef();
  big->Finalize();
}

// Threads share one record through wrappers and references; the counts must balance and no misuse may fire.
TEST(CheckedBytesConcurrency, SharedReferencesAndPooledWrappers) {
  auto wrappers = NewCheckedBytesWrapperPool(pool::NewObjectPoolOptions().SetSize(8));
  wrappers->Init();
  auto bytes_pool = pool::NewCheckedBytesPool();
  bytes_pool->Init();
  auto record = NewBytes(Vec("shared record"));
  // The test's own reference keeps the record's count at 1 or more while the threads come and go,
  // and is the 1 left over at the end.
  record->IncRef();

  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        record->IncRef();
        if (record->View() != "shared record") ++bad;
        Bytes* w = wrappers->Get(record->Value());
        w->IncRef();
        if (w->View() != "shared record") ++bad;
        w->DecRef();
        // The wrapper borrows the record's bytes, so it goes back before the record's reference is
        // dropped.
        w->Finalize();
        record->DecRef();

        // Sizes 0 to 199 reach more than one bucket, since 199 does not fit the 128 that serves
        // 100.
        Bytes* b = bytes_pool->Get(i % 200);
        b->IncRef();
        b->Append(static_cast<uint8_t>(i));
        // A length other than 1 would mean the array came back with an earlier user's bytes or is
        // shared with another thread.
        if (b->Len() != 1) ++bad;
        b->DecRef();
        b->Finalize();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(record->NumRef(), 1);
  record->DecRef();
}

}  // namespace
}  // namespace quorv::checked
