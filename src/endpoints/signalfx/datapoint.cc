/*
 * Turns metric datapoints into protobuf wire bytes and back. Encoding takes two passes: Size adds
 * up the encoded length, Marshal allocates that many bytes, and MarshalTo fills them without a
 * bounds check, so the two must agree field by field. Decoding reads tag by tag through a Reader,
 * hands nested payloads to the inner type's Unmarshal, skips unknown fields and returns the first
 * error. Nothing is cleared before a decode, so a message that should start empty goes through
 * Reset or ResetForReuse first.
 */
#include "endpoints/signalfx/datapoint.h"

#include <cstring>

#include "endpoints/signalfx/proto_wire.h"

namespace quorv::endpoints::signalfx {
namespace {

using wire::PutBytes;
using wire::PutVarint;
using wire::Reader;
using wire::VarintSize;
using wire::WrongWireType;

}  // namespace

std::string MetricTypeName(int32_t t) {
  switch (t) {
    case GAUGE: return "GAUGE";
    case COUNTER: return "COUNTER";
    case ENUM: return "ENUM";
    case CUMULATIVE_COUNTER: return "CUMULATIVE_COUNTER";
    default: return std::to_string(t);
  }
}

// Ten fixed bytes: the double's tag and its 8 bytes, plus the integer's tag. Both fields count
// even at zero, so an empty Datum takes 11 bytes; a negative int_value becomes a ten-byte varint,
// which makes 20.
size_t Datum::Size() const { return 10 + VarintSize(static_cast<uint64_t>(int_value)); }

size_t Datum::MarshalTo(uint8_t* out) const {
  uint8_t* p = out;
  // A tag is the field number shifted left by 3 with the wire type in the low bits: 0x11 is field
  // 2 as 8 fixed bytes (2 << 3 | 1), 0x18 is field 3 as a varint.
  p = wire::PutDouble(p, 0x11, double_value);
  *p++ = 0x18;
  p = PutVarint(p, static_cast<uint64_t>(int_value));
  return static_cast<size_t>(p - out);
}

Result<void> Datum::Unmarshal(std::span<const uint8_t> in) {
  Reader r(in);
  while (!r.Done()) {
    auto tag = r.Tag("Datum");
    if (!tag) return Fail(tag.error());
    auto [field, type] = *tag;
    if (field == 2) {
      if (type != 1) return Fail(WrongWireType(type, "DoubleValue"));
      auto d = r.Double();
      if (!d) return Fail(d.error());
      double_value = *d;
    } else if (field == 3) {
      if (type != 0) return Fail(WrongWireType(type, "IntValue"));
      auto v = r.Varint();
      if (!v) return Fail(v.error());
      int_value = static_cast<int64_t>(*v);
    } else if (auto s = r.Skip(type); !s) {
      return s;
    }
  }
  return {};
}

// An unset field adds nothing, while a set but empty one still costs two bytes, its tag and a zero
// length.
size_t Dimension::Size() const {
  size_t n = 0;
  if (key.set) n += 1 + VarintSize(key.data.size()) + key.data.size();
  if (value.set) n += 1 + VarintSize(value.data.size()) + value.data.size();
  return n;
}

size_t Dimension::MarshalTo(uint8_t* out) const {
  uint8_t* p = out;
  if (key.set) p = PutBytes(p, 0x0A, key.data);
  if (value.set) p = PutBytes(p, 0x12, value.data);
  return static_cast<size_t>(p - out);
}

Result<void> Dimension::Unmarshal(std::span<const uint8_t> in) {
  Reader r(in);
  while (!r.Done()) {
    auto tag = r.Tag("Dimension");
    if (!tag) return Fail(tag.error());
    auto [field, type] = *tag;
    if (field == 1 || field == 2) {
      if (type != 2) return Fail(WrongWireType(type, field == 1 ? "Key" : "Value"));
      auto b = r.Bytes();
      if (!b) return Fail(b.error());
      (field == 1 ? key : value).Assign(*b);
    } else if (auto s = r.Skip(type); !s) {
      return s;
    }
  }
  return {};
}

size_t DataPoint::Size() const {
  size_t n = 0;
  if (metric.set) n += 1 + VarintSize(metric.data.size()) + metric.data.size();
  n += 1 + VarintSize(static_cast<uint64_t>(timestamp));
  n += 1 + VarintSize(value.Size()) + value.Size();
  // Widened to 64 bits with its sign, as protobuf encodes enums, so -2 takes ten bytes. MarshalTo
  // must use the same casts or the lengths would differ.
  n += 1 + VarintSize(static_cast<uint64_t>(static_cast<int64_t>(metric_type)));
  for (const Dimension& d : dimensions) n += 1 + VarintSize(d.Size()) + d.Size();
  return n;
}

size_t DataPoint::MarshalTo(uint8_t* out) const {
  uint8_t* p = out;
  if (metric.set) p = PutBytes(p, 0x12, metric.data);
  *p++ = 0x18;
  p = PutVarint(p, static_cast<uint64_t>(timestamp));
  *p++ = 0x22;
  p = PutVarint(p, value.Size());
  p += value.MarshalTo(p);
  *p++ = 0x28;
  p = PutVarint(p, static_cast<uint64_t>(static_cast<int64_t>(metric_type)));
  for (const Dimension& d : dimensions) {
    *p++ = 0x32;
    p = PutVarint(p, d.Size());
    p += d.MarshalTo(p);
  }
  return static_cast<size_t>(p - out);
}

Result<void> DataPoint::Unmarshal(std::span<const uint8_t> in) {
  Reader r(in);
  while (!r.Done()) {
    auto tag = r.Tag("DataPoint");
    if (!tag) return Fail(tag.error());
    auto [field, type] = *tag;
    switch (field) {
      case 2: {
        if (type != 2) return Fail(WrongWireType(type, "Metric"));
        auto b = r.Bytes();
        if (!b) return Fail(b.error());
        metric.Assign(*b);
        break;
      }
      case 3: {
        if (type != 0) return Fail(WrongWireType(type, "Timestamp"));
        auto v = r.Varint();
        if (!v) return Fail(v.error());
        timestamp = static_cast<int64_t>(*v);
        break;
      }
      case 4: {
        if (type != 2) return Fail(WrongWireType(type, "Value"));
        auto b = r.Bytes();
        if (!b) return Fail(b.error());
        if (auto u = value.Unmarshal(*b); !u) return u;
        break;
      }
      case 5: {
        if (type != 0) return Fail(WrongWireType(type, "MetricType"));
        auto v = r.Varint();
        if (!v) return Fail(v.error());
        // Keeping the low 32 bits undoes the sign extension: 2^64 - 2 becomes 0xFFFFFFFE and then
        // -2.
        metric_type = static_cast<int32_t>(static_cast<uint32_t>(*v));
        break;
      }
      case 6: {
        if (type != 2) return Fail(WrongWireType(type, "Dimensions"));
        auto b = r.Bytes();
        if (!b) return Fail(b.error());
        // The element joins the list before it is decoded, so a failed decode leaves it there half
        // filled. Append may hand back an old element, which ResetForReuse must have blanked.
        if (auto u = dimensions.Append().Unmarshal(*b); !u) return u;
        break;
      }
      default:
        if (auto s = r.Skip(type); !s) return s;
    }
  }
  return {};
}

void DataPoint::Reset() {
  metric = BytesField();
  timestamp = 0;
  value.Reset();
  metric_type = GAUGE;
  dimensions.Clear();
}

size_t DataPointUploadMessage::Size() const {
  size_t n = 0;
  for (const DataPoint& d : datapoints) n += 1 + VarintSize(d.Size()) + d.Size();
  return n;
}

size_t DataPointUploadMessage::MarshalTo(uint8_t* out) const {
  uint8_t* p = out;
  for (const DataPoint& d : datapoints) {
    *p++ = 0x0A;
    p = PutVarint(p, d.Size());
    p += d.MarshalTo(p);
  }
  return static_cast<size_t>(p - out);
}

std::vector<uint8_t> DataPointUploadMessage::Marshal() const {
  std::vector<uint8_t> out(Size());
  MarshalTo(out.data());
  return out;
}

Result<void> DataPointUploadMessage::Unmarshal(std::span<const uint8_t> in) {
  Reader r(in);
  while (!r.Done()) {
    auto tag = r.Tag("DataPointUploadMessage");
    if (!tag) return Fail(tag.error());
    auto [field, type] = *tag;
    if (field == 1) {
      if (type != 2) return Fail(WrongWireType(type, "Datapoints"));
      auto b = r.Bytes();
      if (!b) return Fail(b.error());
      if (auto u = datapoints.Append().Unmarshal(*b); !u) return u;
    } else if (auto s = r.Skip(type); !s) {
      return s;
    }
  }
  return {};
}

// Blanks the elements in place, then sets the list lengths to 0. The loops run up to the current
// lengths, so each Truncate has to follow its loop; truncating first would leave old bytes for a
// later Append to hand back, such as a stale key in a dimension sent without one.
void DataPointUploadMessage::ResetForReuse() {
  for (DataPoint& d : datapoints) {
    for (Dimension& dim : d.dimensions) {
      dim.key.data.clear();
      dim.key.set = false;
      dim.value.data.clear();
      dim.value.set = false;
    }
    d.metric.data.clear();
    d.metric.set = false;
    d.timestamp = 0;
    d.value.Reset();
    d.metric_type = GAUGE;
    d.dimensions.Truncate();
  }
  datapoints.Truncate();
}

}  // namespace quorv::endpoints::signalfx
