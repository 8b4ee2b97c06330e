/*
 * Tests the reader against files made by the real writer, files assembled by hand from records and
 * chunks, and files damaged on purpose. The round-trip tests compare what Read returns with
 * kWrites in both metadata modes. DamagedFileTest writes a healthy file, notes where its chunks
 * start, then alters copies of its bytes and lists the result of Open and of each Read. Each test
 * has its own temporary directory.
 */
#include "retry/commitlog/reader.h"

#include <gtest/gtest.h>

#include "base/ident/identifier.h"
#include "retry/commitlog/decoder.h"
#include "retry/commitlog/encoder.h"
#include "retry/commitlog/testing/fixtures.h"
#include "retry/commitlog/writer.h"

namespace quorv::retry::commitlog {
namespace {

using testing::Chunk;
using testing::Hex;
using testing::Record;
using testing::TempDir;
using testing::ToHex;

// The clock is fixed at the epoch, so the files do not depend on when the test runs. A small
// flush_size makes records spill over chunk borders.
Options TestOptions(const std::string& dir, int flush_size = 65536) {
  return NewOptions()
      .SetFilesystemOptions(NewFilesystemOptions().SetFilePathPrefix(dir))
      .SetFlushSize(flush_size)
      .SetClockOptions(timeunit::NewOptions().SetNowFn([] { return std::chrono::system_clock::time_point{}; }));
}

std::string Text(const ident::ID* id) {
  if (id == nullptr) return "<none>";
  auto b = id->Bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Keeps an absent value apart from an empty one, which prints as an empty string. The round trip
// must preserve that difference.
std::string Text(const OptBytes& b) {
  if (!b) return "<absent>";
  return {reinterpret_cast<const char*>(b->data()), b->size()};
}

// Returns a view, so the text must outlive it. String literals do, and so must any std::string
// passed in.
Bytes Str(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Two series, three writes each, alternating; annotations absent, empty and present.
struct Written {
  uint64_t index;
  const char* id;
  int64_t ts;
  OptBytes annotation;
};

// The two series alternate, so entries 0 and 1 are the first of their series and the other four
// are repeats. The shards come from index % 100: 100 gives 0 and 101 gives 1. The timestamp of -5
// covers negative values.
const Written kWrites[] = {
    {100, "tenant", -5, Str("p1")}, {101, "meta", 6, std::nullopt}, {100, "tenant", 7, Bytes{}},
    {101, "meta", 8, Str("p4")},    {100, "tenant", 9, Str("p5")},  {101, "meta", 10, Bytes{}},
};

// Writes all of kWrites and returns the path of the closed file. With flush_each, a flush follows
// every write, so the entries do not wait to share a chunk.
std::string WriteFile(const Options& opts, bool flush_each = false) {
  Writer w(nullptr, opts);
  auto f = w.Open();
  EXPECT_TRUE(f);
  ident::BytesID ns("default");
  for (const auto& wr : kWrites) {
    ident::BytesID id(wr.id);
    // The full series is passed on every write; it is the writer that stores the description just
    // once per series.
    const Series s{.UniqueIndex = wr.index,
                   .Namespace = &ns,
                   .ID = &id,
                   .EncodedTags = std::nullopt,
                   .Shard = static_cast<uint32_t>(wr.index % 100)};
    EXPECT_FALSE(w.Write(s, {.TimestampNanos = wr.ts, .Value = 3600}, timeunit::Second, wr.annotation));
    if (flush_each) {
      EXPECT_FALSE(w.Flush(false));
    }
  }
  EXPECT_FALSE(w.Close());
  return f->FilePath;
}

TEST(ReaderTest, ReferenceModeDescribesEachSeriesOnItsFirstEntry) {
  TempDir dir;
  const Options opts = TestOptions(dir.path());
  const std::string path = WriteFile(opts);
  Reader r(NewReaderOptions(opts, true));
  auto index = r.Open(path);
  ASSERT_TRUE(index) << index.error().Message();
  EXPECT_EQ(*index, 0);
  for (size_t i = 0; i < std::size(kWrites); ++i) {
    auto e = r.Read();
    ASSERT_TRUE(e) << i << ": " << e.error().Message();
    // Only the first entry of a series carries metadata. Later ones return a default Series, hence
    // the expected index and shard of 0, while Metadata.SeriesUniqueIndex stays filled in on every
    // entry.
    const bool first = i < 2;
    EXPECT_EQ(e->Metadata.SeriesUniqueIndex, kWrites[i].index) << i;
    EXPECT_EQ(Text(e->Series.ID), first ? kWrites[i].id : "<none>") << i;
    EXPECT_EQ(Text(e->Series.Namespace), first ? "default" : "<none>") << i;
    EXPECT_EQ(e->Series.UniqueIndex, first ? kWrites[i].index : 0) << i;
    EXPECT_EQ(e->Series.Shard, first ? kWrites[i].index % 100 : 0) << i;
    EXPECT_EQ(e->Datapoint.TimestampNanos, kWrites[i].ts);
    EXPECT_EQ(e->Datapoint.Value, 3600);
    EXPECT_EQ(e->Unit, timeunit::Second);
    EXPECT_EQ(Text(e->Annotation), Text(kWrites[i].annotation)) << i;
    EXPECT_EQ(e->Annotation.has_value(), kWrites[i].annotation.has_value()) << i;
  }
  auto end = r.Read();
  ASSERT_FALSE(end);
  EXPECT_TRUE(errors::Is(end.error(), ErrEOF())) << end.error().Message();
  EXPECT_FALSE(r.Close());
}

TEST(ReaderTest, CopyModeResolvesEveryEntry) {
  TempDir dir;
  const Options opts = TestOptions(dir.path());
  const std::string path = WriteFile(opts, /*flush_each=*/true);
  Reader r(NewReaderOptions(opts, false));
  ASSERT_TRUE(r.Open(path));
  std::vector<LogEntry> entries;
  for (size_t i = 0; i < std::size(kWrites); ++i) {
    auto e = r.Read();
    ASSERT_TRUE(e) << i << ": " << e.error().Message();
    EXPECT_EQ(Text(e->Series.ID), kWrites[i].id) << i;
    EXPECT_EQ(Text(e->Series.Namespace), "default") << i;
    EXPECT_EQ(e->Series.UniqueIndex, kWrites[i].index) << i;
    // Kept past later reads on purpose: the record buffer is reused by then, so the series checks
    // after the loop work only if the reader made its own copies.
    entries.push_back(*e);
  }
  // The series stay valid while the reader is open; both series share one namespace.
  EXPECT_EQ(Text(entries[0].Series.ID), "tenant");
  // Compares pointers, not text: equal namespaces must resolve to the same ID object.
  EXPECT_EQ(entries[0].Series.Namespace, entries[1].Series.Namespace);
  EXPECT_TRUE(errors::Is(r.Read().error(), ErrEOF()));
  EXPECT_FALSE(r.Close());
}

TEST(ReaderTest, CopyModeRefusesAnEntryWhoseSeriesWasNeverDescribed) {
  TempDir dir;
  Encoder enc;
  // The file is built by hand, since it needs an entry whose metadata is absent from the very
  // start. It holds a log info with index 4, then an entry for series 7.
  ASSERT_FALSE(enc.EncodeLogInfo({.Index = 4}));
  std::vector<uint8_t> data = Record(enc.Bytes());
  std::vector<uint8_t> entry;
  ASSERT_FALSE(EncodeLogEntryFast(entry, {.Index = 7}));
  const auto rec = Record(entry);
  data.insert(data.end(), rec.begin(), rec.end());
  const std::string path = dir.path() + "/f.db";
  testing::WriteFile(path, Chunk(data));
  Reader r(NewReaderOptions(TestOptions(dir.path()), false));
  // Open succeeds because it looks at the log info alone; the missing description shows up at the
  // first Read.
  EXPECT_EQ(*r.Open(path), 4);
  auto e = r.Read();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "commit log reader encountered a datapoint without corresponding metadata");
}

TEST(ReaderTest, RecordsLongerThanTheBufferSpanChunks) {
  TempDir dir;
  // A buffer of 64 bytes: the long record leaves as one chunk of exactly 64 bytes holding its start, then its rest.
  const Options opts = TestOptions(dir.path(), 64);
  Writer w(nullptr, opts);
  auto f = w.Open();
  ASSERT_TRUE(f);
  ident::BytesID id("x");
  const std::string big(1000, 'b');
  const std::string small(20, 's');
  ASSERT_FALSE(w.Write({.UniqueIndex = 1, .ID = &id}, {.TimestampNanos = 1}, timeunit::Second, Str(small)));
  ASSERT_FALSE(w.Write({.UniqueIndex = 1, .ID = &id}, {.TimestampNanos = 2}, timeunit::Second, Str(big)));
  ASSERT_FALSE(w.Write({.UniqueIndex = 1, .ID = &id}, {.TimestampNanos = 3}, timeunit::Second, Str(small)));
  ASSERT_FALSE(w.Close());
  const auto bytes = testing::ReadFile(f->FilePath);
  // The first chunk is the log info and the first entry, flushed because the big record did not fit behind them.
  ASSERT_GT(bytes.size(), 12U);
  // The chunk length is stored low byte first. Two of its bytes are enough here, as these chunks
  // are far shorter than 65536 bytes.
  const uint32_t first_len = bytes[0] | (bytes[1] << 8);
  // A chunk is a 12-byte header followed by its data, so the second header starts at 12 +
  // first_len.
  const uint32_t second_len = bytes[12 + first_len] | (bytes[13 + first_len] << 8);
  EXPECT_LT(first_len, 64U);
  EXPECT_EQ(second_len, 64U);

  Reader r(NewReaderOptions(opts, true));
  ASSERT_TRUE(r.Open(f->FilePath));
  for (const std::string* want : {&small, &big, &small}) {
    auto e = r.Read();
    ASSERT_TRUE(e) << e.error().Message();
    // Checked before the next Read, because the annotation is a view into the record buffer that
    // the next record overwrites.
    EXPECT_EQ(Text(e->Annotation), *want);
  }
  EXPECT_TRUE(errors::Is(r.Read().error(), ErrEOF()));
}

// A file of four chunks (the log info and three entries, each flushed on its own), then damaged.
class DamagedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_ = TestOptions(dir_.path());
    Writer w(nullptr, opts_);
    auto f = w.Open();
    ASSERT_TRUE(f);
    path_ = f->FilePath;
    ident::BytesID id("x");
    // Flushes the log info by itself, so that chunk 0 holds no entry and chunks 1 to 3 hold one
    // entry each.
    ASSERT_FALSE(w.Flush(false));
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE(w.Write({.UniqueIndex = 1, .ID = &id}, {.TimestampNanos = i}, timeunit::Second, Str("abc")));
      ASSERT_FALSE(w.Flush(false));
    }
    ASSERT_FALSE(w.Close());
    bytes_ = testing::ReadFile(path_);
    size_t at = 0;
    // Walks from header to header: each step adds the 12 header bytes and the length read from the
    // first two. The loop ends at the end of the file, and the count of four confirms that every
    // flush made one chunk.
    while (at < bytes_.size()) {
      chunk_starts_.push_back(at);
      at += 12 + (bytes_[at] | (bytes_[at + 1] << 8));
    }
    ASSERT_EQ(chunk_starts_.size(), 4U);
  }

  // Every outcome of Open and then of Read until end of file (or five reads): "ok" or the error's text.
  std::vector<std::string> Outcomes(const std::vector<uint8_t>& damaged) {
    // Overwrites the file at path_, so each call starts from the bytes it is given and reads them
    // with a new Reader.
    testing::WriteFile(path_, damaged);
    Reader r(NewReaderOptions(opts_, true));
    std::vector<std::string> out;
    auto open = r.Open(path_);
    out.push_back(open ? "ok" : open.error().Message());
    if (!open) return out;
    // Five reads leave room for three entries, one error and the end of file. Errors other than
    // the end do not stop the loop, which shows whether the reader recovers; the bound stops it
    // when an error repeats forever.
    for (int i = 0; i < 5; ++i) {
      auto e = r.Read();
      out.push_back(e ? "ok" : e.error().Message());
      if (!e && errors::Is(e.error(), ErrEOF())) break;
    }
    return out;
  }

  TempDir dir_;
  Options opts_;
  std::string path_;
  std::vector<uint8_t> bytes_;
  std::vector<size_t> chunk_starts_;
};

TEST_F(DamagedFileTest, EachDamageEndsTheFileAsItShould) {
  const std::string mismatch = "commit log reader encountered chunk size checksum mismatch";
  const std::string eof = "EOF";
  const std::string unexpected = "unexpected EOF";
  auto cut = [&](size_t n) { return std::vector<uint8_t>(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(n)); };
  // Flips the lowest bit of one byte in a copy, so bytes_ stays whole for the other cases.
  auto flip = [&](size_t at) {
    auto b = bytes_;
    b[at] ^= 0x01;
    return b;
  };
  // Start of the third entry's chunk, as chunk 0 is the log info. Cutting at +5 or +12 leaves no
  // data byte of that chunk and reads as a plain end of file. Cutting at +14 leaves two data bytes
  // and gives an unexpected end first.
  const size_t last = chunk_starts_[3];
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"whole", bytes_, {"ok", "ok", "ok", "ok", eof}},
      {"empty", {}, {eof}},
      {"cut at a chunk boundary", cut(last), {"ok", "ok", "ok", eof}},
      {"cut inside a header", cut(last + 5), {"ok", "ok", "ok", eof}},
      {"cut right after a header", cut(last + 12), {"ok", "ok", "ok", eof}},
      {"cut inside the data", cut(last + 14), {"ok", "ok", "ok", unexpected, eof}},
      {"cut inside the log info", cut(15), {unexpected}},
      // The length checksum fails before any data is read, and keeps failing.
      {"length altered", flip(chunk_starts_[2]), {"ok", "ok", mismatch, mismatch, mismatch, mismatch}},
      // A data checksum failure consumes the chunk; the next entry is whole again here, since each entry has a
      // chunk of its own.
      {"data altered", flip(chunk_starts_[2] + 14), {"ok", "ok", mismatch, "ok", eof}},
      {"log info altered", flip(14), {mismatch}},
  };
  // The first string in each list is the result of Open, the rest are reads. A list with a single
  // error therefore means that Open itself failed.
  for (const auto& c : cases) EXPECT_EQ(Outcomes(c.bytes), c.want) << c.name;
}

TEST_F(DamagedFileTest, LengthsThatPromiseMoreThanTheFileHoldsAreBounded) {
  // A valid header announcing 1 GiB of data with three bytes behind it: an unexpected end, not a 1 GiB buffer.
  std::vector<uint8_t> header(12);
  const uint32_t len = 1U << 30;
  // Stores the length low byte first: 1 << 30 becomes the bytes 0, 0, 0, 64.
  for (int i = 0; i < 4; ++i) header[i] = static_cast<uint8_t>(len >> (8 * i));
  // Header bytes 0 to 3 hold the length, 4 to 7 its checksum and 8 to 11 the checksum of the data.
  // A chunk whose data is these four length bytes thus has, at 8 to 11, the very checksum this
  // header needs at 4 to 7.
  const auto good = Chunk(std::span<const uint8_t>(header).first(4));  // its header's length checksum
  // Adler-32 of the 4 length bytes, taken from a chunk built over them.
  for (int i = 0; i < 4; ++i) header[4 + i] = good[8 + i];
  std::vector<uint8_t> b = header;
  b.insert(b.end(), {1, 2, 3});
  // The length checksum has to match, or the result would be a mismatch before any data is read.
  // The data checksum stays zero, as the data runs out before it could matter.
  EXPECT_EQ(Outcomes(b), (std::vector<std::string>{"unexpected EOF"}));

  // A record that announces more than the limit.
  const auto huge = Chunk(Hex("ff ff ff ff 0f"));
  // The five bytes are a varint: four groups of seven one bits, then 0x0f shifted left by 28, give
  // 4294967295. The chunk itself is valid, so the record length is what gets refused, already in
  // Open.
  EXPECT_EQ(Outcomes(huge),
            (std::vector<std::string>{
                "commit log reader encountered a record of 4294967295 bytes, above the limit of 1073741824"}));
}

TEST(ReaderTest, OpenChecksTheFirstRecordAndIsNotRepeatable) {
  TempDir dir;
  std::vector<uint8_t> entry;
  // A valid log entry stands where the log info belongs, so the chunk and record checks pass and
  // the object type fails: kLogInfo is 7, kLogEntry is 8.
  ASSERT_FALSE(EncodeLogEntryFast(entry, {.Index = 7}));
  const std::string path = dir.path() + "/f.db";
  testing::WriteFile(path, Chunk(Record(entry)));
  Reader r(NewReaderOptions(TestOptions(dir.path()), true));
  auto open = r.Open(path);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Message(), "object type mismatch: expected 7 actual 8");
  // The same reader is refused even though its first Open failed.
  auto again = r.Open(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "commit log reader is not reusable");

  Reader missing(NewReaderOptions(TestOptions(dir.path()), true));
  // A path that does not exist makes Open return an error.
  EXPECT_FALSE(missing.Open(dir.path() + "/none.db"));
}

TEST(ReaderTest, EachOpeningTakesTheNextReadID) {
  TempDir dir;
  const Options opts = TestOptions(dir.path());
  const std::string path = WriteFile(opts);
  Reader a(NewReaderOptions(opts, true));
  Reader b(NewReaderOptions(opts, true));
  ASSERT_TRUE(a.Open(path));
  ASSERT_TRUE(b.Open(path));
  auto ea = a.Read();
  auto eb = b.Read();
  ASSERT_TRUE(ea && eb);
  // Only the difference is compared, because the counter is shared by the whole process and other
  // tests advance it. The numbers are taken in Open, so the order of the two reads has no effect.
  EXPECT_EQ(eb->Metadata.FileReadID, ea->Metadata.FileReadID + 1);
}

}  // namespace
}  // namespace quorv::retry::commitlog
