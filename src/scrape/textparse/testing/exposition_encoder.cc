/*
 * Appends protobuf wire bytes to one growing buffer: each writer emits a key, then its payload,
 * and returns the message so that calls chain. Nothing checks field numbers, repeats or order, so
 * the bytes are exactly what the calls spell out. A nested message is built first and then copied
 * in as a length-prefixed field, so later changes to it don't reach the outer one.
 */
#include "scrape/textparse/testing/exposition_encoder.h"

#include <bit>

namespace quorv::textparse::testing {

Msg& Msg::Key(int f, int wire) {
  buf_.EncodeTagAndWireType(f, static_cast<int8_t>(wire));
  return *this;
}

Msg& Msg::Varint(int f, uint64_t v) {
  Key(f, proto::kWireVarint);
  buf_.EncodeVarint(v);
  return *this;
}

Msg& Msg::Zigzag(int f, int64_t v) {
  Key(f, proto::kWireVarint);
  // Zigzag keeps small negatives short: -1 goes out as 1 and 1 as 2, while a plain 64-bit varint
  // would need ten bytes for -1.
  buf_.EncodeZigzag64(static_cast<uint64_t>(v));
  return *this;
}

Msg& Msg::Double(int f, double v) {
  Key(f, proto::kWireFixed64);
  buf_.EncodeFixed64(std::bit_cast<uint64_t>(v));
  return *this;
}

Msg& Msg::Bytes(int f, std::string_view b) {
  Key(f, proto::kWireBytes);
  buf_.EncodeRawBytes(b);
  return *this;
}

Msg& Msg::PackedZigzag(int f, std::initializer_list<int64_t> vs) {
  Key(f, proto::kWireBytes);
  buf_.EncodePackedZigzag64(std::span<const int64_t>(vs.begin(), vs.size()));
  return *this;
}

Msg& Msg::PackedDouble(int f, std::initializer_list<double> vs) {
  Key(f, proto::kWireBytes);
  buf_.EncodePackedDouble(std::span<const double>(vs.begin(), vs.size()));
  return *this;
}

Msg& Msg::Raw(std::string_view b) {
  buf_.Append(b);
  return *this;
}

std::string Delimited(const Msg& m) {
  proto::Buffer b;
  b.EncodeRawBytes(m.str());
  return std::string(b.View());
}

Msg Label(std::string_view name, std::string_view value) {
  return Msg().Bytes(field::kLabelName, name).Bytes(field::kLabelValue, value);
}

Msg Family(std::string_view name, std::string_view help, int type, std::initializer_list<Msg> metrics) {
  Msg m;
  m.Bytes(field::kFamilyName, name);
  // Empty help and type 0 are left out, not written as empty fields; a test that needs them
  // present has to add them itself.
  if (!help.empty()) m.Bytes(field::kFamilyHelp, help);
  if (type != 0) m.Varint(field::kFamilyType, static_cast<uint64_t>(type));
  for (const Msg& metric : metrics) m.Sub(field::kFamilyMetric, metric);
  return m;
}

Msg Span(int32_t offset, uint32_t length) {
  return Msg().Zigzag(field::kSpanOffset, offset).Varint(field::kSpanLength, length);
}

Msg ClassicBucket(uint64_t cumulative, double upper_bound) {
  return Msg().Varint(field::kBucketCount, cumulative).Double(field::kBucketUpperBound, upper_bound);
}

Msg Quantile(double q, double v) { return Msg().Double(field::kQuantileQuantile, q).Double(field::kQuantileValue, v); }

}  // namespace quorv::textparse::testing
