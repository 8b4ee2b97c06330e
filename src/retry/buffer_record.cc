/*
 * Turns payloads into retry records and carries them into and out of the commit log. Destination
 * and encoding are folded into one unique index, which picks the series when a record is made and
 * alone identifies it when an entry is read back. Both directions look it up in one shared table,
 * built on first use. Metadata travels ahead of the data inside the annotation, and the entry's
 * unit tells the reader whether to split it off.
 */
#include "retry/buffer_record.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "base/ident/identifier.h"
#include "base/proto/buffer.h"
#include "retry/commitlog/chunk.h"

namespace quorv::retry {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Unix nanoseconds of the zero calendar time (1 January of year 1, UTC), wrapped to 64 bits as the platform's
// conversion does.
constexpr int64_t kZeroTimeUnixNanos = -6795364578871345152;

const ident::BytesID& FakeNamespace() {
  static const ident::BytesID ns("local_retries");
  return ns;
}

// A series with the identifier it points at; the table's entries and the series built on the spot own theirs.
struct OwnedSeries {
  // The series' ID pointer leads to this member, so a copied OwnedSeries would still point at the
  // original's id. Holding it behind a shared_ptr keeps the address fixed.
  ident::BytesID id;
  commitlog::Series series;
};

std::shared_ptr<const OwnedSeries> CreateSeries(MetricsEncoding encoding, uint32_t destination) {
  const std::string& enc_name = ::metricsingester::MetricsEncoding_Name(encoding);
  const std::string name = enc_name.empty() ? fmt::format("retry_ts_{}_{}", static_cast<int>(encoding), destination)
                                            : fmt::format("retry_ts_{}_{}", enc_name, destination);
  auto s = std::make_shared<OwnedSeries>();
  s->id = ident::BytesID(name);
  s->series = {.UniqueIndex = uint64_t{destination} * 100 + static_cast<uint64_t>(encoding),
               .Namespace = &FakeNamespace(),
               .ID = &s->id,
               .EncodedTags = std::nullopt,
               .Shard = destination};
  return s;
}

// The series of every named encoding for both destinations, built once and only read afterwards.
const absl::flat_hash_map<uint64_t, std::shared_ptr<const OwnedSeries>>& KnownTSs() {
  // Never freed, so the identifier pointers copied into records stay valid until the program ends,
  // even for the static NullRecord.
  static const auto* table = [] {
    auto* t = new absl::flat_hash_map<uint64_t, std::shared_ptr<const OwnedSeries>>();
    const auto* desc = ::metricsingester::MetricsEncoding_descriptor();
    for (int i = 0; i < desc->value_count(); ++i) {
      const auto enc = static_cast<MetricsEncoding>(desc->value(i)->number());
      for (uint32_t d : {kTenantDestination, kMetaDestination}) {
        auto s = CreateSeries(enc, d);
        t->emplace(s->series.UniqueIndex, std::move(s));
      }
    }
    return t;
  }();
  return *table;
}

int64_t UnixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

const Error& ErrUnknownEncoding() {
  static const Error e = errors::Plain("unknown encoding errors");
  return e;
}

// Data and metadata are kept as views, so the caller's bytes must stay alive until the record has
// been written.
BufferRecord NewBufferRecord(std::chrono::system_clock::time_point first_send_time, std::chrono::nanoseconds ttl,
                             MetricsEncoding encoding, std::span<const uint8_t> data, bool for_meta_destination,
                             std::optional<std::span<const uint8_t>> metadata) {
  const uint32_t destination = for_meta_destination ? kMetaDestination : kTenantDestination;
  const uint64_t key = uint64_t{destination} * 100 + static_cast<uint64_t>(encoding);
  BufferRecord r;
  const auto& known = KnownTSs();
  if (auto it = known.find(key); it != known.end()) {
    r.series_ = it->second->series;
  } else {
    auto owned = CreateSeries(encoding, destination);
    r.series_ = owned->series;
    // An encoding without a name has no table entry, so the record itself must keep alive the
    // identifier its series points at.
    r.owned_series_ = std::move(owned);
  }
  // Splitting off whole seconds keeps the fraction: 1900 ms gives 1 + 900,000,000 / 1e9 = 1.9.
  const auto whole = std::chrono::duration_cast<seconds>(ttl);
  r.datapoint_ = {.TimestampNanos = UnixNanos(first_send_time),
                  .Value = static_cast<double>(whole.count()) + static_cast<double>((ttl - whole).count()) / 1e9};
  r.data_ = data;
  if (metadata) {
    r.metadata_ = *metadata;
    r.has_metadata_ = true;
  }
  r.for_meta_destination_ = for_meta_destination;
  return r;
}

Error WriteBufferRecord(commitlog::CommitLog& log, const BufferRecord& record) {
  const auto metadata = record.Metadata();
  if (!metadata) {
    return log.Write(record.Series(), record.Datapoint(), timeunit::Second, commitlog::Annotation(record.Data()));
  }
  // Ten bytes hold the longest varint of 64 bits, at seven bits a byte. Metadata "md" and data
  // "data" become the byte 2, then "md", then "data".
  uint8_t length[10];
  const size_t length_size = commitlog::PutUvarint(length, metadata->size());
  const commitlog::msgpack::Bytes parts[] = {{length, length_size}, *metadata, record.Data()};
  return log.WriteJoined(record.Series(), record.Datapoint(), kSecondsWithMetadataUnit, parts);
}

std::chrono::seconds BufferRecord::TTL() const {
  // Values come back from files on disk: anything that is not a number in range reads as no time-to-live left.
  const double v = datapoint_.Value;
  // The bounds lie just inside the int64_t range of about ±9.223e18, since converting a double
  // beyond that range is undefined.
  if (!std::isfinite(v) || v <= -9.2e18 || v >= 9.2e18) return seconds(0);
  return seconds(static_cast<int64_t>(v));
}

// Stores whole seconds only, unlike NewBufferRecord: 90.7 s becomes 90.
void BufferRecord::SetTTL(std::chrono::nanoseconds ttl) {
  datapoint_.Value = static_cast<double>(std::chrono::duration_cast<seconds>(ttl).count());
}

std::chrono::system_clock::time_point BufferRecord::Timestamp() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds(datapoint_.TimestampNanos)));
}

// Undoes the index sum, so index 113 on shard 1 gives 113 - 100 = 13.
MetricsEncoding BufferRecord::Encoding() const {
  return static_cast<MetricsEncoding>(static_cast<int64_t>(series_.UniqueIndex) -
                                      static_cast<int64_t>(series_.Shard) * 100);
}

const BufferRecord& NullRecord() {
  static const BufferRecord r = [] {
    // Year 1 starts 62,135,596,800 s before 1970, about -6.2e19 ns, which does not fit in 64 bits;
    // adding 2^64 three times gives the constant used here.
    const std::chrono::system_clock::time_point zero_time{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds(kZeroTimeUnixNanos))};
    return NewBufferRecord(zero_time, nanoseconds(0), ::metricsingester::UNKNOWN_METRICS_ENCODING, {}, false);
  }();
  return r;
}

// Only the unique index is consulted, so an entry resolves even when the log supplies no series
// description. A record written with an unnamed encoding, such as index 7, is refused here as
// unknown.
Result<BufferRecord> BufferRecordFromLogEntry(const commitlog::LogEntry& entry) {
  const auto& known = KnownTSs();
  auto it = known.find(entry.Metadata.SeriesUniqueIndex);
  if (it == known.end()) return Fail(errors::Propagate(ErrUnknownEncoding()));
  BufferRecord r;
  r.datapoint_ = entry.Datapoint;
  r.series_ = it->second->series;
  if (entry.Annotation) r.data_ = *entry.Annotation;
  if (entry.Unit == kSecondsWithMetadataUnit) {
    proto::Buffer in;
    in.Reset(r.data_);
    auto metadata = in.DecodeRawBytes();
    if (!metadata) return Fail(errors::WithMessage(metadata.error(), "reading the payload metadata of a retry record"));
    r.metadata_ = *metadata;
    r.has_metadata_ = true;
    // Index() now stands past both the length and the metadata: for the byte 2, "md" and "data" it
    // is 3, which leaves "data".
    r.data_ = r.data_.subspan(static_cast<size_t>(in.Index()));
  }
  r.for_meta_destination_ = it->second->series.Shard == kMetaDestination;
  return r;
}

}  // namespace quorv::retry
