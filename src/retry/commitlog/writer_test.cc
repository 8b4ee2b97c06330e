/*
 * Runs the writer against real files in a scratch directory and against an in-memory file that
 * fails on demand, and compares the results with literal bytes and messages. The clock stands at
 * the epoch, so creation times encode as 00 and the expected bytes are the same on every run. The
 * cases cover the file layout, series descriptions, failed writes and syncs, and calls made while
 * no file is open.
 */
#include "retry/commitlog/writer.h"

#include <gtest/gtest.h>

#include "base/ident/identifier.h"
#include "retry/commitlog/decoder.h"
#include "retry/commitlog/files.h"
#include "retry/commitlog/testing/fixtures.h"

namespace quorv::retry::commitlog {
namespace {

using testing::Hex;
using testing::ReadFile;
using testing::TempDir;
using testing::ToHex;

Options TestOptions(const std::string& dir) {
  return NewOptions()
      .SetFilesystemOptions(NewFilesystemOptions().SetFilePathPrefix(dir))
      .SetClockOptions(timeunit::NewOptions().SetNowFn([] { return std::chrono::system_clock::time_point{}; }));
}

// A file whose writes and syncs fail on demand, keeping what was written.
struct FakeFileState {
  std::vector<uint8_t> bytes;
  int writes = 0;
  // While this is set, a write is counted but stores nothing; an empty error means success.
  Error write_err;
  Error sync_err;
  // Cleared by Close, so a test can tell whether the writer got as far as closing the file.
  bool open = true;
};

// Only borrows the state, so a test can read the bytes after the writer has let go of the file.
// The tests declare the state before the writer so that it lives longer.
class FakeFile final : public File {
 public:
  explicit FakeFile(FakeFileState* s) : s_(s) {}
  Error Write(Bytes b) override {
    ++s_->writes;
    if (s_->write_err) return s_->write_err;
    s_->bytes.insert(s_->bytes.end(), b.begin(), b.end());
    return {};
  }
  Error Sync() override { return s_->sync_err; }
  Error Close() override {
    s_->open = false;
    return {};
  }

 private:
  FakeFileState* s_;
};

// Path and mode are ignored and each opening shares the one state, so a test that opens twice
// resets it in between.
FileOpener FakeOpener(FakeFileState* s) {
  return [s](const std::string&, mode_t) -> Result<std::unique_ptr<File>> { return std::make_unique<FakeFile>(s); };
}

TEST(WriterTest, FileWithoutWritesIsOneLogInfoChunk) {
  TempDir dir;
  Writer w(nullptr, TestOptions(dir.path()));
  auto f = w.Open();
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->FilePath, dir.path() + "/commitlogs/commitlog-0-0.db");
  EXPECT_EQ(f->Index, 0);
  // Nothing reaches the file before the first flush.
  EXPECT_TRUE(ReadFile(f->FilePath).empty());
  ASSERT_FALSE(w.Close());
  // Twelve header bytes come first: the data size 8, the Adler-32 of those four size bytes, and
  // that of the data. For the size field the sum is 1 + 8 = 9 and the running total 4 * 9 = 36 =
  // 0x24, hence 09 00 24 00. The data is one record of 7 bytes.
  EXPECT_EQ(ToHex(ReadFile(f->FilePath)), "08 00 00 00 09 00 24 00 35 01 22 06 07 01 92 07 93 00 00 00");

  auto g = w.Open();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->FilePath, dir.path() + "/commitlogs/commitlog-0-1.db");
  EXPECT_EQ(g->Index, 1);
  // The refused Open must leave the current file usable, which the close and the bytes below
  // confirm.
  auto again = w.Open();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "commit log writer already open");
  ASSERT_FALSE(w.Close());
  // Only the index in the last byte differs from the first file, which raises both halves of the
  // data checksum by one.
  EXPECT_EQ(ToHex(ReadFile(g->FilePath)), "08 00 00 00 09 00 24 00 36 01 23 06 07 01 92 07 93 00 00 01");
}

TEST(WriterTest, SeriesIsDescribedOncePerFile) {
  FakeFileState state;
  TempDir dir;
  Writer w(nullptr, TestOptions(dir.path()), FakeOpener(&state));
  ident::BytesID id("a");
  ident::BytesID ns("n");
  const Series s{.UniqueIndex = 100, .Namespace = &ns, .ID = &id, .Shard = 1};
  const std::vector<uint8_t> payload = {0x2a};
  // The same writer goes through both rounds, so the second one fails if Close leaves the series
  // marked as seen.
  for (int file = 0; file < 2; ++file) {
    state = {};
    ASSERT_TRUE(w.Open());
    ASSERT_FALSE(w.Write(s, {.TimestampNanos = 1, .Value = 2}, timeunit::Second, Bytes(payload)));
    ASSERT_FALSE(w.Write(s, {.TimestampNanos = 3, .Value = 4}, timeunit::Second, std::nullopt));
    ASSERT_FALSE(w.Close());
    // One chunk: header, the log info, then both entries; the first carries the metadata, the second C0. (The fake
    // file leaves no name on disk, so every file takes index 0.)
    const std::string hex = ToHex(Bytes(state.bytes).subspan(12));
    // The entries are 0x22 = 34 and 0x13 = 19 bytes long. Of the 15 bytes between them, 13 come
    // from metadata in place of a bare c0 and 2 from the one-byte annotation. In both, 64 is the
    // unique index 100.
    EXPECT_EQ(hex,
              "07 01 92 07 93 00 00 00"
              " 22 01 92 08 97 64 00 c4 0c 01 92 09 93 c4 01 61 c4 01 6e 01 c0 01 cb 40 00 00 00 00 00 00 00 01 c4 "
              "01 2a"
              " 13 01 92 08 97 64 00 c0 03 cb 40 10 00 00 00 00 00 00 01 c0")
        << "file " << file;
  }
}

TEST(WriterTest, LargeUniqueIndexIsTrackedWithoutAHugeBitSet) {
  FakeFileState state;
  TempDir dir;
  Writer w(nullptr, TestOptions(dir.path()), FakeOpener(&state));
  ident::BytesID id("a");
  // A bit set reaching index 2^60 would take 2^57 bytes, so this test could not even allocate it.
  const Series s{.UniqueIndex = uint64_t{1} << 60, .ID = &id};
  ASSERT_TRUE(w.Open());
  ASSERT_FALSE(w.Write(s, {}, timeunit::Second, std::nullopt));
  ASSERT_FALSE(w.Write(s, {}, timeunit::Second, std::nullopt));
  ASSERT_FALSE(w.Flush(false));
  // Two entries, only the first with metadata (c4 ...), the second with c0.
  const std::string hex = ToHex(state.bytes);
  // cf starts a 64-bit big-endian integer, here 2^60; the 00 after it is the creation time, and
  // the next byte shows whether metadata follows.
  EXPECT_NE(hex.find("cf 10 00 00 00 00 00 00 00 00 c4"), std::string::npos) << hex;
  EXPECT_NE(hex.find("cf 10 00 00 00 00 00 00 00 00 c0"), std::string::npos) << hex;
}

TEST(WriterTest, ChunkFailureIsKeptUntilTheWriterIsReplaced) {
  FakeFileState state;
  TempDir dir;
  std::vector<std::string> outcomes;
  Writer w([&](const Error& e) { outcomes.push_back(e ? e.Message() : "ok"); }, TestOptions(dir.path()),
           FakeOpener(&state));
  ident::BytesID id("a");
  ASSERT_TRUE(w.Open());
  // Sends the log info while the file still works, which gives the first outcome, "ok".
  ASSERT_FALSE(w.Flush(false));
  state.write_err = errors::New("disk full");
  // Succeeds although the file is already failing, because the record only goes into the buffer.
  ASSERT_FALSE(w.Write({.UniqueIndex = 1, .ID = &id}, {}, timeunit::Second, std::nullopt));
  EXPECT_EQ(w.Flush(false).Message(), "disk full");
  const int writes = state.writes;
  // Later writes, flushes and the close return the same failure without touching the file.
  EXPECT_EQ(w.Write({.UniqueIndex = 1, .ID = &id}, {}, timeunit::Second, std::nullopt).Message(), "disk full");
  EXPECT_EQ(w.Close().Message(), "disk full");
  EXPECT_EQ(state.writes, writes);
  EXPECT_TRUE(state.open);
  EXPECT_EQ(w.Open().error().Message(), "commit log writer already open");
  // The callback ran once for each chunk that was tried, not for the calls refused afterwards.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "disk full"}));
}

TEST(WriterTest, WriteWaitSyncsEveryChunkAndReportsItsFailure) {
  FakeFileState state;
  TempDir dir;
  std::vector<std::string> outcomes;
  Writer w([&](const Error& e) { outcomes.push_back(e ? e.Message() : "ok"); },
           TestOptions(dir.path()).SetStrategy(Strategy::kWriteWait), FakeOpener(&state));
  ASSERT_TRUE(w.Open());
  state.sync_err = errors::New("sync failed");
  // The flush asks for no sync, yet this strategy syncs the chunk anyway and returns the error.
  EXPECT_EQ(w.Flush(false).Message(), "sync failed");
  // The chunk was written before the sync failed.
  EXPECT_EQ(state.bytes.size(), 20U);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"sync failed"}));
}

TEST(WriterTest, WriterNeverOpenedRefusesWritesAndClosesQuietly) {
  TempDir dir;
  Writer w(nullptr, TestOptions(dir.path()));
  ident::BytesID id("a");
  EXPECT_EQ(w.Write({.UniqueIndex = 1, .ID = &id}, {}, timeunit::Second, std::nullopt).Message(),
            "commit log writer is not open");
  // The refused write left nothing in the buffer, so there is nothing to send and no error.
  EXPECT_FALSE(w.Flush(false));
  EXPECT_FALSE(w.Close());
}

TEST(WriterTest, OpenFailsWhenTheDirectoryCannotBeMade) {
  TempDir dir;
  // A plain file stands where the prefix needs a directory, so making a directory below it fails.
  testing::WriteFile(dir.path() + "/file", Hex("00"));
  Writer w(nullptr, TestOptions(dir.path() + "/file"));
  auto f = w.Open();
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().Message().find("mkdir"), std::string::npos) << f.error().Message();
}

}  // namespace
}  // namespace quorv::retry::commitlog
