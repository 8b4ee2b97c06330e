/*
 * Encodes, decodes and prints the span, batch, collector and index messages. A Schema
 * specialization lists a message's fields as types, and fold expressions run the per-field
 * templates over that list. SizeOf, PutOf, UnmarshalOf and StringOf pick the list for a message;
 * Tag and TagValue, which hold a variant, specialize those four instead. A macro at the end then
 * defines the public methods on top of them. Nested messages are reached through their own public
 * methods, so the templates recurse from one message to the next.
 */
#include "wire/slimspan/slim_span.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <type_traits>

#include "wire/decoder.h"
#include "wire/encoder.h"
#include "wire/enum_string.h"
#include "wire/file_errors.h"

// Every message but the two with a oneof is described by a table of its fields (number, schema name, member), and
// one set of templates sizes, writes, reads and prints any table. The tables are types, so each message's code is
// unrolled at compile time as a hand-written codec would be.
namespace quorv::wire::slimspan {
namespace {

// One set of decode errors for all messages here, looked up on first use and kept.
const FileErrors& Errs() {
  static const FileErrors& errs = ErrorsOfFile(kSchemaFile);
  return errs;
}

// Carries a string literal as a template argument, which a plain character pointer to a literal
// cannot do. N is deduced from the literal and includes its terminating zero.
template <size_t N>
struct Lit {
  // Must stay public: a class type can be a template argument only if its members are public and
  // themselves usable that way.
  char s[N];
  constexpr Lit(const char (&v)[N]) {  // NOLINT(google-explicit-constructor): used as a template argument
    for (size_t i = 0; i < N; ++i) s[i] = v[i];
  }
  // Drops the terminating zero: "key" has N = 4 and gives a view of length 3.
  constexpr std::string_view View() const { return {s, N - 1}; }
};

// One field: its number, its schema name and the member that holds it. Fixed marks a fixed64 member (the only
// integer whose wire type its C++ type does not tell).
template <int32_t Num, Lit Name, auto Member, bool Fixed = false>
struct F {
  static constexpr int32_t kNum = Num;
  static constexpr std::string_view kName = Name.View();
  // A pointer to member, so m.*kMember reaches the field in any given message without an offset
  // table at run time.
  static constexpr auto kMember = Member;
  static constexpr bool kFixed = Fixed;
};

// An empty type whose only content is its parameter list. A value of it is passed just so that the
// compiler can deduce the fields.
template <class... Fs>
struct Fields {};

// Declared but not defined, so using the generic templates on a message without a table fails to
// compile.
template <class M>
struct Schema;

// These traits sort members by shape: optional and shared members are single nested messages with
// presence, vectors are repeated fields.
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsShared = false;
// Matches shared pointers to const only. A pointer to a mutable message matches no trait and stops
// at the static_assert in FieldSize.
template <class T>
inline constexpr bool kIsShared<std::shared_ptr<const T>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;

// "trace_id" -> "TraceId": the member name that decode errors quote.
std::string CamelName(std::string_view name) {
  std::string out;
  bool upper = true;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // Only a to z are shifted. A digit or capital after an underscore is copied as it is, but
    // still uses up the flag, so the letter after it stays lower case.
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

// Gives the one wire type DecodeField accepts for a field. Vectors are length-delimited because
// their elements are strings or messages; there is no packed form for numbers here.
template <class Fd, class T>
constexpr int WireTypeOf() {
  if constexpr (std::is_same_v<T, std::string> || kIsOptional<T> || kIsShared<T> || kIsVector<T>) {
    return kWireBytes;
  } else if constexpr (std::is_same_v<T, float>) {
    return kWireFixed32;
  } else if constexpr (std::is_same_v<T, double> || Fd::kFixed) {
    return kWireFixed64;
  } else {
    return kWireVarint;
  }
}

// ---- sizes ----

template <class E>
size_t ElementSize(int32_t n, const E& e) {
  // No test for emptiness: an empty string in a list still takes a key and a zero length, two
  // bytes at number 1, so the number of elements survives.
  if constexpr (std::is_same_v<E, std::string>) {
    return BytesFieldSize(n, e.size());
  } else {
    return MessageFieldSize(n, e);
  }
}

// The order of the tests matters. float and double also count as signed types and bool as an
// unsigned one, so they are handled before the integer branches, and the Fixed mark must be seen
// before an integer is taken for a varint.
template <class Fd, class T>
size_t FieldSize(const T& v) {
  constexpr int32_t n = Fd::kNum;
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty() ? 0 : BytesFieldSize(n, v.size());
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? KeyLen(n) + 1 : 0;
  } else if constexpr (std::is_same_v<T, float>) {
    return v != 0 ? KeyLen(n) + 4 : 0;
  } else if constexpr (std::is_same_v<T, double>) {
    return v != 0 ? KeyLen(n) + 8 : 0;
  } else if constexpr (Fd::kFixed) {
    return v != 0 ? Fixed64FieldSize(n) : 0;
  } else if constexpr (std::is_enum_v<T> || std::is_signed_v<T>) {
    // Widened with its sign, so an int32 of -1 takes ten bytes of varint. Decoding relies on this
    // form to get the negative value back.
    return v != 0 ? VarintFieldSize(n, SignExtend(static_cast<int64_t>(v))) : 0;
  } else if constexpr (std::is_unsigned_v<T>) {
    return v != 0 ? VarintFieldSize(n, v) : 0;
  } else if constexpr (kIsOptional<T> || kIsShared<T>) {
    // A present message counts even if it is empty, as a key and a zero length. Absence is the
    // only thing that leaves it out.
    return v ? MessageFieldSize(n, *v) : 0;
  } else {
    // A member type that none of the branches knows stops the build here instead of being sized
    // wrongly.
    static_assert(kIsVector<T>);
    size_t s = 0;
    for (const auto& e : v) s += ElementSize(n, e);
    return s;
  }
}

template <class M, class... Fs>
size_t SizeOfFields(const M& m, Fields<Fs...> /*unused*/) {
  // Adds up the fields of the table. The trailing zero gives an empty table the size 0.
  return (FieldSize<Fs>(m.*Fs::kMember) + ... + size_t{0});
}

// ---- encoding ----

template <class E>
void PutElement(proto::Buffer& out, int32_t n, const E& e) {
  // Like ElementSize, this writes empty elements too, so the two agree on each element.
  if constexpr (std::is_same_v<E, std::string>) {
    PutBytesField(out, n, e);
  } else {
    PutMessageField(out, n, e);
  }
}

// Must take the same branches under the same conditions as FieldSize. Enclosing messages and the
// text form depend on the two agreeing.
template <class Fd, class T>
void PutField(proto::Buffer& out, const T& v) {
  constexpr int32_t n = Fd::kNum;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.empty()) PutBytesField(out, n, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v) PutVarintField(out, n, 1);
  } else if constexpr (std::is_same_v<T, float>) {
    // NaN passes this test and is written bit for bit; -0 equals zero and is left out.
    if (v != 0) {
      PutKey(out, n, kWireFixed32);
      out.EncodeFixed32(std::bit_cast<uint32_t>(v));
    }
  } else if constexpr (std::is_same_v<T, double>) {
    if (v != 0) PutDoubleField(out, n, v);
  } else if constexpr (Fd::kFixed) {
    if (v != 0) PutFixed64Field(out, n, v);
  } else if constexpr (std::is_enum_v<T> || std::is_signed_v<T>) {
    if (v != 0) PutVarintField(out, n, SignExtend(static_cast<int64_t>(v)));
  } else if constexpr (std::is_unsigned_v<T>) {
    if (v != 0) PutVarintField(out, n, v);
  } else if constexpr (kIsOptional<T> || kIsShared<T>) {
    if (v) PutMessageField(out, n, *v);
  } else {
    for (const auto& e : v) PutElement(out, n, e);
  }
}

// The comma fold runs from left to right, so fields are written in table order, and a table has to
// list its numbers in ascending order to keep the bytes that way.
template <class M, class... Fs>
void PutFields(proto::Buffer& out, const M& m, Fields<Fs...> /*unused*/) {
  (PutField<Fs>(out, m.*Fs::kMember), ...);
}

// ---- decoding ----

template <class Fd, class T>
Error DecodeField(Decoder& d, int wire_type, T& v) {
  // Checked before any payload is read, so a mismatch leaves the member untouched. The error
  // quotes the name in the form "TraceId" for trace_id.
  if (wire_type != WireTypeOf<Fd, T>()) return d.WrongWireType(CamelName(Fd::kName), wire_type);
  if constexpr (std::is_same_v<T, std::string>) {
    return d.Bytes(v);
  } else if constexpr (std::is_same_v<T, float>) {
    uint32_t bits = 0;
    if (Error e = d.Fixed32(bits)) return e;
    v = std::bit_cast<float>(bits);
    return {};
  } else if constexpr (std::is_same_v<T, double>) {
    return d.Double(v);
  } else if constexpr (Fd::kFixed) {
    return d.Fixed64(v);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    uint64_t x = 0;
    if (Error e = d.Varint(x)) return e;
    if constexpr (std::is_same_v<T, bool>) {
      // Any nonzero varint is true, not just 1.
      v = x != 0;
    } else if constexpr (std::is_enum_v<T>) {
      // The low 32 bits are read as a signed number, so the ten-byte form of -1 comes back as -1.
      // Numbers the enum does not name are stored as they are.
      v = static_cast<T>(static_cast<int32_t>(x));
    } else {
      // Narrower integers keep the low bits: an int32 gets its negative value back from the
      // sign-extended varint, and 0x100000005 becomes 5.
      v = static_cast<T>(x);
    }
    return {};
  } else {
    std::span<const uint8_t> payload;
    if (Error e = d.Bytes(payload)) return e;
    if constexpr (kIsOptional<T>) {
      // An existing message is kept and decoded into, so a second occurrence merges with the
      // first.
      if (!v) v.emplace();
      return v->Unmarshal(payload);
    } else if constexpr (kIsShared<T>) {
      using Inner = typename T::element_type;
      // The pointee is const and other holders may share it, so it is never changed in place. The
      // input is merged into a copy, or into a new message if there was none, and the pointer then
      // moves to it; other holders keep seeing the old content.
      auto fresh =
          v ? std::make_shared<std::remove_const_t<Inner>>(*v) : std::make_shared<std::remove_const_t<Inner>>();
      // The error is held back until the pointer has been replaced, so a failed decode leaves the
      // partly merged copy in v, much as the optional branch leaves a partly merged message.
      Error e = fresh->Unmarshal(payload);
      v = std::move(fresh);
      return e;
    } else if constexpr (std::is_same_v<typename T::value_type, std::string>) {
      v.emplace_back().assign(reinterpret_cast<const char*>(payload.data()), payload.size());
      return {};
    } else {
      // The element joins the list before its content is decoded, so after an error the last
      // element may be incomplete.
      return v.emplace_back().Unmarshal(payload);
    }
  }
}

// Fields absent from the input keep their values; nothing is cleared at the start. Decode into a
// new message to get just what the input holds.
template <class M, class... Fs>
Error UnmarshalFields(M& m, std::span<const uint8_t> data, Fields<Fs...> /*unused*/) {
  Decoder d(data, Errs(), M::kMessageName);
  // An empty table expands to code that uses neither parameter, hence the attributes.
  return d.Fields([&]([[maybe_unused]] int32_t field, [[maybe_unused]] int wire_type) -> Error {
    Error result;
    // For the matching number, the comma expression decodes the field into result and then yields
    // true, which ends the search even when decoding failed. With no match, or with an empty
    // table, the fold is false and the field is skipped.
    bool known = ((field == Fs::kNum && (result = DecodeField<Fs>(d, wire_type, m.*Fs::kMember), true)) || ...);
    return known ? result : d.SkipField();
  });
}

// ---- text form ----

void PrintQuoted(std::string& out, std::string_view s) {
  out += '"';
  // Taken as unsigned so that bytes from 0x80 up do not turn negative, which would upset both the
  // range test and the octal output.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          // Always three digits, so a digit that follows cannot be read as part of the escape:
          // byte 1 and then '2' gives \0012. Byte 0xE9 gives \351.
          fmt::format_to(std::back_inserter(out), "\\{:03o}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Shortest text that reads back to the same value; inf, -inf and nan as such.
template <class T>
void PrintFloat(std::string& out, T v) {
  // T stays float for float members; widened to double, 0.1f would print as 0.10000000149011612
  // instead of 0.1.
  fmt::format_to(std::back_inserter(out), "{}", v);
}

// Produces name:"text" for a string and name:<...> for a message, with a closing space that
// separates it from the next field. The inner text is the element's own String().
template <class E>
void PrintElement(std::string& out, std::string_view name, const E& e) {
  out += name;
  out += ':';
  if constexpr (std::is_same_v<E, std::string>) {
    PrintQuoted(out, e);
    out += ' ';
  } else {
    out += '<';
    out += e.String();
    out += "> ";
  }
}

// A field as the encoding would write it: left out when the encoding leaves it out.
template <class Fd, class T>
void PrintField(std::string& out, const T& v) {
  if constexpr (kIsVector<T>) {
    // One entry per element, each repeating the field name; empty elements are shown, as they are
    // in the encoding.
    for (const auto& e : v) PrintElement(out, Fd::kName, e);
  } else if constexpr (kIsOptional<T> || kIsShared<T>) {
    if (v) PrintElement(out, Fd::kName, *v);
  } else {
    // Asks the sizing code instead of testing for zero again, so the text and the encoding cannot
    // disagree about which fields are present.
    if (FieldSize<Fd>(v) == 0) return;
    out += Fd::kName;
    out += ':';
    if constexpr (std::is_same_v<T, std::string>) {
      PrintQuoted(out, v);
    } else if constexpr (std::is_same_v<T, bool>) {
      out += v ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
      PrintFloat(out, v);
    } else if constexpr (std::is_enum_v<T>) {
      out += EnumString(v);
    } else {
      fmt::format_to(std::back_inserter(out), "{}", v);
    }
    out += ' ';
  }
}

// Fields come in table order and the last one keeps its closing space. A RootSpanType with svc "a"
// and an empty op prints as svc:"a" and a space.
template <class M, class... Fs>
std::string PrintFields(const M& m, Fields<Fs...> /*unused*/) {
  std::string out;
  (PrintField<Fs>(out, m.*Fs::kMember), ...);
  return out;
}

// ---- the oneof messages ----

// The value of a oneof member: written whenever it is the set member, zero or not.
size_t OneofSize(int32_t n, const std::variant<std::monostate, std::string, bool, double>& v) {
  // The variant index maps to the field number: 1, 2 and 3 stand for n, n + 1 and n + 2. The key
  // length is taken from the member's own number. An empty string or false still has a size; only
  // the unset variant gives 0.
  switch (v.index()) {
    case 1: return BytesFieldSize(n, std::get<1>(v).size());
    case 2: return KeyLen(n + 1) + 1;
    case 3: return KeyLen(n + 2) + 8;
    default: return 0;
  }
}

// Members at numbers n (string), n + 1 (bool) and n + 2 (double).
void PutOneof(proto::Buffer& out, int32_t n, const std::variant<std::monostate, std::string, bool, double>& v) {
  switch (v.index()) {
    case 1: PutBytesField(out, n, std::get<1>(v)); break;
    // False is written as an explicit 0, since leaving it out would make the set member look
    // unset.
    case 2: PutVarintField(out, n + 1, std::get<2>(v) ? 1 : 0); break;
    case 3: PutDoubleField(out, n + 2, std::get<3>(v)); break;
    default: break;
  }
}

// Decodes member number field (n, n + 1 or n + 2), replacing whichever member was set.
Error DecodeOneof(Decoder& d, int32_t n, int32_t field, int wire_type, std::span<const std::string_view, 3> members,
                  std::variant<std::monostate, std::string, bool, double>& v) {
  // Callers must have checked that field lies in n to n + 2, as k indexes the arrays below. With n
  // = 2, field 4 gives k = 2, the double.
  const int k = field - n;
  static constexpr int kWireTypes[3] = {kWireBytes, kWireVarint, kWireFixed64};
  if (wire_type != kWireTypes[k]) return d.WrongWireType(CamelName(members[static_cast<size_t>(k)]), wire_type);
  switch (k) {
    case 0: {
      std::string s;
      // Read into a local first, so a failed read keeps the member that was set before.
      if (Error e = d.Bytes(s)) return e;
      v = std::move(s);
      return {};
    }
    case 1: {
      uint64_t x = 0;
      if (Error e = d.Varint(x)) return e;
      // The comparison yields a bool, and that type is what selects the bool alternative of the
      // variant.
      v = x != 0;
      return {};
    }
    default: {
      double x = 0;
      if (Error e = d.Double(x)) return e;
      v = x;
      return {};
    }
  }
}

void PrintOneof(std::string& out, std::span<const std::string_view, 3> members,
                const std::variant<std::monostate, std::string, bool, double>& v) {
  if (v.index() == 0) return;
  // Index 0 means unset and has returned already, so the names start at index 1.
  out += members[v.index() - 1];
  out += ':';
  switch (v.index()) {
    case 1: PrintQuoted(out, std::get<1>(v)); break;
    case 2: out += std::get<2>(v) ? "true" : "false"; break;
    default: PrintFloat(out, std::get<3>(v)); break;
  }
  out += ' ';
}

// Names in variant order: string, bool, double. The two messages use the same order but name the
// last two differently, and both the printed text and the decode errors draw on these arrays.
constexpr std::string_view kTagMembers[3] = {"string_value", "bool_value", "numeric_value"};
constexpr std::string_view kTagValueMembers[3] = {"string_value", "boolean_value", "number_value"};

// Allocated once and never freed, so references handed out by the getters stay valid even while
// static objects are being destroyed at exit.
const std::string& EmptyString() {
  static const std::string* empty = new std::string();
  return *empty;
}

// ---- field tables ----

using SE = SlimSpan::Event;
using SL = SlimSpan::SpanLink;

// In this and the following tables the position of an entry sets its place in the output, and its
// number and member type set the wire form. Changing a number or type changes the format for data
// already written.
template <>
struct Schema<DroppedTag> {
  using Fields = slimspan::Fields<F<1, "key", &DroppedTag::key>, F<2, "count", &DroppedTag::count>>;
};
// The true in the first entry makes timestamp_nanos a fixed64: eight bytes whatever its size, and
// a varint at number 1 is refused.
template <>
struct Schema<SE> {
  using Fields = slimspan::Fields<F<1, "timestamp_nanos", &SE::timestamp_nanos, true>, F<2, "name", &SE::name>,
                                  F<3, "tags", &SE::tags>, F<4, "dropped_tags_count", &SE::dropped_tags_count>>;
};
template <>
struct Schema<SL> {
  using Fields = slimspan::Fields<F<1, "linked_trace_id", &SL::linked_trace_id>,
                                  F<2, "linked_span_id", &SL::linked_span_id>, F<3, "trace_state", &SL::trace_state>,
                                  F<4, "tags", &SL::tags>, F<5, "dropped_tags_count", &SL::dropped_tags_count>>;
};
// Number 13 has no entry, so it is skipped when it arrives. From number 16 on the key takes two
// bytes.
template <>
struct Schema<SlimSpan> {
  using S = SlimSpan;
  using Fields = slimspan::Fields<
      F<1, "trace_id", &S::trace_id>, F<2, "span_id", &S::span_id>, F<3, "parent_span_id", &S::parent_span_id>,
      F<4, "svc", &S::svc>, F<5, "op", &S::op>, F<6, "start_time_nanos", &S::start_time_nanos>,
      F<7, "duration_nanos", &S::duration_nanos>, F<8, "sampling_priority", &S::sampling_priority>,
      F<9, "status", &S::status>, F<10, "span_kind", &S::span_kind>, F<11, "tags", &S::tags>,
      F<12, "process_tags", &S::process_tags>, F<14, "events", &S::events>, F<15, "status_message", &S::status_message>,
      F<16, "links", &S::links>, F<17, "official_size", &S::official_size>>;
};
template <>
struct Schema<Batch> {
  using Fields = slimspan::Fields<F<1, "tags", &Batch::tags>, F<2, "spans", &Batch::spans>,
                                  F<3, "dropped_tags", &Batch::dropped_tags>>;
};
template <>
struct Schema<IngestSpanBatchRequest> {
  using Fields = slimspan::Fields<F<1, "batch", &IngestSpanBatchRequest::batch>>;
};
// An empty table: nothing is written, the text is empty, and any well-formed field in the input is
// skipped.
template <>
struct Schema<IngestSpanBatchResponse> {
  using Fields = slimspan::Fields<>;
};
template <>
struct Schema<TagRule> {
  using Fields = slimspan::Fields<F<1, "source_attribute_name", &TagRule::source_attribute_name>,
                                  F<2, "dest_attribute_name", &TagRule::dest_attribute_name>,
                                  F<3, "value_type", &TagRule::value_type>>;
};
template <>
struct Schema<SpanDecoratorConfig> {
  using Fields = slimspan::Fields<F<1, "enabled", &SpanDecoratorConfig::enabled>,
                                  F<2, "tag_rules", &SpanDecoratorConfig::tag_rules>>;
};
template <>
struct Schema<SpanBatchSenderConfig> {
  using S = SpanBatchSenderConfig;
  using Fields =
      slimspan::Fields<F<1, "client_deadline_seconds", &S::client_deadline_seconds>,
                       F<2, "max_queue_length", &S::max_queue_length>, F<3, "worker_pool_size", &S::worker_pool_size>,
                       F<4, "use_gzip_compression", &S::use_gzip_compression>,
                       F<5, "send_message_max_size_bytes", &S::send_message_max_size_bytes>,
                       F<6, "send_max_retries", &S::send_max_retries>>;
};
template <>
struct Schema<BinaryReceiverConfig> {
  using Fields = slimspan::Fields<F<1, "enabled", &BinaryReceiverConfig::enabled>>;
};
template <>
struct Schema<CollectorConfig> {
  using C = CollectorConfig;
  using Fields = slimspan::Fields<
      F<1, "tag_rules", &C::tag_rules>, F<2, "allow_all_tags", &C::allow_all_tags>, F<3, "kubernetes", &C::kubernetes>,
      F<4, "span_batch_sender_config", &C::span_batch_sender_config>, F<5, "bin_receiver", &C::bin_receiver>>;
};
template <>
struct Schema<TagEncountered> {
  using T = TagEncountered;
  using Fields =
      slimspan::Fields<F<1, "name", &T::name>, F<2, "value_type", &T::value_type>,
                       F<3, "dropped_count", &T::dropped_count>, F<4, "dropped_bytes", &T::dropped_bytes>,
                       F<5, "converted_count", &T::converted_count>, F<6, "converted_bytes", &T::converted_bytes>>;
};
template <>
struct Schema<CollectorReport> {
  using R = CollectorReport;
  using Fields = slimspan::Fields<F<1, "from_seconds_since_epoch", &R::from_seconds_since_epoch>,
                                  F<2, "to_seconds_since_epoch", &R::to_seconds_since_epoch>,
                                  F<3, "tags_encountered", &R::tags_encountered>>;
};
template <>
struct Schema<SyncCollectorRequest> {
  using Fields = slimspan::Fields<F<1, "collector_report", &SyncCollectorRequest::collector_report>>;
};
template <>
struct Schema<SyncCollectorResponse> {
  using Fields = slimspan::Fields<F<1, "collector_config", &SyncCollectorResponse::collector_config>>;
};
template <>
struct Schema<IngestSpanBinaryBatchRequest> {
  using R = IngestSpanBinaryBatchRequest;
  using Fields =
      slimspan::Fields<F<1, "type", &R::type>, F<2, "batch", &R::batch>, F<3, "collector_tags", &R::collector_tags>>;
};
template <>
struct Schema<IngestSpanBinaryBatchResponse> {
  using Fields = slimspan::Fields<>;
};
template <>
struct Schema<RootSpanType> {
  using Fields = slimspan::Fields<F<1, "svc", &RootSpanType::svc>, F<2, "op", &RootSpanType::op>>;
};
// The only entry is number 5; numbers 1 to 4 are skipped on input.
template <>
struct Schema<TraceIngestConfig> {
  using Fields = slimspan::Fields<F<5, "disallowed_traces", &TraceIngestConfig::disallowed_traces>>;
};
template <>
struct Schema<SlimTrace> {
  using Fields = slimspan::Fields<F<1, "spans", &SlimTrace::spans>>;
};
template <>
struct Schema<SlimTraceGroup> {
  using Fields = slimspan::Fields<F<1, "traces", &SlimTraceGroup::traces>>;
};
template <>
struct Schema<StorePosition> {
  using P = StorePosition;
  using Fields =
      slimspan::Fields<F<1, "offset", &P::offset>, F<2, "length", &P::length>, F<3, "record_index", &P::record_index>>;
};
// Numbering starts at 2, so a field 1 in the input is skipped. The trace id is held as two
// separate fields, high and low.
template <>
struct Schema<IndexRecord> {
  using R = IndexRecord;
  using Fields =
      slimspan::Fields<F<2, "nanos_since_epoch", &R::nanos_since_epoch>, F<3, "store_positions", &R::store_positions>,
                       F<4, "trace_id_high", &R::trace_id_high>, F<5, "trace_id_low", &R::trace_id_low>>;
};
template <>
struct Schema<IndexFragment> {
  using Fields =
      slimspan::Fields<F<1, "store_types", &IndexFragment::store_types>, F<2, "records", &IndexFragment::records>>;
};

// These four templates are the link from a message to its table. Their specializations for Tag and
// TagValue have to come before the macro uses below, which would otherwise instantiate the generic
// versions.
template <class M>
size_t SizeOf(const M& m) {
  return SizeOfFields(m, typename Schema<M>::Fields{});
}
template <class M>
void PutOf(proto::Buffer& out, const M& m) {
  PutFields(out, m, typename Schema<M>::Fields{});
}
template <class M>
Error UnmarshalOf(M& m, std::span<const uint8_t> data) {
  return UnmarshalFields(m, data, typename Schema<M>::Fields{});
}
template <class M>
std::string StringOf(const M& m) {
  return PrintFields(m, typename Schema<M>::Fields{});
}

// Tag: key (1), then the oneof at 2, 3 and 4.
template <>
size_t SizeOf(const Tag& t) {
  // BoolTag("k", true) takes 3 bytes for the key field and 2 for the value, 5 in all.
  return (t.key.empty() ? 0 : BytesFieldSize(1, t.key.size())) + OneofSize(2, t.value);
}
template <>
void PutOf(proto::Buffer& out, const Tag& t) {
  if (!t.key.empty()) PutBytesField(out, 1, t.key);
  PutOneof(out, 2, t.value);
}
template <>
Error UnmarshalOf(Tag& t, std::span<const uint8_t> data) {
  Decoder d(data, Errs(), Tag::kMessageName);
  return d.Fields([&](int32_t field, int wire_type) -> Error {
    if (field == 1) {
      if (wire_type != kWireBytes) return d.WrongWireType("Key", wire_type);
      return d.Bytes(t.key);
    }
    // The range test is what DecodeOneof relies on to index its arrays. If several of these
    // numbers occur, the last one decides both the member and its value.
    if (field >= 2 && field <= 4) return DecodeOneof(d, 2, field, wire_type, kTagMembers, t.value);
    return d.SkipField();
  });
}
// BoolTag("a", false) prints as key:"a" bool_value:false, while a tag whose value is unset shows
// only its key.
template <>
std::string StringOf(const Tag& t) {
  std::string out;
  if (!t.key.empty()) {
    out += "key:";
    PrintQuoted(out, t.key);
    out += ' ';
  }
  PrintOneof(out, kTagMembers, t.value);
  return out;
}

// TagValue: the oneof alone, at 1, 2 and 3.
template <>
size_t SizeOf(const TagValue& t) {
  // The same layout as in Tag, moved down by one because there is no key field, so the string is
  // number 1 here and number 2 there.
  return OneofSize(1, t.value);
}
template <>
void PutOf(proto::Buffer& out, const TagValue& t) {
  PutOneof(out, 1, t.value);
}
template <>
Error UnmarshalOf(TagValue& t, std::span<const uint8_t> data) {
  Decoder d(data, Errs(), TagValue::kMessageName);
  return d.Fields([&](int32_t field, int wire_type) -> Error {
    // Passes base number 1 and this message's own names, so errors speak of BooleanValue where Tag
    // has BoolValue.
    if (field >= 1 && field <= 3) return DecodeOneof(d, 1, field, wire_type, kTagValueMembers, t.value);
    return d.SkipField();
  });
}
template <>
std::string StringOf(const TagValue& t) {
  std::string out;
  PrintOneof(out, kTagValueMembers, t.value);
  return out;
}

}  // namespace

// Defines the public codec methods of one message. MarshalTo appends to a buffer and reports its
// growth; Marshal sizes the message first, so the buffer starts with room for all of it, and
// returns a copy. The string_view overload of Unmarshal reads the same bytes through a cast and
// makes no copy of the input.
#define QUORV_SLIMSPAN_DEFINE(M)                                                                                     \
  size_t M::Size() const { return SizeOf(*this); }                                                                   \
  size_t M::MarshalTo(proto::Buffer& out) const {                                                                    \
    const size_t start = out.Len();                                                                                  \
    PutOf(out, *this);                                                                                               \
    return out.Len() - start;                                                                                        \
  }                                                                                                                  \
  std::string M::Marshal() const {                                                                                   \
    proto::Buffer out = proto::NewBufferWithCapacity(Size());                                                        \
    PutOf(out, *this);                                                                                               \
    return std::string(out.View());                                                                                  \
  }                                                                                                                  \
  Error M::Unmarshal(std::span<const uint8_t> data) { return UnmarshalOf(*this, data); }                             \
  Error M::Unmarshal(std::string_view data) {                                                                        \
    return UnmarshalOf(*this, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size())); \
  }                                                                                                                  \
  std::string M::String() const { return StringOf(*this); }

// A new message needs a line here as well as a table; without it the methods are declared but have
// no definition to link against.
QUORV_SLIMSPAN_DEFINE(Tag)
QUORV_SLIMSPAN_DEFINE(DroppedTag)
QUORV_SLIMSPAN_DEFINE(SlimSpan::Event)
QUORV_SLIMSPAN_DEFINE(SlimSpan::SpanLink)
QUORV_SLIMSPAN_DEFINE(SlimSpan)
QUORV_SLIMSPAN_DEFINE(Batch)
QUORV_SLIMSPAN_DEFINE(IngestSpanBatchRequest)
QUORV_SLIMSPAN_DEFINE(IngestSpanBatchResponse)
QUORV_SLIMSPAN_DEFINE(TagRule)
QUORV_SLIMSPAN_DEFINE(SpanDecoratorConfig)
QUORV_SLIMSPAN_DEFINE(SpanBatchSenderConfig)
QUORV_SLIMSPAN_DEFINE(BinaryReceiverConfig)
QUORV_SLIMSPAN_DEFINE(CollectorConfig)
QUORV_SLIMSPAN_DEFINE(TagEncountered)
QUORV_SLIMSPAN_DEFINE(CollectorReport)
QUORV_SLIMSPAN_DEFINE(SyncCollectorRequest)
QUORV_SLIMSPAN_DEFINE(SyncCollectorResponse)
QUORV_SLIMSPAN_DEFINE(IngestSpanBinaryBatchRequest)
QUORV_SLIMSPAN_DEFINE(IngestSpanBinaryBatchResponse)
QUORV_SLIMSPAN_DEFINE(RootSpanType)
QUORV_SLIMSPAN_DEFINE(TraceIngestConfig)
QUORV_SLIMSPAN_DEFINE(TagValue)
QUORV_SLIMSPAN_DEFINE(SlimTrace)
QUORV_SLIMSPAN_DEFINE(SlimTraceGroup)
QUORV_SLIMSPAN_DEFINE(StorePosition)
QUORV_SLIMSPAN_DEFINE(IndexRecord)
QUORV_SLIMSPAN_DEFINE(IndexFragment)

#undef QUORV_SLIMSPAN_DEFINE

const std::string& Tag::string_value() const { return value.index() == 1 ? std::get<1>(value) : EmptyString(); }
// The getters return a neutral default if another member or none is set, so false here can mean
// false or not a bool at all. Look at the index of value to tell them apart.
bool Tag::bool_value() const { return value.index() == 2 && std::get<2>(value); }
double Tag::numeric_value() const { return value.index() == 3 ? std::get<3>(value) : 0; }

// The reference points into this message when the string is set, so it is good only until value
// changes or the message goes away.
const std::string& TagValue::string_value() const { return value.index() == 1 ? std::get<1>(value) : EmptyString(); }
bool TagValue::boolean_value() const { return value.index() == 2 && std::get<2>(value); }
double TagValue::number_value() const { return value.index() == 3 ? std::get<3>(value) : 0; }

// The argument's type picks the variant member, so the value counts as set even when it is an
// empty string, and likewise for false and 0 below.
Tag StringTag(std::string key, std::string value) { return Tag{std::move(key), std::move(value)}; }
Tag BoolTag(std::string key, bool value) { return Tag{std::move(key), value}; }
Tag NumericTag(std::string key, double value) { return Tag{std::move(key), value}; }

// Compares the batches by content: two absent batches are equal, and an absent one differs from a
// present one even if that is empty. Both are known to be present before either is dereferenced.
bool IngestSpanBatchRequest::operator==(const IngestSpanBatchRequest& o) const {
  if (!batch || !o.batch) return !batch && !o.batch;
  return *batch == *o.batch;
}

}  // namespace quorv::wire::slimspan
