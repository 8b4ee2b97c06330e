#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/labels/labels.h"

// Label sets packed into one text, for state that outlives many scrapes: each label is its name length and value
// length as unsigned LEB128 varints, then the name and value bytes, with no count, header or terminator. The
// layout is a pure function of the label sequence, so equal sequences pack to equal texts and the packed text
// serves as a map key.
namespace quorv::labels {

// Appends the packed form of ls to buf and returns the number of bytes appended.
size_t AppendCompact(std::string& buf, const Labels& ls);

// A packed text that someone else owns (a CompactLabels, a builder's buffer).
class CompactLabelsView {
 public:
  CompactLabelsView() = default;
  explicit CompactLabelsView(std::string_view packed) : buf_(packed) {}

  std::string_view Bytes() const { return buf_; }
  bool IsEmpty() const { return buf_.empty(); }

  // Calls f(name, value) for each label in stored order until it returns false. The views point into the packed
  // text. A text cut inside a length or a label ends the walk there.
  template <class F>
  void Range(F&& f) const {
    size_t i = 0;
    const size_t n = buf_.size();
    while (n - i >= 2) {
      uint64_t name_len, value_len;
      const auto b0 = static_cast<unsigned char>(buf_[i]);
      const auto b1 = static_cast<unsigned char>(buf_[i + 1]);
      if (b0 < 0x80 && b1 < 0x80) {
        name_len = b0;
        value_len = b1;
        i += 2;
      } else if (!ReadVarint(i, name_len) || !ReadVarint(i, value_len)) {
        return;
      }
      if (name_len > n - i || value_len > n - i - name_len) return;
      const std::string_view name = buf_.substr(i, name_len);
      const std::string_view value = buf_.substr(i + name_len, value_len);
      i += name_len + value_len;
      if (!f(name, value)) return;
    }
  }

  // A borrowed set over the packed texts, sorted as packed; valid while the packed text is.
  Labels ToLabels() const;

  bool operator==(const CompactLabelsView& other) const { return buf_ == other.buf_; }

  template <class H>
  friend H AbslHashValue(H h, const CompactLabelsView& c) {
    return H::combine(std::move(h), c.buf_);
  }

 private:
  bool ReadVarint(size_t& i, uint64_t& out) const;

  std::string_view buf_;
};

// An owned packed label set: one heap block (its length, then the packed text) behind one pointer, so a
// remembered series costs 8 bytes plus the block. Copying copies the block; the empty set holds none.
class CompactLabels {
 public:
  CompactLabels() = default;
  explicit CompactLabels(std::string_view packed);
  CompactLabels(const CompactLabels& other) : CompactLabels(other.Bytes()) {}
  CompactLabels(CompactLabels&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
  CompactLabels& operator=(const CompactLabels& other);
  CompactLabels& operator=(CompactLabels&& other) noexcept {
    std::swap(data_, other.data_);
    return *this;
  }
  ~CompactLabels();

  static CompactLabels FromLabels(const Labels& ls);

  std::string_view Bytes() const;
  bool IsEmpty() const { return data_ == nullptr; }
  CompactLabelsView View() const { return CompactLabelsView(Bytes()); }
  // A fresh copy of the text; the empty set stays empty without allocating.
  CompactLabels Clone() const { return *this; }

  template <class F>
  void Range(F&& f) const {
    View().Range(std::forward<F>(f));
  }
  Labels ToLabels() const { return View().ToLabels(); }

  // Bytes of the heap block (allocator overhead not included).
  size_t AllocatedBytes() const;

  bool operator==(const CompactLabels& other) const { return Bytes() == other.Bytes(); }

  template <class H>
  friend H AbslHashValue(H h, const CompactLabels& c) {
    return H::combine(std::move(h), c.Bytes());
  }

 private:
  char* data_ = nullptr;
};

// Packs sets into one reusable buffer.
class CompactLabelBuilder {
 public:
  // Empties the buffer (keeping its room) and packs ls into it.
  void Build(const Labels& ls) {
    buf_.clear();
    AppendCompact(buf_, ls);
  }
  // A copy of the buffer, valid for ever.
  CompactLabels AsCompact() const { return CompactLabels(buf_); }
  // The buffer itself, valid until the next Build on this builder; for lookups and short-lived keys.
  CompactLabelsView AsCompactUnsafe() const { return CompactLabelsView(buf_); }

 private:
  std::string buf_;
};

}  // namespace quorv::labels

template <>
struct std::hash<quorv::labels::CompactLabels> {
  size_t operator()(const quorv::labels::CompactLabels& c) const { return std::hash<std::string_view>()(c.Bytes()); }
};
