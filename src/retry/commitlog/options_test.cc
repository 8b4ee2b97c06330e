/*
 * Checks the commit-log options as a value type: the defaults, the validation messages, setters
 * that return a changed copy, and options preset while NewOptions builds the record. An Error that
 * converts to false means success, so EXPECT_FALSE on Validate asserts valid settings. The last
 * test covers small helpers that sit beside the options, such as names for file set types,
 * datapoint equality and the index entry hash.
 */
#include "retry/commitlog/options.h"

#include <gtest/gtest.h>

#include "retry/commitlog/types.h"

namespace quorv::retry::commitlog {
namespace {

TEST(OptionsTest, DefaultsAreValid) {
  const Options o = NewOptions();
  EXPECT_FALSE(o.Validate());
  EXPECT_FALSE(o.FilesystemOptions().Validate());
  // The default sits exactly on the highest ratio that Validate accepts, so raising the queue size
  // alone makes the options invalid.
  EXPECT_EQ(o.BacklogQueueSize(), 8 * o.BacklogQueueChannelSize());
  EXPECT_EQ(o.BacklogQueueSize() % 1024, 0);
  EXPECT_EQ(o.Strategy(), Strategy::kWriteBehind);
  EXPECT_EQ(o.FlushSize(), 65536);
  EXPECT_EQ(o.FlushInterval(), std::chrono::seconds(1));
  EXPECT_EQ(o.BlockSize(), std::chrono::minutes(15));
  EXPECT_EQ(o.ReadConcurrency(), 4);
  EXPECT_EQ(o.FailureStrategy(), FailureStrategy::kPanic);
  EXPECT_TRUE(o.BytesPool());
  EXPECT_TRUE(o.IdentifierPool());
  EXPECT_EQ(o.FilesystemOptions().NewFileMode(), 0666U);
  EXPECT_EQ(o.FilesystemOptions().NewDirectoryMode(), 0755U);
  EXPECT_FALSE(o.FilesystemOptions().FilePathPrefix().empty());
}

TEST(OptionsTest, ValidationNamesTheFirstBadSetting) {
  // 8192 / 1024 is exactly 8, the inclusive limit. One more slot gives 8193 / 1024 = 8.0009765625,
  // which the message prints as 8.000977.
  const Options base = NewOptions().SetBacklogQueueSize(8192).SetBacklogQueueChannelSize(1024);
  struct Case {
    const char* name;
    Options opts;
    const char* message;  // nullptr: valid
  };
  const Case cases[] = {
      {"ratio of exactly 8", base, nullptr},
      {"ratio above 8", base.SetBacklogQueueSize(8193),
       "BacklogQueueSize / BacklogQueueChannelSize ratio must be at most: 8.000000, but was: 8.000977"},
      {"negative flush interval", base.SetFlushInterval(Duration(-1)), "flush interval must be non-negative"},
      {"zero flush interval", base.SetFlushInterval(Duration(0)), nullptr},
      {"zero block size", base.SetBlockSize(Duration(0)), "block size must be a positive duration"},
      {"zero read concurrency", base.SetReadConcurrency(0), "read concurrency must be a positive integer"},
      {"callback strategy without callback", base.SetFailureStrategy(FailureStrategy::kCallback),
       "failure callback must be non-nil if FailureStrategyCallback is used"},
      {"callback strategy with callback",
       base.SetFailureStrategy(FailureStrategy::kCallback).SetFailureCallback([](const Error&) { return true; }),
       nullptr},
      {"flush interval before block size", base.SetFlushInterval(Duration(-1)).SetBlockSize(Duration(0)),
       "flush interval must be non-negative"},
  };
  // Each case changes base through setters that return copies, so no case sees another's change.
  // The last case breaks two settings at once and pins the order of the checks: the flush interval
  // is reported before the block size.
  for (const auto& c : cases) {
    Error err = c.opts.Validate();
    if (c.message == nullptr) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.message) << c.name;
    }
  }
  // A default-constructed FilesystemOptions has no pools and fails on the encoder pool first.
  // NewFilesystemOptions fills them in, so clearing the decoder pool gets past that first check.
  EXPECT_EQ(FilesystemOptions().Validate().Message(), "tag encoder pool is not set");
  EXPECT_EQ(NewFilesystemOptions().SetTagDecoderPool(nullptr).Validate().Message(), "tag decoder pool is not set");
}

TEST(OptionsTest, SettersLeaveTheRecordTheyWereCalledOn) {
  const Options held = NewOptions();
  const Options changed = held.SetFlushInterval(std::chrono::seconds(5)).SetFlushSize(10);
  EXPECT_EQ(held.FlushInterval(), std::chrono::seconds(1));
  EXPECT_EQ(held.FlushSize(), 65536);
  EXPECT_EQ(changed.FlushInterval(), std::chrono::seconds(5));
  EXPECT_EQ(changed.FlushSize(), 10);
  const FilesystemOptions& fs = held.FilesystemOptions();
  // The setter is called on the record that held itself exposes, so the next line proves that the
  // nested options are not changed through it either.
  EXPECT_EQ(fs.SetFilePathPrefix("/x").FilePathPrefix(), "/x");
  EXPECT_NE(held.FilesystemOptions().FilePathPrefix(), "/x");
}

TEST(OptionsTest, PresetFilesystemOptionsAreKept) {
  // The preset must survive the defaults that NewOptions fills in.
  const Options o = NewOptions({WithFileSystemOptions(NewFilesystemOptions().SetFilePathPrefix("/p"))});
  EXPECT_EQ(o.FilesystemOptions().FilePathPrefix(), "/p");
}

TEST(OptionsTest, SmallValues) {
  EXPECT_EQ(String(FileSetType::kFlush), "flush");
  EXPECT_EQ(String(FileSetType::kSnapshot), "snapshot");
  // 7 matches no named enumerator, so the text falls back to the number.
  EXPECT_EQ(String(static_cast<FileSetType>(7)), "unknown: 7");
  EXPECT_TRUE((Datapoint{1, 2.0}).Equal({1, 2.0}));
  // NaN is unequal to itself, and Equal keeps that rule, so a NaN datapoint never equals its own
  // copy.
  EXPECT_FALSE((Datapoint{1, NAN}).Equal({1, NAN}));
  const uint8_t id[] = {'a'};
  // Both calls hash the same id and empty tags, so those terms cancel and the difference is just 1
  // - 0.
  const auto hasher = NewXXHasher();
  // Wrapping arithmetic over the two hashes and the checksum.
  EXPECT_EQ(hasher->HashIndexEntry(id, {}, 1) - hasher->HashIndexEntry(id, {}, 0), 1);
}

}  // namespace
}  // namespace quorv::retry::commitlog
