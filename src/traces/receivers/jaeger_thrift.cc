/*
 * Decodes and encodes Jaeger emitBatch messages in the Thrift compact protocol. DecodeEmitBatch
 * checks the message header, then walks nested structs: Struct reads field headers from a Reader
 * and hands each field to a callback, which reads the ids it knows and skips the others. Each read
 * returns an Error, and the first one ends the whole decode, so no partial batch gets out.
 * EncodeEmitBatch goes the other way through a Writer. Both sides code a field id as the step from
 * the previous id in the same struct, so they must track that id per struct.
 */
#include "traces/receivers/jaeger_thrift.h"

#include <bit>
#include <cstring>
#include <string_view>

#include "wire/varint.h"

namespace quorv::traces::receivers::jaeger {
namespace {

// Compact protocol type ids.
enum CType : uint8_t {
  kStop = 0,
  // A bool has two type ids because a bool field carries its value in the header's type and has no
  // bytes after it.
  kTrue = 1,
  kFalse = 2,
  kByte = 3,
  kI16 = 4,
  kI32 = 5,
  kI64 = 6,
  kDouble = 7,
  kBinary = 8,
  kList = 9,
  kSet = 10,
  kMap = 11,
  kStruct = 12,
  kUUID = 13,
};

constexpr uint8_t kProtocolID = 0x82;
constexpr uint8_t kVersion = 1;
// The decoder accepts both message types; the encoder writes kOneway.
constexpr uint8_t kCall = 1;
constexpr uint8_t kOneway = 4;

Error Truncated() { return errors::Plain("thrift compact: unexpected end of datagram"); }

// A cursor over bytes it does not own, which must outlive it. Each read checks the bounds before
// it moves, so pos_ never passes the end and Remaining cannot wrap. After an error the position
// may lie in the middle of a value, so callers give up instead of reading on.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  size_t Remaining() const { return data_.size() - pos_; }

  Error Byte(uint8_t& b) {
    if (pos_ >= data_.size()) return Truncated();
    b = data_[pos_++];
    return {};
  }

  // Seven bits a byte, lowest group first, with the high bit set while more follow: 0xAC 0x02
  // gives 0x2C + (2 << 7) = 300. max_bytes bounds the length, and with the 10 used at most here
  // the last shift is 63, still within 64 bits.
  Error Varint(uint64_t& v, int max_bytes) {
    v = 0;
    for (int i = 0; i < max_bytes; ++i) {
      uint8_t b = 0;
      if (Error e = Byte(b)) return e;
      v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return {};
    }
    return errors::Plain("thrift compact: varint too long");
  }

  // Signed integers travel as zigzag varints, where 0, 1, 2, 3 stand for 0, -1, 1, -2, so small
  // negative numbers stay short. Three bytes of seven bits are enough for 16 bits, five for 32 and
  // ten for 64.
  Error I16(int16_t& v) {
    uint64_t u = 0;
    if (Error e = Varint(u, 3)) return e;
    v = static_cast<int16_t>(wire::Unzigzag32(u));
    return {};
  }
  Error I32(int32_t& v) {
    uint64_t u = 0;
    if (Error e = Varint(u, 5)) return e;
    v = wire::Unzigzag32(u);
    return {};
  }
  Error I64(int64_t& v) {
    uint64_t u = 0;
    if (Error e = Varint(u, 10)) return e;
    v = wire::Unzigzag64(u);
    return {};
  }
  Error Double(double& v) {
    if (Remaining() < 8) return Truncated();
    uint64_t bits = 0;
    // The lowest byte comes first. Building the value by shifts gives the same result whatever the
    // byte order of the machine.
    for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
    pos_ += 8;
    v = std::bit_cast<double>(bits);
    return {};
  }
  Error Binary(std::string& out) {
    uint64_t n = 0;
    if (Error e = Varint(n, 5)) return e;
    // Compared with what is left before anything is copied, so a huge length in a short datagram
    // costs no allocation.
    if (n > Remaining()) return Truncated();
    out.assign(reinterpret_cast<const char*>(data_.data() + pos_), n);
    pos_ += n;
    return {};
  }
  Error Skip(size_t n) {
    if (n > Remaining()) return Truncated();
    pos_ += n;
    return {};
  }

  // A field header: *type is kStop at the end of the struct. last is the struct's previous field id.
  Error FieldHeader(uint8_t& type, int16_t& id, int16_t& last) {
    uint8_t b = 0;
    if (Error e = Byte(b)) return e;
    type = b & 0x0F;
    if (type == kStop) return {};
    const uint8_t delta = b >> 4;
    // The high four bits hold the step from the previous id: after id 1, the byte 0x16 means id 2
    // with type 6 (kI64). A step of 0 means that the full id follows as a varint.
    if (delta != 0) {
      id = static_cast<int16_t>(last + delta);
    } else if (Error e = I16(id)) {
      return e;
    }
    last = id;
    return {};
  }

  // A list or set header. Every element takes at least one byte, so a size beyond what is left is refused
  // before anything is reserved for it.
  Error ListHeader(uint8_t& elem_type, uint32_t& size) {
    uint8_t b = 0;
    if (Error e = Byte(b)) return e;
    elem_type = b & 0x0F;
    size = b >> 4;
    // Sizes up to 14 fit in the high four bits: 0x2C is two structs. The value 15 says that the
    // real size follows as a varint.
    if (size == 15) {
      uint64_t n = 0;
      if (Error e = Varint(n, 5)) return e;
      size = static_cast<uint32_t>(n);
    }
    if (size > Remaining()) return Truncated();
    return {};
  }

  // Moves past a value of any known type without storing it, which lets unknown fields through.
  // Containers and structs recurse with depth + 1; the limit keeps a deeply nested datagram from
  // using up the stack.
  Error SkipValue(uint8_t type, int depth) {
    if (depth > kMaxNesting) return errors::Plain("thrift compact: nesting too deep");
    switch (type) {
      case kTrue:
      case kFalse: return {};  // a struct field's bool lives in its header
      case kByte: return Skip(1);
      case kI16:
      case kI32:
      // The three integer types share one form, so the widest limit serves them all.
      case kI64: {
        uint64_t v = 0;
        return Varint(v, 10);
      }
      case kDouble: return Skip(8);
      case kBinary: {
        uint64_t n = 0;
        if (Error e = Varint(n, 5)) return e;
        return Skip(n);
      }
      case kUUID: return Skip(16);
      case kList:
      case kSet: {
        uint8_t et = 0;
        uint32_t n = 0;
        if (Error e = ListHeader(et, n)) return e;
        for (uint32_t i = 0; i < n; ++i) {
          if (Error e = SkipElement(et, depth + 1)) return e;
        }
        return {};
      }
      case kMap: {
        uint64_t n = 0;
        if (Error e = Varint(n, 5)) return e;
        // An empty map is the single size byte; the byte with the key and value types follows only
        // when there are entries.
        if (n == 0) return {};
        if (n > Remaining()) return Truncated();
        uint8_t kv = 0;
        if (Error e = Byte(kv)) return e;
        for (uint64_t i = 0; i < n; ++i) {
          // The high four bits give the key type, the low four the value type.
          if (Error e = SkipElement(kv >> 4, depth + 1)) return e;
          if (Error e = SkipElement(kv & 0x0F, depth + 1)) return e;
        }
        return {};
      }
      case kStruct: {
        int16_t last = 0;
        while (true) {
          uint8_t t = 0;
          int16_t id = 0;
          if (Error e = FieldHeader(t, id, last)) return e;
          if (t == kStop) return {};
          if (Error e = SkipValue(t, depth + 1)) return e;
        }
      }
      default: return errors::Errorf("thrift compact: unknown type {}", type);
    }
  }

  // List, set and map elements: a bool takes a byte of its own.
  Error SkipElement(uint8_t type, int depth) {
    // Without this case the bool's byte would be left unread and everything after it would be read
    // one byte off.
    if (type == kTrue || type == kFalse) return Skip(1);
    return SkipValue(type, depth);
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

Error WrongType(std::string_view field, uint8_t type) {
  return errors::Errorf("thrift compact: field {} has type {}", field, type);
}

// Walks the fields of a struct, calling on_field(id, type) for each until the stop byte.
template <class F>
Error Struct(Reader& r, int depth, F&& on_field) {
  if (depth > kMaxNesting) return errors::Plain("thrift compact: nesting too deep");
  // Ids start again from 0 in each struct, so last belongs to this call and not to the Reader.
  int16_t last = 0;
  while (true) {
    uint8_t type = 0;
    int16_t id = 0;
    if (Error e = r.FieldHeader(type, id, last)) return e;
    if (type == kStop) return {};
    // The callback must consume the field's value exactly, because the next header is read from
    // wherever it stops.
    if (Error e = on_field(id, type)) return e;
  }
}

// The type is tested before any byte is read: a known id with another type is an error, whereas an
// unknown id is skipped.
Error ReadI64(Reader& r, uint8_t type, std::string_view field, int64_t& v) {
  if (type != kI64) return WrongType(field, type);
  return r.I64(v);
}
Error ReadI32(Reader& r, uint8_t type, std::string_view field, int32_t& v) {
  if (type != kI32) return WrongType(field, type);
  return r.I32(v);
}
Error ReadString(Reader& r, uint8_t type, std::string_view field, std::string& v) {
  if (type != kBinary) return WrongType(field, type);
  return r.Binary(v);
}

// A list of structs, each read by read_one.
template <class T, class F>
Error StructList(Reader& r, uint8_t type, std::string_view field, int depth, std::vector<T>& out, F&& read_one) {
  if (type != kList && type != kSet) return WrongType(field, type);
  uint8_t et = 0;
  uint32_t n = 0;
  if (Error e = r.ListHeader(et, n)) return e;
  if (et != kStruct) {
    return errors::Errorf("thrift compact: elements of {} have type {}", field, et);
  }
  // ListHeader has already limited n to the bytes left, so the datagram's size bounds this.
  // Elements are appended, so a field that occurs twice adds to the list.
  out.reserve(out.size() + n);
  for (uint32_t i = 0; i < n; ++i) {
    if (Error e = read_one(r, depth + 1, out.emplace_back())) return e;
  }
  return {};
}

// The optional members record which values arrived: emplace marks one as present and the reader
// then fills it. Should that read fail, the whole batch is discarded.
Error ReadTag(Reader& r, int depth, Tag& t) {
  return Struct(r, depth, [&](int16_t id, uint8_t type) -> Error {
    switch (id) {
      case 1: return ReadString(r, type, "Tag.key", t.key);
      case 2: {
        int32_t v = 0;
        if (Error e = ReadI32(r, type, "Tag.vType", v)) return e;
        t.v_type = static_cast<TagType>(v);
        return {};
      }
      case 3: return ReadString(r, type, "Tag.vStr", t.v_str.emplace());
      case 4:
        if (type != kDouble) return WrongType("Tag.vDouble", type);
        return r.Double(t.v_double.emplace());
      case 5:
        if (type != kTrue && type != kFalse) return WrongType("Tag.vBool", type);
        // The header's type is the value, so nothing is left to read.
        t.v_bool = type == kTrue;
        return {};
      case 6: return ReadI64(r, type, "Tag.vLong", t.v_long.emplace());
      case 7: return ReadString(r, type, "Tag.vBinary", t.v_binary.emplace());
      default: return r.SkipValue(type, depth + 1);
    }
  });
}

Error ReadLog(Reader& r, int depth, Log& l) {
  return Struct(r, depth, [&](int16_t id, uint8_t type) -> Error {
    switch (id) {
      case 1: return ReadI64(r, type, "Log.timestamp", l.timestamp);
      case 2: return StructList(r, type, "Log.fields", depth, l.fields, ReadTag);
      default: return r.SkipValue(type, depth + 1);
    }
  });
}

Error ReadSpanRef(Reader& r, int depth, SpanRef& ref) {
  return Struct(r, depth, [&](int16_t id, uint8_t type) -> Error {
    switch (id) {
      case 1: {
        int32_t v = 0;
        if (Error e = ReadI32(r, type, "SpanRef.refType", v)) return e;
        ref.ref_type = static_cast<SpanRefType>(v);
        return {};
      }
      case 2: return ReadI64(r, type, "SpanRef.traceIdLow", ref.trace_id_low);
      case 3: return ReadI64(r, type, "SpanRef.traceIdHigh", ref.trace_id_high);
      case 4: return ReadI64(r, type, "SpanRef.spanId", ref.span_id);
      default: return r.SkipValue(type, depth + 1);
    }
  });
}

// Fields may come in any order, and one that is missing leaves the member as it was constructed.
// The lists pass depth on, and StructList adds one for each element.
Error ReadSpan(Reader& r, int depth, Span& s) {
  return Struct(r, depth, [&](int16_t id, uint8_t type) -> Error {
    switch (id) {
      case 1: return ReadI64(r, type, "Span.traceIdLow", s.trace_id_low);
      case 2: return ReadI64(r, type, "Span.traceIdHigh", s.trace_id_high);
      case 3: return ReadI64(r, type, "Span.spanId", s.span_id);
      case 4: return ReadI64(r, type, "Span.parentSpanId", s.parent_span_id);
      case 5: return ReadString(r, type, "Span.operationName", s.operation_name);
      case 6: return StructList(r, type, "Span.references", depth, s.references, ReadSpanRef);
      case 7: return ReadI32(r, type, "Span.flags", s.flags);
      case 8: return ReadI64(r, type, "Span.startTime", s.start_time);
      case 9: return ReadI64(r, type, "Span.duration", s.duration);
      case 10: return StructList(r, type, "Span.tags", depth, s.tags, ReadTag);
      case 11: return StructList(r, type, "Span.logs", depth, s.logs, ReadLog);
      default: return r.SkipValue(type, depth + 1);
    }
  });
}

Error ReadProcess(Reader& r, int depth, Process& p) {
  return Struct(r, depth, [&](int16_t id, uint8_t type) -> Error {
    switch (id) {
      case 1: return ReadString(r, type, "Process.serviceName", p.service_name);
      case 2: return StructList(r, type, "Process.tags", depth, p.tags, ReadTag);
      default: return r.SkipValue(type, depth + 1);
    }
  });
}

// Called at depth 1, inside the arguments struct. That puts spans at depth 2, their logs at 3 and
// the tags of a log at 4, all counted against the same nesting limit.
Error ReadBatch(Reader& r, int depth, Batch& b) {
  return Struct(r, depth, [&](int16_t id, uint8_t type) -> Error {
    switch (id) {
      case 1:
        if (type != kStruct) return WrongType("Batch.process", type);
        // A second process field replaces the first, while a second span list would be appended.
        return ReadProcess(r, depth + 1, b.process.emplace());
      case 2: return StructList(r, type, "Batch.spans", depth, b.spans, ReadSpan);
      case 3: return ReadI64(r, type, "Batch.seqNo", b.seq_no.emplace());
      default: return r.SkipValue(type, depth + 1);
    }
  });
}

// Writer of the compact protocol, for the encoder.
class Writer {
 public:
  void Byte(uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void Varint(uint64_t v) {
    uint8_t buf[10];
    out_.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(wire::PutVarint(buf, v) - buf));
  }
  // Uses the one-byte form when the id is 1 to 15 above the previous one: a struct with id 1 as
  // the first field gives 1 << 4 | 12 = 0x1C. Otherwise the step stays 0 and the id follows in
  // full. Writing ids in ascending order keeps headers short.
  void Field(uint8_t type, int16_t id) {
    const int delta = id - last_.back();
    if (delta > 0 && delta <= 15) {
      Byte(static_cast<uint8_t>(delta << 4 | type));
    } else {
      Byte(type);
      Varint(wire::Zigzag32(id));
    }
    last_.back() = id;
  }
  // Pushes a previous id of 0 for the new struct. EndStruct drops it again, so the outer struct
  // goes on from its own last field. Each BeginStruct needs its EndStruct, or later ids would be
  // coded against the wrong one.
  void BeginStruct() { last_.push_back(0); }
  void EndStruct() {
    Byte(kStop);
    last_.pop_back();
  }
  void I32(int16_t id, int32_t v) {
    Field(kI32, id);
    Varint(wire::Zigzag32(v));
  }
  void I64(int16_t id, int64_t v) {
    Field(kI64, id);
    Varint(wire::Zigzag64(v));
  }
  void Str(int16_t id, std::string_view s) {
    Field(kBinary, id);
    Varint(s.size());
    out_.append(s);
  }
  void Double(int16_t id, double d) {
    Field(kDouble, id);
    const auto bits = std::bit_cast<uint64_t>(d);
    for (int i = 0; i < 8; ++i) Byte(static_cast<uint8_t>(bits >> (8 * i)));
  }
  // True and false differ only in the header: id 5 after id 2 gives 0x31 or 0x32.
  void Bool(int16_t id, bool b) { Field(b ? kTrue : kFalse, id); }
  // Mirrors the reader: 14 structs give the byte 0xEC, while 15 give 0xFC and then the varint 15.
  void ListHeader(int16_t id, uint8_t elem, size_t n) {
    Field(kList, id);
    if (n < 15) {
      Byte(static_cast<uint8_t>(n << 4 | elem));
    } else {
      Byte(static_cast<uint8_t>(0xF0 | elem));
      Varint(n);
    }
  }
  std::string& out() { return out_; }

 private:
  std::string out_;
  // A stack of previous field ids, one for each open struct above a base entry.
  std::vector<int16_t> last_{0};
};

// Writes the key and type each time but a value only if it is set, so decoding brings back the
// same optional members.
void WriteTag(Writer& w, const Tag& t) {
  w.BeginStruct();
  w.Str(1, t.key);
  w.I32(2, static_cast<int32_t>(t.v_type));
  if (t.v_str) w.Str(3, *t.v_str);
  if (t.v_double) w.Double(4, *t.v_double);
  if (t.v_bool) w.Bool(5, *t.v_bool);
  if (t.v_long) w.I64(6, *t.v_long);
  if (t.v_binary) w.Str(7, *t.v_binary);
  w.EndStruct();
}

void WriteTags(Writer& w, int16_t id, const std::vector<Tag>& tags) {
  w.ListHeader(id, kStruct, tags.size());
  for (const auto& t : tags) WriteTag(w, t);
}

}  // namespace

Result<Batch> DecodeEmitBatch(std::span<const uint8_t> packet) {
  Reader r(packet);
  uint8_t b = 0;
  if (Error e = r.Byte(b)) return Fail(e);
  if (b != kProtocolID) return Fail(errors::Errorf("thrift compact: bad protocol id {:#04x}", b));
  if (Error e = r.Byte(b)) return Fail(e);
  // This byte holds the version in its low five bits and the message type in the top three: 0x81
  // is version 1, type 4 (kOneway).
  if ((b & 0x1F) != kVersion) return Fail(errors::Errorf("thrift compact: bad version {}", b & 0x1F));
  const uint8_t type = b >> 5;
  if (type != kCall && type != kOneway) return Fail(errors::Errorf("thrift compact: message type {}", type));
  // The sequence number is read only to get past it; it is not part of the result.
  uint64_t seq = 0;
  if (Error e = r.Varint(seq, 5)) return Fail(e);
  std::string method;
  if (Error e = r.Binary(method)) return Fail(e);
  if (method != "emitBatch") return Fail(errors::Errorf("thrift compact: unsupported method \"{}\"", method));
  Batch batch;
  // Tells a batch that is empty from one that is absent: an arguments struct with nothing but its
  // stop byte would otherwise decode as an empty batch.
  bool seen = false;
  Error err = Struct(r, 0, [&](int16_t id, uint8_t t) -> Error {
    if (id != 1) return r.SkipValue(t, 1);
    if (t != kStruct) return WrongType("emitBatch.batch", t);
    seen = true;
    return ReadBatch(r, 1, batch);
  });
  if (err) return Fail(err);
  if (!seen) return Fail(errors::Plain("thrift compact: emitBatch without a batch"));
  return batch;
}

std::string EncodeEmitBatch(const Batch& batch, int32_t seq) {
  Writer w;
  w.Byte(kProtocolID);
  w.Byte(static_cast<uint8_t>(kOneway << 5 | kVersion));
  // The cast keeps a negative number within the five bytes the decoder accepts: -1 becomes
  // 4294967295, where widening it to 64 bits with its sign would take ten.
  w.Varint(static_cast<uint32_t>(seq));
  // The length of "emitBatch", which must match the text appended next.
  w.Varint(9);
  w.out().append("emitBatch");
  w.BeginStruct();  // arguments
  // The batch is argument 1, the only id DecodeEmitBatch reads at this level.
  w.Field(kStruct, 1);
  w.BeginStruct();  // Batch
  if (batch.process) {
    w.Field(kStruct, 1);
    w.BeginStruct();
    w.Str(1, batch.process->service_name);
    if (!batch.process->tags.empty()) WriteTags(w, 2, batch.process->tags);
    w.EndStruct();
  }
  // Written even with no spans, as a size of 0. Its header depends on the process: after field 1
  // it is 0x19, and without a process 0x29.
  w.ListHeader(2, kStruct, batch.spans.size());
  for (const auto& s : batch.spans) {
    w.BeginStruct();
    w.I64(1, s.trace_id_low);
    w.I64(2, s.trace_id_high);
    w.I64(3, s.span_id);
    w.I64(4, s.parent_span_id);
    w.Str(5, s.operation_name);
    // Empty lists of references, tags and logs are left out, and the decoder then leaves those
    // vectors empty.
    if (!s.references.empty()) {
      w.ListHeader(6, kStruct, s.references.size());
      for (const auto& ref : s.references) {
        w.BeginStruct();
        w.I32(1, static_cast<int32_t>(ref.ref_type));
        w.I64(2, ref.trace_id_low);
        w.I64(3, ref.trace_id_high);
        w.I64(4, ref.span_id);
        w.EndStruct();
      }
    }
    w.I32(7, s.flags);
    w.I64(8, s.start_time);
    w.I64(9, s.duration);
    if (!s.tags.empty()) WriteTags(w, 10, s.tags);
    if (!s.logs.empty()) {
      w.ListHeader(11, kStruct, s.logs.size());
      for (const auto& l : s.logs) {
        w.BeginStruct();
        w.I64(1, l.timestamp);
        // List elements have no field header, so each log is only BeginStruct, its fields and
        // EndStruct. The tag list is written here even when it is empty.
        WriteTags(w, 2, l.fields);
        w.EndStruct();
      }
    }
    w.EndStruct();
  }
  // Left out when not set, so a missing number stays distinct from 0 after decoding.
  if (batch.seq_no) w.I64(3, *batch.seq_no);
  w.EndStruct();  // Batch
  w.EndStruct();  // arguments
  // out() returns a reference, so without the move the string would be copied.
  return std::move(w.out());
}

}  // namespace quorv::traces::receivers::jaeger
