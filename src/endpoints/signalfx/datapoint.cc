#include "endpoints/signalfx/datapoint.h"

#include <cstring>
#include <limits>
#include <string_view>

namespace quorv::endpoints::signalfx {
namespace {

// The decoder's faults, in the protobuf runtime's words.
Error ErrIntOverflow() { return errors::New("proto: integer overflow"); }
Error ErrUnexpectedEOF() { return errors::New("unexpected EOF"); }
Error ErrInvalidLength() { return errors::New("proto: negative length found during unmarshaling"); }

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  bool Done() const { return pos_ >= in_.size(); }

  Result<uint64_t> Varint() {
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (shift >= 64) return Fail(ErrIntOverflow());
      if (pos_ >= in_.size()) return Fail(ErrUnexpectedEOF());
      uint8_t b = in_[pos_++];
      v |= uint64_t(b & 0x7F) << shift;
      if (b < 0x80) return v;
    }
  }

  Result<std::span<const uint8_t>> Bytes() {
    auto n = Varint();
    if (!n) return Fail(n.error());
    auto len = static_cast<int64_t>(*n);
    if (len < 0) return Fail(ErrInvalidLength());
    // A length that would carry the position past the largest offset is as invalid as a negative one.
    if (len > std::numeric_limits<int64_t>::max() - static_cast<int64_t>(pos_)) return Fail(ErrInvalidLength());
    auto end = static_cast<int64_t>(pos_) + len;
    if (end > static_cast<int64_t>(in_.size())) return Fail(ErrUnexpectedEOF());
    auto out = in_.subspan(pos_, static_cast<size_t>(len));
    pos_ = static_cast<size_t>(end);
    return out;
  }

  Result<double> Double() {
    if (in_.size() - pos_ < 8) return Fail(ErrUnexpectedEOF());
    uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | in_[pos_ + i];
    pos_ += 8;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }

  // Reads a tag; refuses end-group tags and field numbers of 0 or less in message's name.
  Result<std::pair<int32_t, int>> Tag(std::string_view message) {
    auto wire = Varint();
    if (!wire) return Fail(wire.error());
    auto field = static_cast<int32_t>(*wire >> 3);
    int type = static_cast<int>(*wire & 7);
    if (type == 4) return Fail(errors::Errorf("proto: {}: wiretype end group for non-group", message));
    if (field <= 0) return Fail(errors::Errorf("proto: {}: illegal tag {} (wire type {})", message, field, type));
    return std::pair{field, type};
  }

  // Skips the value of a field the schema does not define.
  Result<void> Skip(int type) {
    int depth = 0;
    while (true) {
      switch (type) {
        case 0:
          if (auto v = Varint(); !v) return Fail(v.error());
          break;
        case 1:
          if (in_.size() - pos_ < 8) return Fail(ErrUnexpectedEOF());
          pos_ += 8;
          break;
        case 2:
          if (auto b = Bytes(); !b) return Fail(b.error());
          break;
        case 3: ++depth; break;
        case 4:
          if (depth == 0) return Fail(errors::New("proto: unexpected end of group"));
          --depth;
          break;
        case 5:
          if (in_.size() - pos_ < 4) return Fail(ErrUnexpectedEOF());
          pos_ += 4;
          break;
        default: return Fail(errors::Errorf("proto: illegal wireType {}", type));
      }
      if (depth == 0) return {};
      auto wire = Varint();
      if (!wire) return Fail(wire.error());
      type = static_cast<int>(*wire & 7);
    }
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

Error WrongWireType(int type, std::string_view field) {
  return errors::Errorf("proto: wrong wireType = {} for field {}", type, field);
}

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

uint8_t* PutVarint(uint8_t* out, uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<uint8_t>(v);
  return out;
}

uint8_t* PutBytes(uint8_t* out, uint8_t tag, std::string_view b) {
  *out++ = tag;
  out = PutVarint(out, b.size());
  std::memcpy(out, b.data(), b.size());
  return out + b.size();
}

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

size_t Datum::Size() const { return 10 + VarintSize(static_cast<uint64_t>(int_value)); }

size_t Datum::MarshalTo(uint8_t* out) const {
  uint8_t* p = out;
  *p++ = 0x11;
  uint64_t bits;
  std::memcpy(&bits, &double_value, sizeof bits);
  for (int i = 0; i < 8; ++i) *p++ = static_cast<uint8_t>(bits >> (8 * i));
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
        metric_type = static_cast<int32_t>(static_cast<uint32_t>(*v));
        break;
      }
      case 6: {
        if (type != 2) return Fail(WrongWireType(type, "Dimensions"));
        auto b = r.Bytes();
        if (!b) return Fail(b.error());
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
