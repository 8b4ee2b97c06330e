/*
 * Checks how retry records are keyed, how their time values convert, and that they survive a trip
 * through a real commit log file. The early tests build records or log entries in memory; the two
 * file tests write through LogFixture, close the log to get the file's path, and read it back with
 * a commitlog::Reader. The last test hands the decoder handmade annotations that WriteBufferRecord
 * would not all produce. Error values are true when something failed, so a successful call that
 * returns one is checked with EXPECT_FALSE or ASSERT_FALSE, while a Result is true on success.
 */
#include "retry/buffer_record.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ident/identifier.h"
#include "base/proto/buffer.h"
#include "retry/commitlog/decoder.h"
#include "retry/commitlog/engine.h"
#include "retry/commitlog/reader.h"
#include "retry/commitlog/testing/fixtures.h"

namespace quorv::retry {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

std::string Str(const ident::ID* id) {
  if (id == nullptr) return "<none>";
  auto b = id->Bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Returns a view, not a copy, so the string behind it must outlive every record or entry built
// from it. The tests pass literals or strings held in their case tables.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string Text(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::string WireBytes(const wire::metricsingesterpb::MetricsPayload_Metadata& md) {
  proto::Buffer out;
  md.MarshalTo(out);
  return std::string(out.View());
}

// A commit log in a temporary directory that writes each record at once.
struct LogFixture {
  // The checks here and in Close are EXPECT and not ASSERT, because a fatal googletest assertion
  // returns without a value and so cannot stand in a constructor or in a function that returns a
  // string.
  LogFixture() {
    opts = commitlog::NewOptions()
               .SetFilesystemOptions(commitlog::NewFilesystemOptions().SetFilePathPrefix(dir.path()))
               .SetFlushInterval(std::chrono::nanoseconds(0));
    auto l = commitlog::CommitLog::New(opts);
    EXPECT_TRUE(l);
    log = std::move(*l);
    EXPECT_FALSE(log->Open());
  }
  // Closes the log and returns the path of the file that holds the writes.
  std::string Close() {
    auto active = log->ActiveLogs();
    EXPECT_TRUE(active);
    EXPECT_FALSE(log->Close());
    return (*active)[0].FilePath;
  }

  // Declared first and so destroyed last, after the log whose files lie in it.
  commitlog::testing::TempDir dir;
  commitlog::Options opts;
  std::unique_ptr<commitlog::CommitLog> log;
};

// Follows the index in both directions: encoding 13 for the meta destination gives 1 × 100 + 13 =
// 113, and Encoding() takes the 100 off again. Numbers 7 and 42 reach the branch that builds a
// series for a single record.
TEST(BufferRecordTest, SeriesEncodeEncodingAndDestination) {
  struct Case {
    int encoding;
    bool meta;
    uint64_t unique_index;
    const char* id;
  };
  const Case cases[] = {
      {12, true, 112, "retry_ts_PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING_1"},
      {13, false, 13, "retry_ts_PROMETHEUS_WRITE_REQUEST_PROTO_ZSTD_METRICS_ENCODING_0"},
      {13, true, 113, "retry_ts_PROMETHEUS_WRITE_REQUEST_PROTO_ZSTD_METRICS_ENCODING_1"},
      {0, false, 0, "retry_ts_UNKNOWN_METRICS_ENCODING_0"},
      // No name: the series is made on the spot, from the number.
      {7, false, 7, "retry_ts_7_0"},
      {42, true, 142, "retry_ts_42_1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto r = NewBufferRecord(system_clock::now(), seconds(90), static_cast<MetricsEncoding>(c.encoding),
                                   Bytes("payload"), c.meta);
    EXPECT_EQ(r.Series().UniqueIndex, c.unique_index);
    EXPECT_EQ(r.Series().Shard, c.meta ? 1U : 0U);
    // For the unnamed encodings this follows a pointer into the series the record owns, so it also
    // shows that the identifier outlives NewBufferRecord.
    EXPECT_EQ(Str(r.Series().ID), c.id);
    EXPECT_EQ(Str(r.Series().Namespace), "local_retries");
    EXPECT_FALSE(r.Series().EncodedTags.has_value());
    EXPECT_EQ(r.Encoding(), c.encoding);
    EXPECT_EQ(r.ForMetaDestination(), c.meta);
    EXPECT_EQ(r.Datapoint().Value, 90);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.Data().data()), r.Data().size()), "payload");
  }
}

// The stored double keeps the fraction while TTL() cuts toward zero, so 1.9 reads as 1 and is not
// rounded up to 2, and a time-to-live below one second reads as 0.
TEST(BufferRecordTest, TimeToLiveKeepsItsFractionButReadsInWholeSeconds) {
  struct Case {
    std::chrono::nanoseconds ttl;
    double value;
    seconds read;
  };
  const Case cases[] = {
      {milliseconds(400), 0.4, seconds(0)},         {milliseconds(1900), 1.9, seconds(1)},
      {milliseconds(2500), 2.5, seconds(2)},        {seconds(90), 90, seconds(90)},
      {std::chrono::nanoseconds(0), 0, seconds(0)},
  };
  for (const Case& c : cases) {
    auto r = NewBufferRecord(system_clock::now(), c.ttl, ::metricsingester::PROMETHEUS_TEXT_GZIP_METRICS_ENCODING, {},
                             false);
    // The value is a sum of a whole part and a quotient, so it is compared with a tolerance of a
    // few units in the last place.
    EXPECT_DOUBLE_EQ(r.Datapoint().Value, c.value);
    EXPECT_EQ(r.TTL(), c.read);
  }
  auto r = NewBufferRecord(system_clock::now(), seconds(1), ::metricsingester::UNKNOWN_METRICS_ENCODING, {}, false);
  // SetTTL drops the fraction already when storing, so the datapoint itself holds 90 and not 90.7.
  r.SetTTL(milliseconds(90700));
  EXPECT_EQ(r.Datapoint().Value, 90);
}

TEST(BufferRecordTest, TimestampIsUnixNanoseconds) {
  // Initialising the time point with nanoseconds compiles only where the system clock ticks at
  // least that finely, which is also what lets the exact comparison at the end hold.
  const system_clock::time_point t{seconds(1704067200) + std::chrono::nanoseconds(123)};  // 2024-01-01T00:00:00Z
  const auto r = NewBufferRecord(t, seconds(90), ::metricsingester::UNKNOWN_METRICS_ENCODING, {}, false);
  EXPECT_EQ(r.Datapoint().TimestampNanos, 1704067200000000123);
  EXPECT_EQ(r.Timestamp(), t);
}

TEST(BufferRecordTest, NullRecordIsTheZeroTimeWithoutData) {
  const BufferRecord& r = NullRecord();
  // Written out as a number because the constant in the implementation is not visible here; the
  // value has already wrapped past 64 bits.
  EXPECT_EQ(r.Datapoint().TimestampNanos, -6795364578871345152);
  EXPECT_EQ(r.Datapoint().Value, 0);
  EXPECT_EQ(r.Series().UniqueIndex, 0U);
  EXPECT_EQ(Str(r.Series().ID), "retry_ts_UNKNOWN_METRICS_ENCODING_0");
  EXPECT_TRUE(r.Data().empty());
  EXPECT_FALSE(r.ForMetaDestination());
}

TEST(BufferRecordTest, EntriesResolveByUniqueIndexAlone) {
  // Every named encoding for both destinations is known; reserved and unnamed numbers are not.
  const auto* desc = ::metricsingester::MetricsEncoding_descriptor();
  // The unknown indexes listed further down hold only for this set of encodings, so a change to
  // the enum stops the test here first.
  ASSERT_EQ(desc->value_count(), 17);
  for (int i = 0; i < desc->value_count(); ++i) {
    for (uint64_t dest : {0, 1}) {
      commitlog::LogEntry e;
      e.Metadata.SeriesUniqueIndex = dest * 100 + static_cast<uint64_t>(desc->value(i)->number());
      // The entry carries neither annotation nor metadata unit, which is enough: the lookup needs
      // the index and nothing else.
      auto r = BufferRecordFromLogEntry(e);
      ASSERT_TRUE(r) << e.Metadata.SeriesUniqueIndex;
      EXPECT_EQ(r->Encoding(), desc->value(i)->number());
      EXPECT_EQ(r->ForMetaDestination(), dest == 1);
    }
  }
  // 107 is the unnamed encoding 7 for the meta destination, while 200 and 1000 would need
  // destinations 2 and 10, which do not exist.
  for (uint64_t index : {2, 7, 107, 19, 200, 1000}) {
    commitlog::LogEntry e;
    e.Metadata.SeriesUniqueIndex = index;
    auto r = BufferRecordFromLogEntry(e);
    ASSERT_FALSE(r) << index;
    EXPECT_TRUE(errors::Is(r.error(), ErrUnknownEncoding()));
    EXPECT_EQ(r.error().Message(), "unknown encoding errors");
  }
}

// Four records are written and three come back. The one with the unnamed encoding 7 is accepted by
// the log but has no entry in the table of known series, so it is counted as unknown on reading.
TEST(BufferRecordTest, RecordsComeBackFromACommitLogFile) {
  LogFixture f;
  const system_clock::time_point t{seconds(1704067200)};
  const std::vector<BufferRecord> written = {
      NewBufferRecord(t, seconds(90), ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING,
                      Bytes("first"), true),
      // Same series again: the file describes it only once, and the reader returns no series for this one.
      NewBufferRecord(t + seconds(1), seconds(30),
                      ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING, Bytes("second"), true),
      NewBufferRecord(t, seconds(90), static_cast<MetricsEncoding>(7), Bytes("unnamed"), false),
      NewBufferRecord(t, seconds(90), ::metricsingester::OPENMETRICS_TEXT_GZIP_METRICS_ENCODING, Bytes("tenant"),
                      false),
  };
  for (const auto& r : written) ASSERT_FALSE(WriteBufferRecord(*f.log, r));
  const std::string path = f.Close();

  commitlog::Reader reader(commitlog::NewReaderOptions(f.opts, true));
  ASSERT_TRUE(reader.Open(path));
  struct Got {
    int encoding;
    bool meta;
    int64_t ttl;
    std::string data;
  };
  std::vector<Got> got;
  int unknown = 0;
  // Any read error ends this loop, not only the end of the file. The counts checked after it are
  // what reveal a file that stopped early.
  while (auto e = reader.Read()) {
    auto r = BufferRecordFromLogEntry(*e);
    if (!r) {
      ++unknown;
      continue;
    }
    // The data is copied into a string because the record's view lasts only until the next Read.
    got.push_back({r->Encoding(), r->ForMetaDestination(), r->TTL().count(),
                   std::string(reinterpret_cast<const char*>(r->Data().data()), r->Data().size())});
  }
  ASSERT_FALSE(reader.Close());
  ASSERT_EQ(got.size(), 3U);
  EXPECT_EQ(unknown, 1);
  EXPECT_EQ(got[0].encoding, 12);
  EXPECT_TRUE(got[0].meta);
  EXPECT_EQ(got[0].data, "first");
  EXPECT_EQ(got[1].encoding, 12);
  EXPECT_TRUE(got[1].meta);
  EXPECT_EQ(got[1].ttl, 30);
  EXPECT_EQ(got[1].data, "second");
  // The third result is the fourth record written, since the unnamed one before it was left out.
  EXPECT_EQ(got[2].encoding, 6);
  EXPECT_FALSE(got[2].meta);
  EXPECT_EQ(got[2].data, "tenant");
}

TEST(BufferRecordTest, MetadataAndDataComeBackFromACommitLogFileAsTheyWereWritten) {
  wire::metricsingesterpb::MetricsPayload_Metadata pushed;
  pushed.common_labels = {{"job", "replay/job"}, {"instance", "i1"}};
  pushed.unset_timestamp_default = wire::Timestamp{.seconds = 1704067200, .nanos = 123000000};
  pushed.default_unix_timestamp_millis = 1704067200123;
  wire::metricsingesterpb::MetricsPayload_Metadata imported;
  imported.common_labels = {{"env", "prod"}};
  const std::string pushed_bytes = WireBytes(pushed);
  const std::string imported_bytes = WireBytes(imported);
  // With no bytes here the "pushed" cases would shrink to the empty metadata case and prove
  // nothing about content.
  ASSERT_FALSE(pushed_bytes.empty());

  struct Case {
    const char* name;
    bool meta;
    std::optional<std::string> metadata;
    std::string data;
  };
  // Two records of one series follow each other (the reader describes the series only on the first), a present
  // but empty metadata must not come back as none, and metadata may come with no data at all.
  const std::vector<Case> cases = {
      {"pushed", false, pushed_bytes, "gzip text"},       {"same series again", false, imported_bytes, "second body"},
      {"no metadata", false, std::nullopt, "plain"},      {"empty metadata", true, "", "meta body"},
      {"metadata without data", false, pushed_bytes, ""},
  };
  LogFixture f;
  const system_clock::time_point t{seconds(1704067200)};
  for (const Case& c : cases) {
    std::optional<std::span<const uint8_t>> md;
    // An empty string still sets md, to a span of length zero. That alone separates the "empty
    // metadata" case from "no metadata".
    if (c.metadata) md = Bytes(*c.metadata);
    const auto r = NewBufferRecord(t, seconds(90), ::metricsingester::PROMETHEUS_TEXT_GZIP_METRICS_ENCODING,
                                   Bytes(c.data), c.meta, md);
    ASSERT_FALSE(WriteBufferRecord(*f.log, r)) << c.name;
  }
  const std::string path = f.Close();

  commitlog::Reader reader(commitlog::NewReaderOptions(f.opts, true));
  ASSERT_TRUE(reader.Open(path));
  // Entries come back in the order they were written, so the same table drives both loops, one
  // Read per case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = reader.Read();
    ASSERT_TRUE(e) << e.error().Message();
    if (!c.metadata) {
      // Stored as every record was before metadata was kept: seconds, and the data alone as annotation.
      EXPECT_EQ(e->Unit, timeunit::Second);
      ASSERT_TRUE(e->Annotation);
      EXPECT_EQ(Text(*e->Annotation), c.data);
    } else {
      EXPECT_EQ(e->Unit, kSecondsWithMetadataUnit);
    }
    auto r = BufferRecordFromLogEntry(*e);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Text(r->Data()), c.data);
    EXPECT_EQ(r->Encoding(), ::metricsingester::PROMETHEUS_TEXT_GZIP_METRICS_ENCODING);
    EXPECT_EQ(r->ForMetaDestination(), c.meta);
    EXPECT_EQ(r->TTL(), seconds(90));
    EXPECT_EQ(r->Timestamp(), t);
    // Presence is asserted before the value is used, because dereferencing an empty optional would
    // be undefined.
    ASSERT_EQ(r->Metadata().has_value(), c.metadata.has_value());
    if (c.metadata) {
      EXPECT_EQ(Text(*r->Metadata()), *c.metadata);
    }
  }
  // One more Read must report the end of the file, which rules out surplus records and damaged
  // bytes behind the last one.
  auto end = reader.Read();
  ASSERT_FALSE(end);
  EXPECT_TRUE(errors::Is(end.error(), commitlog::ErrEOF()));
  ASSERT_FALSE(reader.Close());

  // The loop compared raw bytes only. Decoding the same bytes shows that they stand for the
  // original labels and timestamps.
  wire::metricsingesterpb::MetricsPayload_Metadata back;
  ASSERT_FALSE(back.Unmarshal(Bytes(pushed_bytes)));
  EXPECT_EQ(back, pushed);
}

TEST(BufferRecordTest, EntryMarkedWithMetadataWhoseLengthRunsPastItsAnnotationIsRefused) {
  struct Case {
    const char* name;
    std::optional<std::string> annotation;
    bool ok;
    std::string metadata;
    std::string data;
  };
  // The hex escapes stand in literals of their own because an escape takes in every hex digit that
  // follows, and "abc" consists of them. The case that starts with a zero byte passes its length,
  // 1 + 4 = 5, since a plain C string would end at once. A length of 5 before three bytes must
  // fail, and so must 0x80, which announces another byte that never comes.
  const Case cases[] = {
      {"no annotation", std::nullopt, false, "", ""},
      {"empty annotation", std::string(), false, "", ""},
      {"length past the end",
       std::string("\x05"
                   "abc"),
       false, "", ""},
      {"varint cut short", std::string("\x80"), false, "", ""},
      {"metadata only",
       std::string("\x03"
                   "abc"),
       true, "abc", ""},
      {"empty metadata",
       std::string("\x00"
                   "data",
                   5),
       true, "", "data"},
      {"both",
       std::string("\x02"
                   "mddata"),
       true, "md", "data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commitlog::LogEntry e;
    e.Unit = kSecondsWithMetadataUnit;
    // For the tenant destination the index equals the encoding's number, so the series lookup
    // succeeds and the annotation alone decides the outcome.
    e.Metadata.SeriesUniqueIndex = ::metricsingester::PROMETHEUS_TEXT_GZIP_METRICS_ENCODING;
    if (c.annotation) e.Annotation = Bytes(*c.annotation);
    auto r = BufferRecordFromLogEntry(e);
    // Fatal on a mismatch, so the lines below never use a record that is not there.
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    ASSERT_TRUE(r->Metadata());
    EXPECT_EQ(Text(*r->Metadata()), c.metadata);
    EXPECT_EQ(Text(r->Data()), c.data);
  }
}

}  // namespace
}  // namespace quorv::retry
