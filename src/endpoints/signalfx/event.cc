/*
 * Turns event messages into protobuf wire bytes and back, with small helpers for the steps the
 * message types share. Encoding measures first and writes second: Size gives the exact length,
 * Marshal allocates it, and MarshalTo writes without a bounds check. Decoding loops over tags,
 * checks the wire type of known fields, skips unknown ones and passes the first error up through
 * the enclosing messages. Values already held are overwritten or merged into and lists are
 * appended to, so an object needs a Reset before it decodes unrelated input.
 */
#include "endpoints/signalfx/event.h"

#include <cstring>

#include "endpoints/signalfx/proto_wire.h"

namespace quorv::endpoints::signalfx {
namespace {

using wire::DelimitedSize;
using wire::PutBytes;
using wire::PutDouble;
using wire::PutVarint;
using wire::Reader;
using wire::VarintSize;
using wire::WrongWireType;

// The tag is written as one raw byte, which is enough for field numbers up to 15; a higher one
// would need a multi-byte tag.
uint8_t* PutVarintField(uint8_t* out, uint8_t tag, uint64_t v) {
  *out++ = tag;
  return PutVarint(out, v);
}

// Writes the tag, the length and then the body. The length comes from m.Size() before the body
// exists, so a MarshalTo that wrote a different number of bytes would make a reader lose its
// place. Size runs again at each nesting level, as no length is cached.
template <class M>
uint8_t* PutMessage(uint8_t* out, uint8_t tag, const M& m) {
  *out++ = tag;
  out = PutVarint(out, m.Size());
  return out + m.MarshalTo(out);
}

// The value of a varint or length-delimited field; a field of another wire type fails with its name.
Result<uint64_t> ReadVarint(Reader& r, int type, std::string_view name) {
  if (type != 0) return Fail(WrongWireType(type, name));
  return r.Varint();
}

Result<std::span<const uint8_t>> ReadBytes(Reader& r, int type, std::string_view name) {
  if (type != 2) return Fail(WrongWireType(type, name));
  return r.Bytes();
}

// Accepts the Result of ReadBytes directly, so a read and its copy fit in one call. On an error
// out keeps its old content.
Result<void> Assign(Result<std::span<const uint8_t>> b, std::string& out) {
  if (!b) return Fail(b.error());
  out.assign(reinterpret_cast<const char*>(b->data()), b->size());
  return {};
}

}  // namespace

// The enum values are sparse: 100000 gives "ALERT", while 1 has no name and gives "1".
std::string EventCategoryName(int32_t c) {
  switch (c) {
    case UNSET: return "UNSET";
    case USER_DEFINED: return "USER_DEFINED";
    case ALERT: return "ALERT";
    case AUDIT: return "AUDIT";
    case JOB: return "JOB";
    case COLLECTD: return "COLLECTD";
    case SERVICE_DISCOVERY: return "SERVICE_DISCOVERY";
    case EXCEPTION: return "EXCEPTION";
    case AGENT: return "AGENT";
    default: return std::to_string(c);
  }
}

size_t PointValue::Size() const {
  return 1 + VarintSize(static_cast<uint64_t>(timestamp)) + DelimitedSize(value.Size());
}

size_t PointValue::MarshalTo(uint8_t* out) const {
  uint8_t* p = PutVarintField(out, 0x18, static_cast<uint64_t>(timestamp));
  p = PutMessage(p, 0x22, value);
  return static_cast<size_t>(p - out);
}

Result<void> PointValue::Unmarshal(std::span<const uint8_t> in) {
  Reader r(in);
  while (!r.Done()) {
    auto tag = r.Tag("PointValue");
    if (!tag) return Fail(tag.error());
    auto [field, type] = *tag;
    if (field == 3) {
      auto v = ReadVarint(r, type, "Timestamp");
      if (!v) return Fail(v.error());
      timestamp = static_cast<int64_t>(*v);
    } else if (field == 4) {
      auto b = ReadBytes(r, type, "Value");
      if (!b) return Fail(b.error());
      // A repeated value field decodes into the same Datum, so fields missing from the later one
      // keep their earlier values.
      if (auto u = value.Unmarshal(*b); !u) return u;
    } else if (auto s = r.Skip(type); !s) {
      return s;
    }
  }
  return {};
}

// The 9 is the double's tag and 8 bytes, the 1 is the integer's tag, and the 2 is the bool's tag
// and its single byte. All four fields are counted whatever they hold, just as MarshalTo writes
// them.
size_t PropertyValue::Size() const {
  return DelimitedSize(str_value.size()) + 9 + 1 + VarintSize(static_cast<uint64_t>(int_value)) + 2;
}

size_t PropertyValue::MarshalTo(uint8_t* out) const {
  uint8_t* p = PutBytes(out, 0x0A, str_value);
  p = PutDouble(p, 0x11, double_value);
  p = PutVarintField(p, 0x18, static_cast<uint64_t>(int_value));
  p = PutVarintField(p, 0x20, bool_value ? 1 : 0);
  return static_cast<size_t>(p - out);
}

Result<void> PropertyValue::Unmarshal(std::span<const uint8_t> in) {
  Reader r(in);
  while (!r.Done()) {
    auto tag = r.Tag("PropertyValue");
    if (!tag) return Fail(tag.error());
    auto [field, type] = *tag;
    switch (field) {
      case 1:
        // A wrong wire type or a short read arrives here as a failed Result, which Assign passes
        // on without touching str_value.
        if (auto a = Assign(ReadBytes(r, type, "StrValue"), str_value); !a) return a;
        break;
      case 2: {
        if (type != 1) return Fail(WrongWireType(type, "DoubleValue"));
        auto d = r.Double();
        if (!d) return Fail(d.error());
        double_value = *d;
        break;
      }
      case 3: {
        auto v = ReadVarint(r, type, "IntValue");
        if (!v) return Fail(v.error());
        int_value = static_cast<int64_t>(*v);
        break;
      }
      case 4: {
        auto v = ReadVarint(r, type, "BoolValue");
        if (!v) return Fail(v.error());
        // Any nonzero varint counts as true, so a 2 on the wire is written back as 1.
        bool_value = *v != 0;
        break;
      }
      default:
        if (auto s = r.Skip(type); !s) return s;
    }
  }
  return {};
}

// The key is counted even when empty, but a null value adds nothing. A value that exists with all
// its fields at zero is still written, so absent and empty stay distinct.
size_t Property::Size() const { return DelimitedSize(key.size()) + (value ? DelimitedSize(value->Size()) : 0); }

size_t Property::MarshalTo(uint8_t* out) const {
  uint8_t* p = PutBytes(out, 0x0A, key);
  if (value) p = PutMessage(p, 0x12, *value);
  return static_cast<size_t>(p - out);
}

Result<void> Property::Unmarshal(std::span<const uint8_t> in) {
  Reader r(in);
  while (!r.Done()) {
    auto tag = r.Tag("Property");
    if (!tag) return Fail(tag.error());
    auto [field, type] = *tag;
    if (field == 1) {
      if (auto a = Assign(ReadBytes(r, type, "Key"), key); !a) return a;
    } else if (field == 2) {
      auto b = ReadBytes(r, type, "Value");
      if (!b) return Fail(b.error());
      // The first occurrence makes the value; later ones decode into it.
      if (!value) value = std::make_unique<PropertyValue>();
      if (auto u = value->Unmarshal(*b); !u) return u;
    } else if (auto s = r.Skip(type); !s) {
      return s;
    }
  }
  return {};
}

// The list pointers are dereferenced unchecked here and in MarshalTo, so they must not be null.
size_t Event::Size() const {
  size_t n = DelimitedSize(event_type.size());
  for (const auto& d : dimensions) n += DelimitedSize(d->Size());
  for (const auto& p : properties) n += DelimitedSize(p->Size());
  // Widened with its sign, so a negative category takes ten varint bytes. MarshalTo repeats the
  // same casts to keep the length right.
  n += 1 + VarintSize(static_cast<uint64_t>(static_cast<int64_t>(category)));
  n += 1 + VarintSize(static_cast<uint64_t>(timestamp));
  return n;
}

size_t Event::MarshalTo(uint8_t* out) const {
  uint8_t* p = PutBytes(out, 0x0A, event_type);
  // Dimensions go out before properties, each list in its own order; if the two were interleaved
  // in decoded input, that order is not kept.
  for (const auto& d : dimensions) p = PutMessage(p, 0x12, *d);
  for (const auto& prop : properties) p = PutMessage(p, 0x1A, *prop);
  p = PutVarintField(p, 0x20, static_cast<uint64_t>(static_cast<int64_t>(category)));
  p = PutVarintField(p, 0x28, static_cast<uint64_t>(timestamp));
  return static_cast<size_t>(p - out);
}

Result<void> Event::Unmarshal(std::span<const uint8_t> in) {
  Reader r(in);
  // Tracks whether this input carried the field, not whether event_type holds text: an empty
  // eventType on the wire passes, while a name left from an earlier decode does not count.
  bool has_event_type = false;
  while (!r.Done()) {
    auto tag = r.Tag("Event");
    if (!tag) return Fail(tag.error());
    auto [field, type] = *tag;
    switch (field) {
      case 1:
        if (auto a = Assign(ReadBytes(r, type, "EventType"), event_type); !a) return a;
        has_event_type = true;
        break;
      case 2: {
        auto b = ReadBytes(r, type, "Dimensions");
        if (!b) return Fail(b.error());
        // The new element is in the list before its payload is decoded, so it stays there, partly
        // filled, if that fails.
        if (auto u = dimensions.emplace_back(std::make_unique<Dimension>())->Unmarshal(*b); !u) return u;
        break;
      }
      case 3: {
        auto b = ReadBytes(r, type, "Properties");
        if (!b) return Fail(b.error());
        if (auto u = properties.emplace_back(std::make_unique<Property>())->Unmarshal(*b); !u) return u;
        break;
      }
      case 4: {
        auto v = ReadVarint(r, type, "Category");
        if (!v) return Fail(v.error());
        // The low 32 bits carry the whole value, so a sign-extended negative category comes back
        // as it was.
        category = static_cast<int32_t>(static_cast<uint32_t>(*v));
        break;
      }
      case 5: {
        auto v = ReadVarint(r, type, "Timestamp");
        if (!v) return Fail(v.error());
        timestamp = static_cast<int64_t>(*v);
        break;
      }
      default:
        if (auto s = r.Skip(type); !s) return s;
    }
  }
  // Checked after the loop because fields may come in any order. A malformed field is therefore
  // reported first, and an empty payload, which skips the loop, fails here.
  if (!has_event_type) return Fail(errors::New("proto: required field \"eventType\" not set"));
  return {};
}

size_t EventUploadMessage::Size() const {
  size_t n = 0;
  for (const auto& e : events) n += DelimitedSize(e->Size());
  return n;
}

size_t EventUploadMessage::MarshalTo(uint8_t* out) const {
  uint8_t* p = out;
  for (const auto& e : events) p = PutMessage(p, 0x0A, *e);
  return static_cast<size_t>(p - out);
}

std::vector<uint8_t> EventUploadMessage::Marshal() const {
  // Sized exactly up front, since MarshalTo writes through a raw pointer and cannot grow the
  // vector.
  std::vector<uint8_t> out(Size());
  MarshalTo(out.data());
  return out;
}

Result<void> EventUploadMessage::Unmarshal(std::span<const uint8_t> in) {
  Reader r(in);
  while (!r.Done()) {
    auto tag = r.Tag("EventUploadMessage");
    if (!tag) return Fail(tag.error());
    auto [field, type] = *tag;
    if (field == 1) {
      auto b = ReadBytes(r, type, "Events");
      if (!b) return Fail(b.error());
      // Each occurrence allocates a fresh Event, with no reuse of old ones. An event that fails,
      // for example for lack of an eventType, ends the whole decode; the events before it stay in
      // the list, and so does the failed one.
      if (auto u = events.emplace_back(std::make_unique<Event>())->Unmarshal(*b); !u) return u;
    } else if (auto s = r.Skip(type); !s) {
      return s;
    }
  }
  return {};
}

}  // namespace quorv::endpoints::signalfx
