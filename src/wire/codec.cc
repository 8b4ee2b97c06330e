/*
 * Encodes and decodes any protobuf message by walking its descriptor through reflection. One
 * templated walk, Encode to Field to Key and Value, serves two sinks: SizeSink counts bytes and
 * WriteSink stores them, so length prefixes and written bytes come from the same rules. Marshal
 * therefore runs the walk once to size the buffer and again to fill it, and the message must not
 * change in between. Decoding goes the other way: Decode reads a key, looks the field up by
 * number, checks the wire type and then stores a scalar, text, map entry or nested message,
 * recursing for the last. The first error ends the whole decode and is passed up unchanged.
 */
#include "wire/codec.h"

#include <absl/container/flat_hash_map.h>

#include <bit>
#include <cassert>
#include <cctype>
#include <vector>

#include "quorv/options.pb.h"
#include "wire/decoder.h"
#include "wire/varint.h"

namespace quorv::wire {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Both directions depend on this mapping: Field puts the result in the key, and Decode compares it
// with the key it reads. It gives the type of a single element, so a repeated int32 yields varint
// here even though its packed run is sent as bytes.
int WireTypeOf(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64: return kWireFixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32: return kWireFixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_GROUP: return kWireBytes;
    default: return kWireVarint;
  }
}

// Strings, bytes and messages already carry their own length, so they cannot share one run and get
// a key per element instead.
bool Packable(const FieldDescriptor* f) { return f->is_repeated() && WireTypeOf(f) != kWireBytes; }

// Counts bytes.
struct SizeSink {
  size_t n = 0;
  void Varint(uint64_t v) { n += VarintLen(v); }
  void Fixed64(uint64_t) { n += 8; }
  void Fixed32(uint32_t) { n += 4; }
  void Raw(std::string_view b) { n += b.size(); }
  void Nested(const Message& m);
};

// Writes bytes front to back into a buffer the caller sized.
struct WriteSink {
  // The next byte to write. The sink holds no end pointer, so the room must have been settled
  // beforehand with Size.
  uint8_t* p;
  void Varint(uint64_t v) { p = PutVarint(p, v); }
  void Fixed64(uint64_t v) {
    for (int i = 0; i < 8; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
  }
  void Fixed32(uint32_t v) {
    // Lowest byte first whatever the host's byte order: 0x01020304 is written as 04 03 02 01.
    for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
  }
  void Raw(std::string_view b) {
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!b.empty()) std::memcpy(p, b.data(), b.size());
    p += b.size();
  }
  void Nested(const Message& m);
};

template <class Sink>
void Key(Sink& s, const FieldDescriptor* f, int wire_type) {
  // The low three bits hold the wire type and the rest the number: field 2 with wire type 2 gives
  // (2 << 3) | 2 = 18. Widening to 64 bits first keeps the shift from losing high bits of a large
  // number.
  s.Varint((static_cast<uint64_t>(f->number()) << 3) | static_cast<uint64_t>(wire_type));
}

// Whether a singular field is written: scalars only when not zero (a double when it compares unequal to 0.0, so
// NaN is written and negative zero is not), texts when not empty, messages when present.
bool Present(const Message& m, const FieldDescriptor* f) {
  const Reflection* r = m.GetReflection();
  // A chosen alternative of a oneof is written even when its value is zero.
  if (f->real_containing_oneof() != nullptr) return r->HasField(m, f);
  // A proto3 optional field belongs to a synthetic oneof, which real_containing_oneof does not
  // report, so it is judged here by its value and left out when zero even if it was set.
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_DOUBLE: return r->GetDouble(m, f) != 0.0;
    case FieldDescriptor::CPPTYPE_FLOAT: return r->GetFloat(m, f) != 0.0f;
    case FieldDescriptor::CPPTYPE_INT64: return r->GetInt64(m, f) != 0;
    case FieldDescriptor::CPPTYPE_UINT64: return r->GetUInt64(m, f) != 0;
    case FieldDescriptor::CPPTYPE_INT32: return r->GetInt32(m, f) != 0;
    case FieldDescriptor::CPPTYPE_UINT32: return r->GetUInt32(m, f) != 0;
    case FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(m, f);
    case FieldDescriptor::CPPTYPE_ENUM: return r->GetEnumValue(m, f) != 0;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      return !r->GetStringReference(m, f, &scratch).empty();
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: return r->HasField(m, f);
  }
  // Each cpp_type returns inside the switch; this is only for a value outside the enumeration.
  return false;
}

// The value of one element (index >= 0) or of the singular field (index < 0), without its key.
template <class Sink>
void Value(Sink& s, const Message& m, const FieldDescriptor* f, int index) {
  const Reflection* r = m.GetReflection();
  // Zero is a valid element index, so a negative one marks the singular field. Reflection has
  // separate getters for the two kinds and treats a call to the wrong kind as a fatal error.
  const bool rep = index >= 0;
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
      // The bit pattern is sent untouched, with no numeric conversion, so 1.0 goes out as
      // 0x3FF0000000000000.
      s.Fixed64(std::bit_cast<uint64_t>(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f)));
      return;
    case FieldDescriptor::TYPE_FLOAT:
      s.Fixed32(std::bit_cast<uint32_t>(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f)));
      return;
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_SFIXED64: {
      int64_t v = rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f);
      // Three schema types share the C++ type int64 but differ on the wire. Zigzag maps -1 to 1
      // and 1 to 2, so small negative numbers stay short, whereas a plain int64 of -1 takes ten
      // bytes.
      if (f->type() == FieldDescriptor::TYPE_SINT64) {
        s.Varint(Zigzag64(v));
      } else if (f->type() == FieldDescriptor::TYPE_SFIXED64) {
        s.Fixed64(static_cast<uint64_t>(v));
      } else {
        s.Varint(static_cast<uint64_t>(v));
      }
      return;
    }
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64: {
      uint64_t v = rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f);
      f->type() == FieldDescriptor::TYPE_FIXED64 ? s.Fixed64(v) : s.Varint(v);
      return;
    }
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SFIXED32: {
      int32_t v = rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
      if (f->type() == FieldDescriptor::TYPE_SINT32) {
        s.Varint(Zigzag32(v));
      } else if (f->type() == FieldDescriptor::TYPE_SFIXED32) {
        s.Fixed32(static_cast<uint32_t>(v));
      } else {
        // Negative values are sign-extended to 64 bits and so take ten bytes.
        s.Varint(static_cast<uint64_t>(static_cast<int64_t>(v)));
      }
      return;
    }
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32: {
      uint32_t v = rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
      f->type() == FieldDescriptor::TYPE_FIXED32 ? s.Fixed32(v) : s.Varint(v);
      return;
    }
    case FieldDescriptor::TYPE_BOOL:
      s.Varint((rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? 1 : 0);
      return;
    case FieldDescriptor::TYPE_ENUM: {
      int v = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
      // Sign-extended like int32, so a negative enumeration number also takes ten bytes.
      s.Varint(static_cast<uint64_t>(static_cast<int64_t>(v)));
      return;
    }
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES: {
      // The getters may build the text in scratch and return a reference to it, so scratch has to
      // live until Raw has copied from v.
      std::string scratch;
      const std::string& v =
          rep ? r->GetRepeatedStringReference(m, f, index, &scratch) : r->GetStringReference(m, f, &scratch);
      s.Varint(v.size());
      s.Raw(v);
      return;
    }
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_GROUP: s.Nested(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f)); return;
  }
}

// One field with its key(s). force writes a singular field even when it is zero (the members of a map entry).
template <class Sink>
void Field(Sink& s, const Message& m, const FieldDescriptor* f, bool force) {
  if (!f->is_repeated()) {
    if (!force && !Present(m, f)) return;
    Key(s, f, WireTypeOf(f));
    Value(s, m, f, -1);
    return;
  }
  const int n = m.GetReflection()->FieldSize(m, f);
  if (n == 0) return;
  if (Packable(f)) {
    // The run's length precedes its elements, so they are measured first with a throwaway sink.
    // For a repeated uint32 holding 1 and 300 the count is 1 + 2 = 3, and the output is the key,
    // 3, then 01 AC 02. When s is itself a SizeSink the same steps add up the total.
    SizeSink run;
    for (int i = 0; i < n; ++i) Value(run, m, f, i);
    Key(s, f, kWireBytes);
    s.Varint(run.n);
    for (int i = 0; i < n; ++i) Value(s, m, f, i);
    return;
  }
  // Elements, map entries included, go out in the order reflection lists them; nothing is sorted
  // by key here. An empty text or message element still gets its key and a zero length, since
  // dropping it would change the element count.
  for (int i = 0; i < n; ++i) {
    Key(s, f, WireTypeOf(f));
    Value(s, m, f, i);
  }
}

template <class Sink>
void Encode(Sink& s, const Message& m) {
  const Descriptor* d = m.GetDescriptor();
  if (d->options().map_entry()) {
    // Both members of a map entry are always written, key first.
    Field(s, m, d->map_key(), true);
    // Without force, an entry from "a" to an empty text would lose its second member.
    Field(s, m, d->map_value(), true);
    return;
  }
  // ListFields gives the fields that hold something, in ascending number; Field applies our own zero rules.
  std::vector<const FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    // ListFields also reports extensions that are set; they are not part of the encoding.
    if (f->is_extension()) continue;
    Field(s, m, f, false);
  }
}

void SizeSink::Nested(const Message& m) {
  // Size starts a fresh count for the inner message, because the prefix's own length depends on
  // it: 200 inner bytes need a two-byte prefix and add 202.
  size_t inner = Size(m);
  n += VarintLen(inner) + inner;
}

void WriteSink::Nested(const Message& m) {
  // The prefix must be written before the content, so the inner message is measured first and then
  // encoded through this same sink, which carries on right after the prefix.
  Varint(Size(m));
  Encode(*this, m);
}

// The value of a varint field of f's type, from the raw varint.
void SetVarint(Message* m, const FieldDescriptor* f, uint64_t v) {
  const Reflection* r = m->GetReflection();
  // A repeated field is appended to, one element per call, while a singular field is overwritten,
  // so its last occurrence in the input wins.
  const bool rep = f->is_repeated();
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT64: {
      auto x = static_cast<int64_t>(v);
      rep ? r->AddInt64(m, f, x) : r->SetInt64(m, f, x);
      break;
    }
    case FieldDescriptor::TYPE_SINT64: {
      int64_t x = Unzigzag64(v);
      rep ? r->AddInt64(m, f, x) : r->SetInt64(m, f, x);
      break;
    }
    case FieldDescriptor::TYPE_UINT64: rep ? r->AddUInt64(m, f, v) : r->SetUInt64(m, f, v); break;
    case FieldDescriptor::TYPE_INT32: {
      // Keeps the low 32 bits, which undoes the sign extension done when encoding: the ten-byte
      // form of -1 comes back as -1.
      auto x = static_cast<int32_t>(v);
      rep ? r->AddInt32(m, f, x) : r->SetInt32(m, f, x);
      break;
    }
    case FieldDescriptor::TYPE_SINT32: {
      int32_t x = Unzigzag32(v);
      rep ? r->AddInt32(m, f, x) : r->SetInt32(m, f, x);
      break;
    }
    case FieldDescriptor::TYPE_UINT32: {
      auto x = static_cast<uint32_t>(v);
      rep ? r->AddUInt32(m, f, x) : r->SetUInt32(m, f, x);
      break;
    }
    case FieldDescriptor::TYPE_BOOL: rep ? r->AddBool(m, f, v != 0) : r->SetBool(m, f, v != 0); break;
    case FieldDescriptor::TYPE_ENUM: {
      auto x = static_cast<int32_t>(v);
      rep ? r->AddEnumValue(m, f, x) : r->SetEnumValue(m, f, x);
      break;
    }
    // ReadScalar calls this only for fields whose wire type is varint, and those types are all
    // handled above.
    default: assert(false);
  }
}

void SetFixed64(Message* m, const FieldDescriptor* f, uint64_t v) {
  const Reflection* r = m->GetReflection();
  const bool rep = f->is_repeated();
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE: {
      auto x = std::bit_cast<double>(v);
      rep ? r->AddDouble(m, f, x) : r->SetDouble(m, f, x);
      break;
    }
    case FieldDescriptor::TYPE_FIXED64: rep ? r->AddUInt64(m, f, v) : r->SetUInt64(m, f, v); break;
    // Only TYPE_SFIXED64 is left among the types that WireTypeOf maps to fixed64.
    default: {
      auto x = static_cast<int64_t>(v);
      rep ? r->AddInt64(m, f, x) : r->SetInt64(m, f, x);
    }
  }
}

void SetFixed32(Message* m, const FieldDescriptor* f, uint32_t v) {
  const Reflection* r = m->GetReflection();
  const bool rep = f->is_repeated();
  switch (f->type()) {
    case FieldDescriptor::TYPE_FLOAT: {
      auto x = std::bit_cast<float>(v);
      rep ? r->AddFloat(m, f, x) : r->SetFloat(m, f, x);
      break;
    }
    case FieldDescriptor::TYPE_FIXED32: rep ? r->AddUInt32(m, f, v) : r->SetUInt32(m, f, v); break;
    default: {
      auto x = static_cast<int32_t>(v);
      rep ? r->AddInt32(m, f, x) : r->SetInt32(m, f, x);
    }
  }
}

// One scalar element of f's wire type.
Error ReadScalar(Decoder& d, Message* m, const FieldDescriptor* f) {
  switch (WireTypeOf(f)) {
    case kWireVarint: {
      uint64_t v = 0;
      if (Error e = d.Varint(v)) return e;
      SetVarint(m, f, v);
      return {};
    }
    case kWireFixed64: {
      uint64_t v = 0;
      if (Error e = d.Fixed64(v)) return e;
      SetFixed64(m, f, v);
      return {};
    }
    // This is the fixed32 case: Decode sends length-delimited fields elsewhere before it gets
    // here.
    default: {
      uint32_t v = 0;
      if (Error e = d.Fixed32(v)) return e;
      SetFixed32(m, f, v);
      return {};
    }
  }
}

// Map entries decoded during one Unmarshal call, by field and key, so that a repeated key replaces the earlier
// value instead of adding a second entry. Entries already in the message are indexed on first use.
class MapIndex {
 public:
  Message* Entry(Message* m, const FieldDescriptor* f, const std::string& key) {
    // The reference is used only within this call; a later insertion into fields_ may move the
    // stored values.
    auto& index = fields_[f];
    const Reflection* r = m->GetReflection();
    const FieldDescriptor* key_field = f->message_type()->map_key();
    // The message may hold entries from before this decode, or from an earlier occurrence of the
    // same nested message, since decoding merges. They need indexing too, or a repeated key would
    // be added twice.
    if (!index.built) {
      for (int i = 0; i < r->FieldSize(*m, f); ++i) {
        const Message& e = r->GetRepeatedMessage(*m, f, i);
        index.at[e.GetReflection()->GetString(e, key_field)] = i;
      }
      index.built = true;
    }
    // The current size is the position that AddMessage is about to fill, so the index is right
    // once the entry is appended. Positions stay valid because entries are only added at the end,
    // never removed, while the index lives.
    auto [it, inserted] = index.at.try_emplace(key, r->FieldSize(*m, f));
    if (!inserted) return r->MutableRepeatedMessage(m, f, it->second);
    Message* e = r->AddMessage(m, f);
    e->GetReflection()->SetString(e, key_field, key);
    return e;
  }

 private:
  struct Fields {
    bool built = false;
    absl::flat_hash_map<std::string, int> at;
  };
  absl::flat_hash_map<const FieldDescriptor*, Fields> fields_;
};

Error ReadMapEntry(std::span<const uint8_t> entry, Message* m, const FieldDescriptor* f, const FileErrors& errs,
                   MapIndex& maps) {
  std::string key, value;
  // The entry is decoded into locals first, so a malformed one leaves m without a half-filled
  // entry.
  if (Error e = DecodeMapEntry(entry, errs, f->message_type()->name(), key, value)) return e;
  Message* e = maps.Entry(m, f, key);
  e->GetReflection()->SetString(e, f->message_type()->map_value(), std::move(value));
  return {};
}

Error Decode(std::span<const uint8_t> data, Message* m) {
  const Descriptor* d = m->GetDescriptor();
  const Reflection* r = m->GetReflection();
  const FileErrors& errs = ErrorsOfFile(d->file()->name());
  Decoder dec(data, errs, d->name());
  // One index per message being decoded; each nested Decode makes its own.
  MapIndex maps;
  while (dec.More()) {
    int32_t number = 0;
    int wire_type = 0;
    if (Error e = dec.Key(number, wire_type)) return e;
    const FieldDescriptor* f = d->FindFieldByNumber(number);
    if (f == nullptr) {
      if (Error e = dec.SkipField()) return e;
      continue;
    }
    const int want = WireTypeOf(f);
    // A packable field may arrive as a packed run or with one key per element. Both forms append,
    // so they can be mixed for one field. Any other mismatch is an error, reported before the
    // payload is read.
    if (wire_type != want && !(Packable(f) && wire_type == kWireBytes)) {
      return dec.WrongWireType(MemberName(f), wire_type);
    }
    if (want != kWireBytes) {
      if (wire_type == kWireBytes) {
        // Elements are stored as they are read, so those ahead of a faulty one remain in m.
        if (Error e = dec.Packed([&](Decoder& run) { return ReadScalar(run, m, f); })) return e;
      } else if (Error e = ReadScalar(dec, m, f)) {
        return e;
      }
      continue;
    }
    std::span<const uint8_t> payload;
    if (Error e = dec.Bytes(payload)) return e;
    if (f->is_map()) {
      if (Error e = ReadMapEntry(payload, m, f, errs, maps)) return e;
    } else if (f->type() == FieldDescriptor::TYPE_MESSAGE || f->type() == FieldDescriptor::TYPE_GROUP) {
      // A repeated field gets a new element for each payload, but a singular one reuses its
      // existing message, so two occurrences merge. The element is added before its content is
      // decoded and stays, partly filled, if that fails.
      Message* sub = f->is_repeated() ? r->AddMessage(m, f) : r->MutableMessage(m, f);
      if (Error e = Decode(payload, sub)) return e;
    } else {
      std::string v(reinterpret_cast<const char*>(payload.data()), payload.size());
      f->is_repeated() ? r->AddString(m, f, std::move(v)) : r->SetString(m, f, std::move(v));
    }
  }
  return {};
}

}  // namespace

size_t Size(const Message& m) {
  SizeSink s;
  Encode(s, m);
  return s.n;
}

size_t MarshalTo(const Message& m, std::span<uint8_t> out) {
  WriteSink s{out.data()};
  Encode(s, m);
  return static_cast<size_t>(s.p - out.data());
}

std::string Marshal(const Message& m) {
  std::string out(Size(m), '\0');
  size_t n = MarshalTo(m, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  // Both passes follow the same rules, so n equals the size allocated as long as m was not changed
  // meanwhile.
  out.resize(n);
  return out;
}

Error Unmarshal(std::span<const uint8_t> data, Message* m) { return Decode(data, m); }

std::string MemberName(const FieldDescriptor* field) {
  if (field->options().HasExtension(quorv::wire::member)) return field->options().GetExtension(quorv::wire::member);
  std::string out;
  // Starts true so that the first letter is raised as well: tag_rules becomes TagRules.
  // Underscores are dropped, and several in a row act as one. A digit after an underscore uses up
  // the flag, so a_1b becomes A1b.
  bool upper = true;
  for (char c : field->name()) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // toupper needs a value in the unsigned char range; a negative char would be undefined
    // behaviour.
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

}  // namespace quorv::wire
