/*
 * Encodes and decodes the trace messages in protobuf wire format. Encoding pairs a Size with a
 * MarshalTo in the nested messages: a parent writes the length of a child before its content, so
 * both must cover the same fields under the same conditions. Decoding runs a Decoder over a byte
 * span and switches on the field number, skipping unknown fields and adding to what the struct
 * already holds. Attribute values recurse between DecodeAnyValue and DecodeKeyValue, which carry
 * the depth that limits nesting.
 */
#include "wire/otlp/trace.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "wire/decoder.h"
#include "wire/encoder.h"
#include "wire/file_errors.h"

namespace quorv::wire::otlp {
namespace {

// Looked up on the first call and kept. A local static is initialised once even if several threads
// decode for the first time together.
const FileErrors& Errs() {
  static const FileErrors& errs = ErrorsOfFile(kTraceFile);
  return errs;
}

// Empty text is not written, as proto3 treats it the same as an absent field. The size and put
// helpers below come in pairs that must skip on the same condition, or a length prefix would
// disagree with the bytes after it.
size_t TextSize(int32_t field, std::string_view s) { return s.empty() ? 0 : BytesFieldSize(field, s.size()); }
void PutText(proto::Buffer& out, int32_t field, std::string_view s) {
  if (!s.empty()) PutBytesField(out, field, s);
}
// A value of 300 needs two varint bytes, so with a one-byte key the field takes three.
size_t UintSize(int32_t field, uint64_t v) { return v != 0 ? VarintFieldSize(field, v) : 0; }
void PutUint(proto::Buffer& out, int32_t field, uint64_t v) {
  if (v != 0) PutVarintField(out, field, v);
}
size_t Fixed64Size(int32_t field, uint64_t v) { return v != 0 ? Fixed64FieldSize(field) : 0; }
void PutFixed64(proto::Buffer& out, int32_t field, uint64_t v) {
  if (v != 0) PutFixed64Field(out, field, v);
}
// The key length depends on the field number. For Link's field 6 the key is 6 << 3 | 5 = 53, one
// byte, so the field takes 5 bytes; for Span's field 16 it is 133, two bytes, so it takes 6.
size_t Fixed32Size(int32_t field, uint32_t v) { return v != 0 ? KeyLen(field) + 4 : 0; }
void PutFixed32(proto::Buffer& out, int32_t field, uint32_t v) {
  if (v == 0) return;
  PutKey(out, field, kWireFixed32);
  out.EncodeFixed32(v);
}
// An all-zero id counts as not set. A set 16-byte id in field 1 takes 18 bytes: key, length and
// content.
template <size_t N>
size_t IdSize(int32_t field, const std::array<uint8_t, N>& id) {
  return IsZero(id) ? 0 : BytesFieldSize(field, N);
}
// Has to skip exactly the ids that IdSize counts as 0.
template <size_t N>
void PutId(proto::Buffer& out, int32_t field, const std::array<uint8_t, N>& id) {
  if (IsZero(id)) return;
  PutKey(out, field, kWireBytes);
  out.EncodeRawBytes(std::span<const uint8_t>(id));
}
// A nested message that is written only when it is not empty.
template <class M>
size_t OptionalSize(int32_t field, const M& m) {
  // A message whose fields are at their defaults has size 0 and disappears, so the reader sees its
  // own default instead. That loses nothing for fields where absent and empty mean the same.
  const size_t n = m.Size();
  return n ? BytesFieldSize(field, n) : 0;
}
template <class M>
void PutOptional(proto::Buffer& out, int32_t field, const M& m) {
  // The length goes out ahead of the content, so it is computed in full before MarshalTo runs.
  const size_t n = m.Size();
  if (n == 0) return;
  PutKey(out, field, kWireBytes);
  out.EncodeVarint(n);
  m.MarshalTo(out);
}

// Identifiers: zero bytes leave the id all zeros; any length but the exact one is refused.
template <size_t N>
Error FieldId(Decoder& d, int wire_type, std::string_view member, std::array<uint8_t, N>& id) {
  // The wire type is tested before any bytes are taken, since the payload of another type has a
  // different layout.
  if (wire_type != kWireBytes) return d.WrongWireType(member, wire_type);
  std::span<const uint8_t> b;
  if (Error e = d.Bytes(b)) return e;
  if (b.empty()) {
    id = {};
    return {};
  }
  // The length must be known to equal N before the memcpy, which copies N bytes whatever the
  // payload holds.
  if (b.size() != N) return errors::Errorf("invalid length {} for {}: want {} bytes", b.size(), member, N);
  std::memcpy(id.data(), b.data(), N);
  return {};
}

// Reads the varint in full and keeps the low 32 bits, the protobuf rule for 32-bit fields:
// 4294967296 becomes 0. The JSON decoder refuses the same number as out of range.
Error FieldUint32(Decoder& d, int wire_type, std::string_view member, uint32_t& v) {
  uint64_t x = 0;
  if (Error e = d.FieldVarint(wire_type, member, x)) return e;
  v = static_cast<uint32_t>(x);
  return {};
}

// The flags fields are fixed32 on the wire, so a varint here is a wrong wire type, not another
// spelling of the number.
Error FieldFixed32(Decoder& d, int wire_type, std::string_view member, uint32_t& v) {
  if (wire_type != kWireFixed32) return d.WrongWireType(member, wire_type);
  return d.Fixed32(v);
}

// Gives the same text as the JSON decoder, so a value nested too deeply reads alike in both
// formats.
Error DepthError() { return errors::Errorf("attribute values nest deeper than {} levels", kMaxValueDepth); }

Error DecodeKeyValue(std::span<const uint8_t> data, int depth, KeyValue& kv);

// Adds the fields in data to v and does not clear it first, which is what lets a repeated field of
// the same kind merge. A depth of 0 is the outermost value, and values inside an array or a
// key-value list get one more.
Error DecodeAnyValue(std::span<const uint8_t> data, int depth, AnyValue& v) {
  // Tested before anything is read, so input nested beyond the limit ends in an error instead of
  // using more stack.
  if (depth > kMaxValueDepth) return DepthError();
  Decoder d(data, Errs(), "AnyValue");
  // A member of the oneof replaces whatever another member set; the same message member merges.
  auto become = [&v](AnyValue::Kind k) {
    // Returning early keeps the content on a repeat: two array fields with one element each give
    // an array of two. An int followed by a string takes the lines below, which drop the int.
    if (v.kind == k) return;
    v = AnyValue{};
    v.kind = k;
  };
  return d.Fields([&](int32_t field, int wt) -> Error {
    switch (field) {
      case 1: become(AnyValue::Kind::kString); return d.FieldBytes(wt, "StringValue", v.string_value);
      case 2: {
        become(AnyValue::Kind::kBool);
        return d.FieldBool(wt, "BoolValue", v.bool_value);
      }
      case 3: become(AnyValue::Kind::kInt); return d.FieldInt64(wt, "IntValue", v.int_value);
      case 4: become(AnyValue::Kind::kDouble); return d.FieldDouble(wt, "DoubleValue", v.double_value);
      case 5: {
        if (wt != kWireBytes) return d.WrongWireType("ArrayValue", wt);
        std::span<const uint8_t> payload;
        if (Error e = d.Bytes(payload)) return e;
        // Called once the payload has been read and before the elements are appended, because a
        // change of kind empties the lists.
        become(AnyValue::Kind::kArray);
        Decoder a(payload, Errs(), "ArrayValue");
        return a.Fields([&](int32_t f, int w) -> Error {
          // The nested decoder has a position of its own, so unknown fields in the array are
          // skipped on a and not on d.
          if (f != 1) return a.SkipField();
          if (w != kWireBytes) return a.WrongWireType("Values", w);
          std::span<const uint8_t> elem;
          if (Error e = a.Bytes(elem)) return e;
          // The new element lives in v.array_value, and the recursion writes inside that element
          // alone, so the reference is not moved by a growing vector.
          return DecodeAnyValue(elem, depth + 1, v.array_value.emplace_back());
        });
      }
      case 6: {
        if (wt != kWireBytes) return d.WrongWireType("KvlistValue", wt);
        std::span<const uint8_t> payload;
        if (Error e = d.Bytes(payload)) return e;
        // As with arrays, a second list field adds its pairs to those of the first; pairs with
        // equal keys are not combined.
        become(AnyValue::Kind::kKvlist);
        Decoder l(payload, Errs(), "KeyValueList");
        return l.Fields([&](int32_t f, int w) -> Error {
          if (f != 1) return l.SkipField();
          if (w != kWireBytes) return l.WrongWireType("Values", w);
          std::span<const uint8_t> elem;
          if (Error e = l.Bytes(elem)) return e;
          return DecodeKeyValue(elem, depth + 1, v.kvlist_value.emplace_back());
        });
      }
      // Text and bytes share string_value, so moving from one to the other must go through become,
      // which clears the old content.
      case 7: become(AnyValue::Kind::kBytes); return d.FieldBytes(wt, "BytesValue", v.string_value);
      default:
        // Field 8 (a string table index) belongs to profiles; a trace value without another member is empty.
        return d.SkipField();
    }
  });
}

// A repeated key field overwrites the key, while a repeated value field is decoded into the same
// kv.value and follows the merge rules of DecodeAnyValue.
Error DecodeKeyValue(std::span<const uint8_t> data, int depth, KeyValue& kv) {
  Decoder d(data, Errs(), "KeyValue");
  return d.Fields([&](int32_t field, int wt) -> Error {
    switch (field) {
      case 1: return d.FieldBytes(wt, "Key", kv.key);
      case 2: {
        if (wt != kWireBytes) return d.WrongWireType("Value", wt);
        std::span<const uint8_t> payload;
        if (Error e = d.Bytes(payload)) return e;
        // The depth stays the same: the list that holds the pair has already added its level.
        return DecodeAnyValue(payload, depth, kv.value);
      }
      default: return d.SkipField();
    }
  });
}

Error FieldAttributes(Decoder& d, int wt, Attributes& attrs) { return d.FieldAppend(wt, "Attributes", attrs); }

}  // namespace

// The factories set kind together with the member that belongs to it. Setting a member alone would
// have no effect, as the comparison, Size and MarshalTo look at kind first.
AnyValue AnyValue::String(std::string s) {
  AnyValue v;
  v.kind = Kind::kString;
  v.string_value = std::move(s);
  return v;
}
AnyValue AnyValue::Bool(bool b) {
  AnyValue v;
  v.kind = Kind::kBool;
  v.bool_value = b;
  return v;
}
AnyValue AnyValue::Int(int64_t i) {
  AnyValue v;
  v.kind = Kind::kInt;
  v.int_value = i;
  return v;
}
AnyValue AnyValue::Double(double d) {
  AnyValue v;
  v.kind = Kind::kDouble;
  v.double_value = d;
  return v;
}
// Stored in the same member as text; the encoder picks field 7 or field 1 by kind.
AnyValue AnyValue::Bytes(std::string b) {
  AnyValue v;
  v.kind = Kind::kBytes;
  v.string_value = std::move(b);
  return v;
}
AnyValue AnyValue::Array(std::vector<AnyValue> values) {
  AnyValue v;
  v.kind = Kind::kArray;
  v.array_value = std::move(values);
  return v;
}
AnyValue AnyValue::Kvlist(std::vector<KeyValue> values) {
  AnyValue v;
  v.kind = Kind::kKvlist;
  v.kvlist_value = std::move(values);
  return v;
}

// Comparing kinds first keeps the text "a" apart from the byte "a", although both sit in
// string_value. Members that do not belong to the kind are ignored.
bool AnyValue::operator==(const AnyValue& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::kEmpty: return true;
    case Kind::kString:
    case Kind::kBytes: return string_value == o.string_value;
    case Kind::kBool: return bool_value == o.bool_value;
    case Kind::kInt: return int_value == o.int_value;
    // Compares the bits, so a NaN equals a NaN with the same bits, while 0.0 and -0.0 differ. An
    // ordinary == would give the opposite answer in both cases.
    case Kind::kDouble: return std::bit_cast<uint64_t>(double_value) == std::bit_cast<uint64_t>(o.double_value);
    case Kind::kArray: return array_value == o.array_value;
    case Kind::kKvlist: return kvlist_value == o.kvlist_value;
  }
  // Reached if kind holds a number outside the enumerators.
  return false;
}

// A member of the oneof is written even at its zero value: that is what tells an empty string from no value.
size_t AnyValue::Size() const {
  // A false bool therefore takes 2 bytes, a key and a zero. An empty array also takes 2, a key and
  // a length of 0, while kEmpty takes none.
  switch (kind) {
    case Kind::kEmpty: return 0;
    case Kind::kString: return BytesFieldSize(1, string_value.size());
    case Kind::kBool: return VarintFieldSize(2, bool_value ? 1 : 0);
    // Negative numbers are written as 64-bit two's complement, which fills ten varint bytes: -3
    // takes 11 bytes with the key.
    case Kind::kInt: return VarintFieldSize(3, SignExtend(int_value));
    case Kind::kDouble: return Fixed64FieldSize(4);
    // The elements are field 1 of an inner message, so their total size becomes the payload length
    // of field 5.
    case Kind::kArray: return BytesFieldSize(5, RepeatedSize(1, array_value));
    case Kind::kKvlist: return BytesFieldSize(6, RepeatedSize(1, kvlist_value));
    case Kind::kBytes: return BytesFieldSize(7, string_value.size());
  }
  return 0;
}

void AnyValue::MarshalTo(proto::Buffer& out) const {
  switch (kind) {
    case Kind::kEmpty: return;
    case Kind::kString: PutBytesField(out, 1, string_value); return;
    case Kind::kBool: PutVarintField(out, 2, bool_value ? 1 : 0); return;
    case Kind::kInt: PutVarintField(out, 3, SignExtend(int_value)); return;
    case Kind::kDouble: PutDoubleField(out, 4, double_value); return;
    case Kind::kArray:
      PutKey(out, 5, kWireBytes);
      // This must be the same expression as in Size, since a reader uses it to find the end of the
      // array.
      out.EncodeVarint(RepeatedSize(1, array_value));
      PutRepeated(out, 1, array_value);
      return;
    case Kind::kKvlist:
      PutKey(out, 6, kWireBytes);
      out.EncodeVarint(RepeatedSize(1, kvlist_value));
      PutRepeated(out, 1, kvlist_value);
      return;
    case Kind::kBytes: PutBytesField(out, 7, string_value); return;
  }
}

// Starts a new nesting count at 0. A value that already holds something is merged into and not
// cleared.
Error AnyValue::Unmarshal(std::span<const uint8_t> data) { return DecodeAnyValue(data, 0, *this); }

// The value uses MessageFieldSize and not OptionalSize, and MarshalTo uses the matching
// PutMessageField; changing one side alone would break the length of the pair.
size_t KeyValue::Size() const { return TextSize(1, key) + MessageFieldSize(2, value); }

void KeyValue::MarshalTo(proto::Buffer& out) const {
  PutText(out, 1, key);
  PutMessageField(out, 2, value);
}

Error KeyValue::Unmarshal(std::span<const uint8_t> data) { return DecodeKeyValue(data, 0, *this); }

// A field added here also needs a line in MarshalTo and a case in Unmarshal, under the same
// number.
size_t InstrumentationScope::Size() const {
  return TextSize(1, name) + TextSize(2, version) + RepeatedSize(3, attributes) + UintSize(4, dropped_attributes_count);
}

void InstrumentationScope::MarshalTo(proto::Buffer& out) const {
  PutText(out, 1, name);
  PutText(out, 2, version);
  PutRepeated(out, 3, attributes);
  PutUint(out, 4, dropped_attributes_count);
}

Error InstrumentationScope::Unmarshal(std::span<const uint8_t> data) {
  Decoder d(data, Errs(), "InstrumentationScope");
  // Fields may arrive in any order, since the case is chosen by number. A repeated name replaces
  // the earlier one, while attributes pile up.
  return d.Fields([&](int32_t field, int wt) -> Error {
    switch (field) {
      case 1: return d.FieldBytes(wt, "Name", name);
      case 2: return d.FieldBytes(wt, "Version", version);
      case 3: return FieldAttributes(d, wt, attributes);
      case 4: return FieldUint32(d, wt, "DroppedAttributesCount", dropped_attributes_count);
      default: return d.SkipField();
    }
  });
}

size_t Resource::Size() const { return RepeatedSize(1, attributes) + UintSize(2, dropped_attributes_count); }

void Resource::MarshalTo(proto::Buffer& out) const {
  PutRepeated(out, 1, attributes);
  PutUint(out, 2, dropped_attributes_count);
}

Error Resource::Unmarshal(std::span<const uint8_t> data) {
  Decoder d(data, Errs(), "Resource");
  return d.Fields([&](int32_t field, int wt) -> Error {
    switch (field) {
      case 1: return FieldAttributes(d, wt, attributes);
      case 2: return FieldUint32(d, wt, "DroppedAttributesCount", dropped_attributes_count);
      default: return d.SkipField();
    }
  });
}

// An unset code is 0 and is not written, so a status without a message has size 0 and is left out
// of its span. A code of 2 takes 2 bytes.
size_t Status::Size() const { return TextSize(2, message) + UintSize(3, SignExtend(static_cast<int32_t>(code))); }

void Status::MarshalTo(proto::Buffer& out) const {
  PutText(out, 2, message);
  PutUint(out, 3, SignExtend(static_cast<int32_t>(code)));
}

Error Status::Unmarshal(std::span<const uint8_t> data) {
  Decoder d(data, Errs(), "Status");
  return d.Fields([&](int32_t field, int wt) -> Error {
    switch (field) {
      case 2: return d.FieldBytes(wt, "Message", message);
      case 3: return d.FieldEnum(wt, "Code", code);
      default: return d.SkipField();  // 1 held the retired numeric code
    }
  });
}

size_t Event::Size() const {
  // The time is a fixed-width field: 8 bytes and a one-byte key make 9, however large the number
  // is.
  return Fixed64Size(1, time_unix_nano) + TextSize(2, name) + RepeatedSize(3, attributes) +
         UintSize(4, dropped_attributes_count);
}

void Event::MarshalTo(proto::Buffer& out) const {
  PutFixed64(out, 1, time_unix_nano);
  PutText(out, 2, name);
  PutRepeated(out, 3, attributes);
  PutUint(out, 4, dropped_attributes_count);
}

Error Event::Unmarshal(std::span<const uint8_t> data) {
  Decoder d(data, Errs(), "Span_Event");
  return d.Fields([&](int32_t field, int wt) -> Error {
    switch (field) {
      case 1: return d.FieldFixed64(wt, "TimeUnixNano", time_unix_nano);
      case 2: return d.FieldBytes(wt, "Name", name);
      case 3: return FieldAttributes(d, wt, attributes);
      case 4: return FieldUint32(d, wt, "DroppedAttributesCount", dropped_attributes_count);
      default: return d.SkipField();
    }
  });
}

// A link with zero ids, no text and zero numbers has size 0, but it is counted as an element of
// the span's list and not through OptionalSize.
size_t Link::Size() const {
  return IdSize(1, trace_id) + IdSize(2, span_id) + TextSize(3, trace_state) + RepeatedSize(4, attributes) +
         UintSize(5, dropped_attributes_count) + Fixed32Size(6, flags);
}

void Link::MarshalTo(proto::Buffer& out) const {
  PutId(out, 1, trace_id);
  PutId(out, 2, span_id);
  PutText(out, 3, trace_state);
  PutRepeated(out, 4, attributes);
  PutUint(out, 5, dropped_attributes_count);
  PutFixed32(out, 6, flags);
}

Error Link::Unmarshal(std::span<const uint8_t> data) {
  Decoder d(data, Errs(), "Span_Link");
  return d.Fields([&](int32_t field, int wt) -> Error {
    switch (field) {
      case 1: return FieldId(d, wt, "TraceId", trace_id);
      // The exact length comes from the array type: the trace id is longer than the span id, and
      // FieldId takes N from whichever it is given.
      case 2: return FieldId(d, wt, "SpanId", span_id);
      case 3: return d.FieldBytes(wt, "TraceState", trace_state);
      case 4: return FieldAttributes(d, wt, attributes);
      case 5: return FieldUint32(d, wt, "DroppedAttributesCount", dropped_attributes_count);
      case 6: return FieldFixed32(d, wt, "Flags", flags);
      default: return d.SkipField();
    }
  });
}

// The terms stand in field order, so they can be checked line by line against MarshalTo. A span
// with just flags of 257 has a size of 6, as field 16 needs a two-byte key.
size_t Span::Size() const {
  return IdSize(1, trace_id) + IdSize(2, span_id) + TextSize(3, trace_state) + IdSize(4, parent_span_id) +
         TextSize(5, name) + UintSize(6, SignExtend(static_cast<int32_t>(kind))) +
         Fixed64Size(7, start_time_unix_nano) + Fixed64Size(8, end_time_unix_nano) + RepeatedSize(9, attributes) +
         UintSize(10, dropped_attributes_count) + RepeatedSize(11, events) + UintSize(12, dropped_events_count) +
         RepeatedSize(13, links) + UintSize(14, dropped_links_count) + OptionalSize(15, status) +
         Fixed32Size(16, flags);
}

void Span::MarshalTo(proto::Buffer& out) const {
  // Ids that are zero are left out, so a root span with no parent writes nothing for field 4.
  PutId(out, 1, trace_id);
  PutId(out, 2, span_id);
  PutText(out, 3, trace_state);
  PutId(out, 4, parent_span_id);
  PutText(out, 5, name);
  PutUint(out, 6, SignExtend(static_cast<int32_t>(kind)));
  PutFixed64(out, 7, start_time_unix_nano);
  PutFixed64(out, 8, end_time_unix_nano);
  PutRepeated(out, 9, attributes);
  PutUint(out, 10, dropped_attributes_count);
  PutRepeated(out, 11, events);
  PutUint(out, 12, dropped_events_count);
  PutRepeated(out, 13, links);
  PutUint(out, 14, dropped_links_count);
  PutOptional(out, 15, status);
  PutFixed32(out, 16, flags);
}

Error Span::Unmarshal(std::span<const uint8_t> data) {
  Decoder d(data, Errs(), "Span");
  // No field is required: a span without ids decodes, and its ids keep their previous content.
  // Events, links and attributes are appended in the order they arrive.
  return d.Fields([&](int32_t field, int wt) -> Error {
    switch (field) {
      case 1: return FieldId(d, wt, "TraceId", trace_id);
      case 2: return FieldId(d, wt, "SpanId", span_id);
      case 3: return d.FieldBytes(wt, "TraceState", trace_state);
      case 4: return FieldId(d, wt, "ParentSpanId", parent_span_id);
      case 5: return d.FieldBytes(wt, "Name", name);
      // The kind arrives as a varint, while the JSON form of the same field may also be a name.
      case 6: return d.FieldEnum(wt, "Kind", kind);
      case 7: return d.FieldFixed64(wt, "StartTimeUnixNano", start_time_unix_nano);
      case 8: return d.FieldFixed64(wt, "EndTimeUnixNano", end_time_unix_nano);
      case 9: return FieldAttributes(d, wt, attributes);
      case 10: return FieldUint32(d, wt, "DroppedAttributesCount", dropped_attributes_count);
      case 11: return d.FieldAppend(wt, "Events", events);
      case 12: return FieldUint32(d, wt, "DroppedEventsCount", dropped_events_count);
      case 13: return d.FieldAppend(wt, "Links", links);
      case 14: return FieldUint32(d, wt, "DroppedLinksCount", dropped_links_count);
      case 15: return d.FieldMessage(wt, "Status", status);
      case 16: return FieldFixed32(d, wt, "Flags", flags);
      default: return d.SkipField();
    }
  });
}

// An empty scope is left out, but the spans are a repeated field and are counted one by one.
size_t ScopeSpans::Size() const { return OptionalSize(1, scope) + RepeatedSize(2, spans) + TextSize(3, schema_url); }

void ScopeSpans::MarshalTo(proto::Buffer& out) const {
  PutOptional(out, 1, scope);
  PutRepeated(out, 2, spans);
  PutText(out, 3, schema_url);
}

Error ScopeSpans::Unmarshal(std::span<const uint8_t> data) {
  Decoder d(data, Errs(), "ScopeSpans");
  return d.Fields([&](int32_t field, int wt) -> Error {
    switch (field) {
      case 1: return d.FieldMessage(wt, "Scope", scope);
      case 2: return d.FieldAppend(wt, "Spans", spans);
      case 3: return d.FieldBytes(wt, "SchemaUrl", schema_url);
      default: return d.SkipField();
    }
  });
}

// Counts entries as they are held, without looking at their content, so spans with equal ids count
// separately.
size_t ResourceSpans::SpanCount() const {
  size_t n = 0;
  for (const auto& ss : scope_spans) n += ss.spans.size();
  return n;
}

size_t ResourceSpans::Size() const {
  return OptionalSize(1, resource) + RepeatedSize(2, scope_spans) + TextSize(3, schema_url);
}

void ResourceSpans::MarshalTo(proto::Buffer& out) const {
  PutOptional(out, 1, resource);
  PutRepeated(out, 2, scope_spans);
  PutText(out, 3, schema_url);
}

Error ResourceSpans::Unmarshal(std::span<const uint8_t> data) {
  // Decoding twice into the same object leaves the scope entries of both inputs in the list.
  Decoder d(data, Errs(), "ResourceSpans");
  return d.Fields([&](int32_t field, int wt) -> Error {
    switch (field) {
      case 1: return d.FieldMessage(wt, "Resource", resource);
      case 2: return d.FieldAppend(wt, "ScopeSpans", scope_spans);
      case 3: return d.FieldBytes(wt, "SchemaUrl", schema_url);
      default: return d.SkipField();  // 1000 held the retired library spans
    }
  });
}

// Adds up the counts of the resource entries; a request without entries gives 0.
size_t ExportTraceServiceRequest::SpanCount() const {
  size_t n = 0;
  for (const auto& rs : resource_spans) n += rs.SpanCount();
  return n;
}

size_t ExportTraceServiceRequest::Size() const { return RepeatedSize(1, resource_spans); }

void ExportTraceServiceRequest::MarshalTo(proto::Buffer& out) const { PutRepeated(out, 1, resource_spans); }

std::string ExportTraceServiceRequest::Marshal() const {
  proto::Buffer b;
  // Size walks the whole tree once up front, so the buffer can get its room before writing starts.
  b.Reserve(Size());
  MarshalTo(b);
  // View refers to memory of the local buffer, so the bytes are copied into a string before b goes
  // away.
  return std::string(b.View());
}

// Appends to resource_spans and does not clear it. After an error the entries decoded so far may
// still be there, so the result counts only on success.
Error ExportTraceServiceRequest::Unmarshal(std::span<const uint8_t> data) {
  Decoder d(data, Errs(), "ExportTraceServiceRequest");
  return d.Fields([&](int32_t field, int wt) -> Error {
    if (field == 1) return d.FieldAppend(wt, "ResourceSpans", resource_spans);
    return d.SkipField();
  });
}

Error ExportTraceServiceRequest::Unmarshal(std::string_view data) {
  // Reading chars through a uint8_t pointer is permitted by the aliasing rules, and the text is
  // not copied for the call.
  return Unmarshal(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// The flag and not the content decides whether the message is written, so a partial success with
// zero rejected spans and no text still takes 2 bytes. With 3 spans and the text "x" the inner
// part has 2 + 3 = 5 bytes, and the whole has 7.
size_t ExportTraceServiceResponse::Size() const {
  if (!has_partial_success) return 0;
  return BytesFieldSize(1, UintSize(1, SignExtend(rejected_spans)) + TextSize(2, error_message));
}

void ExportTraceServiceResponse::MarshalTo(proto::Buffer& out) const {
  if (!has_partial_success) return;
  PutKey(out, 1, kWireBytes);
  // Repeats the inner sum of Size; the two calls below must write exactly that many bytes.
  out.EncodeVarint(UintSize(1, SignExtend(rejected_spans)) + TextSize(2, error_message));
  PutUint(out, 1, SignExtend(rejected_spans));
  PutText(out, 2, error_message);
}

std::string ExportTraceServiceResponse::Marshal() const {
  proto::Buffer b;
  MarshalTo(b);
  return std::string(b.View());
}

Error ExportTraceServiceResponse::Unmarshal(std::span<const uint8_t> data) {
  Decoder d(data, Errs(), "ExportTraceServiceResponse");
  return d.Fields([&](int32_t field, int wt) -> Error {
    if (field != 1) return d.SkipField();
    if (wt != kWireBytes) return d.WrongWireType("PartialSuccess", wt);
    std::span<const uint8_t> payload;
    if (Error e = d.Bytes(payload)) return e;
    // Set even when the payload is empty, because the presence of the field is itself the
    // information. It stays set if decoding the payload fails afterwards.
    has_partial_success = true;
    Decoder p(payload, Errs(), "ExportTracePartialSuccess");
    return p.Fields([&](int32_t f, int w) -> Error {
      switch (f) {
        case 1: return p.FieldInt64(w, "RejectedSpans", rejected_spans);
        case 2: return p.FieldBytes(w, "ErrorMessage", error_message);
        default: return p.SkipField();
      }
    });
  });
}

// Writes straight into the buffer without a Size, as no parent here needs its length. Code 14 with
// the text "down" takes 2 + 6 = 8 bytes.
std::string RPCStatus::Marshal() const {
  proto::Buffer b;
  PutUint(b, 1, SignExtend(code));
  PutText(b, 2, message);
  return std::string(b.View());
}

Error RPCStatus::Unmarshal(std::span<const uint8_t> data) {
  Decoder d(data, Errs(), "Status");
  return d.Fields([&](int32_t field, int wt) -> Error {
    switch (field) {
      case 1: {
        uint64_t x = 0;
        if (Error e = d.FieldVarint(wt, "Code", x)) return e;
        // Keeping the low 32 bits undoes the sign extension of Marshal: -1 travels as a ten-byte
        // varint with all 64 bits set and comes back as -1.
        code = static_cast<int32_t>(x);
        return {};
      }
      case 2: return d.FieldBytes(wt, "Message", message);
      default: return d.SkipField();
    }
  });
}

}  // namespace quorv::wire::otlp
