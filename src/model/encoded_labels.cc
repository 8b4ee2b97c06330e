/*
 * Writes labels as length-prefixed wire messages and reads them back as views into the same bytes.
 * EncodedLabels decodes each message as it is walked, so Get and ToLabels copy no text and their
 * results last only as long as the table's messages.
 */
#include "model/encoded_labels.h"

#include <algorithm>

#include "wire/varint.h"

namespace quorv::model {
namespace {

void AppendVarint(std::string& out, uint64_t x) {
  // A varint carries 7 bits per byte, so a 64-bit value takes at most 10.
  uint8_t bytes[10];
  out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(wire::PutVarint(bytes, x) - bytes));
}

// Reads a varint at message[*i] that AppendVarint wrote.
size_t ReadVarint(std::string_view message, size_t* i) {
  size_t v = 0;
  for (int shift = 0; *i < message.size(); shift += 7) {
    const auto b = static_cast<unsigned char>(message[(*i)++]);
    v |= static_cast<size_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  return v;
}

}  // namespace

void AppendLabelMessage(std::string& out, std::string_view name, std::string_view value) {
  out.push_back('\x0A');
  // The 2 counts the inner tag bytes: job and x give 2 + 1 + 3 + 1 + 1 = 8.
  AppendVarint(out, 2 + wire::VarintLen(name.size()) + name.size() + wire::VarintLen(value.size()) + value.size());
  out.push_back('\x0A');
  AppendVarint(out, name.size());
  out.append(name);
  out.push_back('\x12');
  AppendVarint(out, value.size());
  out.append(value);
}

EncodedLabel DecodeLabelMessage(std::string_view m) {
  // Short names and values (below 128 bytes) have one-byte lengths: the usual case reads fixed places.
  if (m.size() >= 6 && static_cast<unsigned char>(m[1]) < 0x80 && static_cast<unsigned char>(m[3]) < 0x80) {
    const size_t name_len = static_cast<unsigned char>(m[3]);
    // Position of the value's length byte: for __name__ and up it is 4 + 8 + 1 = 13, and the value
    // starts at 14.
    const size_t at = 4 + name_len + 1;
    if (at < m.size() && static_cast<unsigned char>(m[at]) < 0x80) {
      return {m.substr(4, name_len), m.substr(at + 1), m};
    }
  }
  size_t i = 1;
  ReadVarint(m, &i);
  ++i;
  const size_t name_len = ReadVarint(m, &i);
  const std::string_view name = m.substr(i, name_len);
  i += name_len + 1;
  ReadVarint(m, &i);
  // substr throws when its start lies past the end, hence the clamp.
  return {name, m.substr(std::min(i, m.size())), m};
}

std::string_view EncodedLabels::Get(std::string_view name) const {
  for (const EncodedLabel l : *this) {
    if (l.name == name) return l.value;
  }
  return {};
}

void EncodedLabels::ToLabels(labels::Labels& out) const {
  out.Reset();
  out.Reserve(Len());
  for (const EncodedLabel l : *this) out.Push(l.name, l.value);
}

}  // namespace quorv::model
