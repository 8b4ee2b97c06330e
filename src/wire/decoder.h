#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/errors/error.h"
#include "base/proto/buffer.h"
#include "wire/file_errors.h"

// The decode loop that every schema message shares: keys, values and lengths read with the codec's checks and
// fixed error texts. Messages name themselves and their members in the texts; the schema file supplies the
// error values.
namespace quorv::wire {

inline constexpr int kWireVarint = 0;
inline constexpr int kWireFixed64 = 1;
inline constexpr int kWireBytes = 2;
inline constexpr int kWireStartGroup = 3;
inline constexpr int kWireEndGroup = 4;
inline constexpr int kWireFixed32 = 5;

// Measures the field that starts at the first byte of data (its key) and returns the number of bytes it
// occupies. Fixed-width and length-delimited fields are not checked against the end of data: the caller does
// that. Groups are followed to their end key whatever its field number, nested groups included.
Result<int64_t> SkipField(std::span<const uint8_t> data, const FileErrors& errs);

// A map entry of texts: field 1 is the key and field 2 the value, each read as a length-delimited text whatever
// its wire type; other fields are skipped. Every field must end inside the entry; a missing member is empty.
Error DecodeMapEntry(std::span<const uint8_t> entry, const FileErrors& errs, std::string_view name, std::string& key,
                     std::string& value);

// Reads one message's bytes front to back. Every read checks what it needs against the bytes that remain before
// it moves on, so nothing is read past the end and no length is trusted before it is checked.
class Decoder {
 public:
  Decoder(std::span<const uint8_t> data, const FileErrors& errs, std::string_view message)
      : buf_(proto::NewBuffer(data)), errs_(&errs), message_(message) {}

  bool More() const { return !buf_.Eof(); }

  // The decode loop: on_field(field number, wire type) is called for every key until the input ends or a call
  // fails. Fields a message does not declare go to SkipField.
  template <class F>
  Error Fields(F&& on_field) {
    while (More()) {
      int32_t field = 0;
      int wire_type = 0;
      if (Error e = Key(field, wire_type)) return e;
      if (Error e = on_field(field, wire_type)) return e;
    }
    return {};
  }

  // The next key. A key of wire type 4, or with a field number of 0 or below, fails.
  Error Key(int32_t& field, int& wire_type);

  // The next key without those checks (map entries read theirs this way).
  Error RawKey(int32_t& field, int& wire_type);

  // At most ten bytes; bits beyond the 64th are dropped.
  Error Varint(uint64_t& v);
  Error Fixed64(uint64_t& v);
  Error Fixed32(uint32_t& v);
  Error Double(double& v);
  // A length-delimited payload, as a view of the input.
  Error Bytes(std::span<const uint8_t>& out);
  Error Bytes(std::string& out);
  // Skips the field whose key Key() has just read.
  Error SkipField();

  // A packed run of values, each read by read_one from a decoder confined to the run: a value that crosses the
  // run's end fails with unexpected EOF instead of reading into what follows.
  template <class F>
  Error Packed(F&& read_one) {
    std::span<const uint8_t> run;
    if (Error e = Bytes(run)) return e;
    Decoder sub(run, *errs_, message_);
    while (sub.More()) {
      if (Error e = read_one(sub)) return e;
    }
    return {};
  }

  // Typed fields: each checks the wire type that Key() gave (failing with the member's name) and reads the value
  // into the member, replacing what it held. Enumerations and 32-bit members take the low 32 bits.
  Error FieldVarint(int wire_type, std::string_view member, uint64_t& v);
  Error FieldInt64(int wire_type, std::string_view member, int64_t& v);
  Error FieldBool(int wire_type, std::string_view member, bool& v);
  Error FieldDouble(int wire_type, std::string_view member, double& v);
  Error FieldFixed64(int wire_type, std::string_view member, uint64_t& v);
  Error FieldBytes(int wire_type, std::string_view member, std::string& v);
  template <class E>
  Error FieldEnum(int wire_type, std::string_view member, E& v) {
    uint64_t x = 0;
    if (Error e = FieldVarint(wire_type, member, x)) return e;
    v = static_cast<E>(static_cast<int32_t>(x));
    return {};
  }
  // A nested message decoded from exactly its payload; the message's own error comes back unchanged.
  template <class M>
  Error FieldMessage(int wire_type, std::string_view member, M& m) {
    if (wire_type != kWireBytes) return WrongWireType(member, wire_type);
    std::span<const uint8_t> payload;
    if (Error e = Bytes(payload)) return e;
    return m.Unmarshal(payload);
  }
  // A repeated message: a new empty element is appended (after the length is checked) and decoded in place.
  template <class V>
  Error FieldAppend(int wire_type, std::string_view member, V& seq) {
    if (wire_type != kWireBytes) return WrongWireType(member, wire_type);
    std::span<const uint8_t> payload;
    if (Error e = Bytes(payload)) return e;
    return seq.emplace_back().Unmarshal(payload);
  }

  // "proto: wrong wireType = %d for field <member>".
  Error WrongWireType(std::string_view member, int wire_type) const;

  const FileErrors& errors() const { return *errs_; }

 private:
  proto::Buffer buf_;  // reads the message's bytes in place
  int64_t key_start_ = 0;
  const FileErrors* errs_;
  std::string_view message_;
};

}  // namespace quorv::wire
