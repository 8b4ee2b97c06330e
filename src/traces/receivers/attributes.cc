/*
 * Edits attribute lists in place by linear search and turns identifiers into big-endian bytes and
 * hex text.
 */
#include "traces/receivers/attributes.h"

namespace quorv::traces::receivers {

namespace otlp = wire::otlp;

void PutAttr(otlp::Attributes& attrs, std::string_view key, otlp::AnyValue value) {
  for (auto& kv : attrs) {
    if (kv.key == key) {
      kv.value = std::move(value);
      return;
    }
  }
  // Reached only when the key is absent, which keeps keys unique and in first-insertion order.
  attrs.push_back(otlp::KeyValue{std::string(key), std::move(value)});
}

// The result points into attrs, so don't hold it across PutAttr or TakeAttr. Null means the key is
// absent.
const otlp::AnyValue* FindAttr(const otlp::Attributes& attrs, std::string_view key) {
  for (const auto& kv : attrs) {
    if (kv.key == key) return &kv.value;
  }
  return nullptr;
}

std::optional<otlp::AnyValue> TakeAttr(otlp::Attributes& attrs, std::string_view key) {
  for (auto it = attrs.begin(); it != attrs.end(); ++it) {
    if (it->key == key) {
      // Moved out first, because erase destroys the entry.
      otlp::AnyValue v = std::move(it->value);
      attrs.erase(it);
      return v;
    }
  }
  return std::nullopt;
}

otlp::SpanID SpanIDFromUint64(uint64_t v) {
  otlp::SpanID id{};
  // Highest byte first: 0x0102 gives six zero bytes, then 01, 02.
  for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  return id;
}

otlp::TraceID TraceIDFromUint64s(uint64_t high, uint64_t low) {
  otlp::TraceID id{};
  for (int i = 0; i < 8; ++i) {
    id[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
    id[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  return id;
}

std::string HexID(std::span<const uint8_t> id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(id.size() * 2);
  for (uint8_t b : id) {
    // High nibble first, so 0x0A prints as "0a" and leading zeros stay.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace quorv::traces::receivers
