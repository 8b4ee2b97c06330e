/*
 * Turns native histograms, their bucket spans and t-digests into protobuf wire bytes and back.
 * Size() and MarshalTo() walk the same fields under the same conditions, so a change to one needs
 * the matching change in the other. Unmarshal() runs a Decoder over the input and handles each
 * field by number, storing into the record as it stands. Numeric sequences go through shared
 * helpers, which write them packed but read both packed and single values. Nested spans and
 * centroids are length-delimited records with the same three methods.
 */
#include "wire/prompb/histogram.h"

#include "wire/decoder.h"
#include "wire/encoder.h"

namespace quorv::wire::prompb {
namespace {

// The lookup runs once, on the first call; later decodes reuse the reference. BucketSpan and
// Histogram report their errors through this set.
const FileErrors& TypesErrors() {
  static const FileErrors& errs = ErrorsOfFile(kPromTypesFile);
  return errs;
}

// The same one-time lookup for the schema file that TDigest and its centroids report against.
const FileErrors& QuorvErrors() {
  static const FileErrors& errs = ErrorsOfFile(kPromQuorvFile);
  return errs;
}

// Payload bytes only, without key or length prefix. Zig-zag keeps small negative deltas short: {1,
// -1, 64} maps to 2, 1, 128 and takes 1 + 1 + 2 = 4 bytes.
size_t DeltasLen(const std::vector<int64_t>& deltas) {
  size_t n = 0;
  for (int64_t d : deltas) n += VarintLen(Zigzag64(d));
  return n;
}

// An empty sequence takes no bytes at all, not even a key, which is the same test PutDeltas makes.
size_t DeltasFieldSize(int32_t field, const std::vector<int64_t>& deltas) {
  return deltas.empty() ? 0 : BytesFieldSize(field, DeltasLen(deltas));
}

// Counts have a fixed width, so the payload is 8 bytes per element: {1.5, 0} gives 16. Zeros
// inside a sequence are kept because an element's position carries meaning.
size_t CountsFieldSize(int32_t field, const std::vector<double>& counts) {
  return counts.empty() ? 0 : BytesFieldSize(field, 8 * counts.size());
}

void PutDeltas(proto::Buffer& out, int32_t field, const std::vector<int64_t>& deltas) {
  if (deltas.empty()) return;
  PutKey(out, field, kWireBytes);
  // The length prefix comes before the values and varints differ in width, so the sequence is
  // walked once to measure it and again to write it.
  out.EncodeVarint(DeltasLen(deltas));
  for (int64_t d : deltas) out.EncodeVarint(Zigzag64(d));
}

void PutCounts(proto::Buffer& out, int32_t field, const std::vector<double>& counts) {
  if (counts.empty()) return;
  PutKey(out, field, kWireBytes);
  out.EncodeVarint(8 * counts.size());
  // The raw bits are written, so NaN payloads and the sign of -0 survive inside a sequence, unlike
  // in the scalar fields that are tested against zero.
  for (double c : counts) out.EncodeFixed64(std::bit_cast<uint64_t>(c));
}

// One delta (wire type 0) or a packed run of them (wire type 2).
Error ReadDeltas(Decoder& d, int wt, std::string_view member, std::vector<int64_t>& out) {
  // The decoder is a parameter so that one reader serves both a lone value read from d and the
  // values of a packed run. A value is pushed only after it has been read whole.
  auto one = [&](Decoder& from) {
    uint64_t v = 0;
    if (Error e = from.Varint(v)) return e;
    out.push_back(Unzigzag64(v));
    return Error();
  };
  if (wt == kWireVarint) return one(d);
  if (wt != kWireBytes) return d.WrongWireType(member, wt);
  return d.Packed(one);
}

// One double (wire type 1) or a packed run of them (wire type 2). Room for the run is reserved once its length
// has been checked against the input; a run that is not a whole number of values is refused.
Error ReadCounts(Decoder& d, int wt, std::string_view member, std::vector<double>& out) {
  // The element is appended before it is filled, so after an error the vector may end in an entry
  // for which no value was read.
  if (wt == kWireFixed64) return d.Double(out.emplace_back());
  if (wt != kWireBytes) return d.WrongWireType(member, wt);
  std::span<const uint8_t> run;
  if (Error e = d.Bytes(run)) return e;
  // Checked before anything is appended: a run of 16 bytes holds two values, one of 12 bytes is
  // refused and leaves out unchanged.
  if (run.size() % 8 != 0) return ErrUnexpectedEOF();
  out.reserve(out.size() + run.size() / 8);
  // A second decoder confined to the run, so reading its values cannot go past the run into the
  // fields that follow it.
  Decoder values(run, d.errors(), "");
  while (values.More()) {
    if (Error e = values.Double(out.emplace_back())) return e;
  }
  return {};
}

}  // namespace

// An offset of -3 becomes 5 in zig-zag form and takes two bytes, one for the key and one for the
// value. A span with both members zero has size 0.
size_t BucketSpan::Size() const {
  size_t n = 0;
  if (offset != 0) n += VarintFieldSize(1, Zigzag32(offset));
  if (length != 0) n += VarintFieldSize(2, length);
  return n;
}

// The count is the growth of the buffer, so it is right even when out already holds other bytes.
size_t BucketSpan::MarshalTo(proto::Buffer& out) const {
  const size_t start = out.Len();
  if (offset != 0) PutVarintField(out, 1, Zigzag32(offset));
  if (length != 0) PutVarintField(out, 2, length);
  return out.Len() - start;
}

// A field missing from the input keeps the value the span had before the call, so decode into a
// fresh span to get zero defaults. If a number repeats, the last value stays.
Error BucketSpan::Unmarshal(std::span<const uint8_t> data) {
  Decoder d(data, TypesErrors(), "BucketSpan");
  return d.Fields([&](int32_t field, int wt) -> Error {
    uint64_t v = 0;
    switch (field) {
      case 1:
        if (Error e = d.FieldVarint(wt, "Offset", v)) return e;
        offset = Unzigzag32(v);
        return {};
      case 2:
        if (Error e = d.FieldVarint(wt, "Length", v)) return e;
        // Keeps the low 32 bits of the varint: 0x100000005 is stored as 5.
        length = static_cast<uint32_t>(v);
        return {};
      default: return d.SkipField();
    }
  });
}

// Must agree with MarshalTo branch by branch, in condition as well as in width. Keys of fields 1
// to 15 take one byte; that of field 16 takes two.
size_t Histogram::Size() const {
  size_t n = 0;
  // The chosen alternative decides, not its value: CountInt{0} still takes two bytes, while an
  // unset count takes none. Readers can thus tell a zero count from a missing one.
  if (const auto* c = std::get_if<CountInt>(&count)) n += VarintFieldSize(1, c->count_int);
  if (std::holds_alternative<CountFloat>(count)) n += Fixed64FieldSize(2);
  // NaN differs from zero and is therefore counted; -0 equals zero and is left out, so it reads
  // back as plain 0.
  if (sum != 0) n += Fixed64FieldSize(3);
  if (schema != 0) n += VarintFieldSize(4, Zigzag32(schema));
  if (zero_threshold != 0) n += Fixed64FieldSize(5);
  if (const auto* c = std::get_if<ZeroCountInt>(&zero_count)) n += VarintFieldSize(6, c->zero_count_int);
  if (std::holds_alternative<ZeroCountFloat>(zero_count)) n += Fixed64FieldSize(7);
  for (const auto& s : negative_spans) n += MessageFieldSize(8, s);
  n += DeltasFieldSize(9, negative_deltas);
  n += CountsFieldSize(10, negative_counts);
  for (const auto& s : positive_spans) n += MessageFieldSize(11, s);
  n += DeltasFieldSize(12, positive_deltas);
  n += CountsFieldSize(13, positive_counts);
  // Widened to 64 bits before it is measured, so a negative value takes a ten-byte varint, eleven
  // bytes with its key.
  if (reset_hint != 0) n += VarintFieldSize(14, SignExtend(reset_hint));
  if (timestamp != 0) n += VarintFieldSize(15, SignExtend(timestamp));
  n += CountsFieldSize(16, custom_values);
  return n;
}

// Statements follow ascending field numbers, and that order is the order of the bytes. At most one
// of fields 1 and 2, and at most one of 6 and 7, is written, since each pair shares a variant.
size_t Histogram::MarshalTo(proto::Buffer& out) const {
  const size_t start = out.Len();
  if (const auto* c = std::get_if<CountInt>(&count)) PutVarintField(out, 1, c->count_int);
  if (const auto* c = std::get_if<CountFloat>(&count)) PutDoubleField(out, 2, c->count_float);
  if (sum != 0) PutDoubleField(out, 3, sum);
  if (schema != 0) PutVarintField(out, 4, Zigzag32(schema));
  if (zero_threshold != 0) PutDoubleField(out, 5, zero_threshold);
  if (const auto* c = std::get_if<ZeroCountInt>(&zero_count)) PutVarintField(out, 6, c->zero_count_int);
  if (const auto* c = std::get_if<ZeroCountFloat>(&zero_count)) PutDoubleField(out, 7, c->zero_count_float);
  for (const auto& s : negative_spans) PutMessageField(out, 8, s);
  PutDeltas(out, 9, negative_deltas);
  PutCounts(out, 10, negative_counts);
  for (const auto& s : positive_spans) PutMessageField(out, 11, s);
  PutDeltas(out, 12, positive_deltas);
  PutCounts(out, 13, positive_counts);
  if (reset_hint != 0) PutVarintField(out, 14, SignExtend(reset_hint));
  if (timestamp != 0) PutVarintField(out, 15, SignExtend(timestamp));
  PutCounts(out, 16, custom_values);
  return out.Len() - start;
}

Error Histogram::Unmarshal(std::span<const uint8_t> data) {
  Decoder d(data, TypesErrors(), "Histogram");
  return d.Fields([&](int32_t field, int wt) -> Error {
    switch (field) {
      case 1: {
        uint64_t v = 0;
        if (Error e = d.FieldVarint(wt, "CountInt", v)) return e;
        // Assigned only after the read succeeds, so a bad field leaves the earlier count in place.
        // The assignment also drops a CountFloat set by an earlier field 2.
        count = CountInt{v};
        return {};
      }
      case 2: {
        double v = 0;
        if (Error e = d.FieldDouble(wt, "CountFloat", v)) return e;
        count = CountFloat{v};
        return {};
      }
      case 3: return d.FieldDouble(wt, "Sum", sum);
      case 4: {
        uint64_t v = 0;
        if (Error e = d.FieldVarint(wt, "Schema", v)) return e;
        schema = Unzigzag32(v);
        return {};
      }
      case 5: return d.FieldDouble(wt, "ZeroThreshold", zero_threshold);
      case 6: {
        uint64_t v = 0;
        if (Error e = d.FieldVarint(wt, "ZeroCountInt", v)) return e;
        zero_count = ZeroCountInt{v};
        return {};
      }
      case 7: {
        double v = 0;
        if (Error e = d.FieldDouble(wt, "ZeroCountFloat", v)) return e;
        zero_count = ZeroCountFloat{v};
        return {};
      }
      case 8: return d.FieldAppend(wt, "NegativeSpans", negative_spans);
      // Takes a packed run or a single delta and appends either way, so a sequence split over
      // several records is joined in input order.
      case 9: return ReadDeltas(d, wt, "NegativeDeltas", negative_deltas);
      case 10: return ReadCounts(d, wt, "NegativeCounts", negative_counts);
      case 11: return d.FieldAppend(wt, "PositiveSpans", positive_spans);
      case 12: return ReadDeltas(d, wt, "PositiveDeltas", positive_deltas);
      case 13: return ReadCounts(d, wt, "PositiveCounts", positive_counts);
      case 14: return d.FieldEnum(wt, "ResetHint", reset_hint);
      case 15: return d.FieldInt64(wt, "Timestamp", timestamp);
      case 16: return ReadCounts(d, wt, "CustomValues", custom_values);
      default: return d.SkipField();
    }
  });
}

// Each 9 is a one-byte key plus eight bytes of double, so a centroid encodes to 0, 9 or 18 bytes.
size_t TDigest::Centroid::Size() const { return (mean != 0 ? 9 : 0) + (weight != 0 ? 9 : 0); }

size_t TDigest::Centroid::MarshalTo(proto::Buffer& out) const {
  const size_t start = out.Len();
  if (mean != 0) PutDoubleField(out, 1, mean);
  if (weight != 0) PutDoubleField(out, 2, weight);
  return out.Len() - start;
}

Error TDigest::Centroid::Unmarshal(std::span<const uint8_t> data) {
  Decoder d(data, QuorvErrors(), "Centroid");
  return d.Fields([&](int32_t field, int wt) -> Error {
    switch (field) {
      case 1: return d.FieldDouble(wt, "Mean", mean);
      case 2: return d.FieldDouble(wt, "Weight", weight);
      default: return d.SkipField();
    }
  });
}

// Centroids are counted without a zero test of their own: one with zero mean and weight still
// takes a record, which keeps the number of centroids intact.
size_t TDigest::Size() const {
  size_t n = 0;
  for (const auto& c : centroids) n += MessageFieldSize(1, c);
  if (timestamp != 0) n += VarintFieldSize(2, SignExtend(timestamp));
  return n;
}

size_t TDigest::MarshalTo(proto::Buffer& out) const {
  const size_t start = out.Len();
  for (const auto& c : centroids) PutMessageField(out, 1, c);
  if (timestamp != 0) PutVarintField(out, 2, SignExtend(timestamp));
  return out.Len() - start;
}

Error TDigest::Unmarshal(std::span<const uint8_t> data) {
  Decoder d(data, QuorvErrors(), "TDigest");
  return d.Fields([&](int32_t field, int wt) -> Error {
    switch (field) {
      // Each field 1 record adds one centroid after those already held; decoding does not clear
      // the list first.
      case 1: return d.FieldAppend(wt, "Centroids", centroids);
      case 2: return d.FieldInt64(wt, "Timestamp", timestamp);
      default: return d.SkipField();
    }
  });
}

}  // namespace quorv::wire::prompb
