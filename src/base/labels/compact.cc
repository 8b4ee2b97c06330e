/*
 * Packs labels into one byte string and unpacks them again. An owned set puts a varint length in
 * front of the packed text in a single allocation, and its pointer is null exactly when the text
 * is empty. Bytes() strips that length, so comparing, hashing and walking see the packed text
 * alone.
 */
#include "base/labels/compact.h"

#include <cstring>
#include <vector>

namespace quorv::labels {

namespace {

void AppendVarint(std::string& buf, uint64_t v) {
  // Seven bits go out per byte, lowest first, with the top bit meaning that more follow: 300
  // becomes AC 02.
  while (v >= 0x80) {
    buf.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  buf.push_back(static_cast<char>(v));
}

// The block: a varint length, then the packed bytes.
uint64_t DecodeBlockLength(const char* data, size_t& header) {
  uint64_t v = 0;
  int shift = 0;
  header = 0;
  // There is no end check: this reads only blocks written by the constructor, which start with a
  // complete varint.
  for (;;) {
    const auto b = static_cast<unsigned char>(data[header++]);
    v |= uint64_t(b & 0x7F) << shift;
    if (b < 0x80) return v;
    shift += 7;
  }
}

}  // namespace

size_t AppendCompact(std::string& buf, const Labels& ls) {
  const size_t start = buf.size();
  size_t need = 0;
  // Two length bytes per label are exact while both lengths stay below 128; longer texts need
  // more, and appending then grows the buffer.
  for (const Label& l : ls) need += l.name.size() + l.value.size() + 2;
  buf.reserve(start + need);
  for (const Label& l : ls) {
    if (l.name.size() <= 127 && l.value.size() <= 127) {
      buf.push_back(static_cast<char>(l.name.size()));
      buf.push_back(static_cast<char>(l.value.size()));
    } else {
      AppendVarint(buf, l.name.size());
      AppendVarint(buf, l.value.size());
    }
    buf.append(l.name);
    buf.append(l.value);
  }
  return buf.size() - start;
}

bool CompactLabelsView::ReadVarint(size_t& i, uint64_t& out) const {
  out = 0;
  // Ten bytes carry 64 bits, so a longer run of continuation bytes fails, as does a text that ends
  // inside a varint.
  for (int shift = 0; shift < 64 && i < buf_.size(); shift += 7) {
    const auto b = static_cast<unsigned char>(buf_[i++]);
    out |= uint64_t(b & 0x7F) << shift;
    if (b < 0x80) return true;
  }
  return false;
}

Labels CompactLabelsView::ToLabels() const {
  std::vector<Label> pairs;
  Range([&pairs](std::string_view name, std::string_view value) {
    pairs.push_back({name, value});
    return true;
  });
  return Labels::Borrow(std::move(pairs));
}

CompactLabels::CompactLabels(std::string_view packed) {
  if (packed.empty()) return;
  std::string header;
  AppendVarint(header, packed.size());
  data_ = new char[header.size() + packed.size()];
  std::memcpy(data_, header.data(), header.size());
  std::memcpy(data_ + header.size(), packed.data(), packed.size());
}

CompactLabels& CompactLabels::operator=(const CompactLabels& other) {
  // The copy is built before move assignment swaps it in, so a failed allocation leaves the old
  // set intact; the temporary then frees the old block.
  if (this != &other) *this = CompactLabels(other.Bytes());
  return *this;
}

CompactLabels::~CompactLabels() { delete[] data_; }

CompactLabels CompactLabels::FromLabels(const Labels& ls) {
  std::string buf;
  AppendCompact(buf, ls);
  return CompactLabels(buf);
}

std::string_view CompactLabels::Bytes() const {
  if (!data_) return {};
  size_t header;
  const uint64_t n = DecodeBlockLength(data_, header);
  return std::string_view(data_ + header, n);
}

size_t CompactLabels::AllocatedBytes() const {
  if (!data_) return 0;
  size_t header;
  const uint64_t n = DecodeBlockLength(data_, header);
  return header + n;
}

}  // namespace quorv::labels
