#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/labels/labels.h"

// Labels in the form the series writers put on the wire, as the scrape loop's series cache keeps them.
namespace quorv::model {

// One label as the series writers put it on the wire: the Label message of a remote-write series, as series field
// 1 (0A len, then 0A len name 12 len value), with views of its name and value inside it.
struct EncodedLabel {
  std::string_view name;
  std::string_view value;
  std::string_view message;
};

// Appends the Label message of the pair to out, as EncodedLabel describes it.
void AppendLabelMessage(std::string& out, std::string_view name, std::string_view value);
// The name and value views of a message that AppendLabelMessage wrote.
EncodedLabel DecodeLabelMessage(std::string_view message);

// The message that starts at m, as AppendLabelMessage wrote it: its size is in its length field.
inline std::string_view LabelMessageAt(const char* m) {
  const auto b = static_cast<unsigned char>(m[1]);
  if (b < 0x80) [[likely]]
    return {m, size_t{2} + b};
  size_t len = 0, at = 1;
  for (int shift = 0;; shift += 7) {
    const auto c = static_cast<unsigned char>(m[at++]);
    len |= size_t{c & 0x7Fu} << shift;
    if (c < 0x80) break;
  }
  return {m, at + len};
}

// The labels of a series kept by the scrape loop's series cache: indexes into a table of Label messages, in label
// order, of 16 bits where the table is small enough and of 32 otherwise. The table holds views of the messages, or
// only where each starts (the message tells its own size). Walking it yields EncodedLabel values; the table and the
// indexes belong to the cache.
class EncodedLabels {
 public:
  class iterator {
   public:
    using value_type = EncodedLabel;
    iterator(const EncodedLabels* labels, uint32_t i) : labels_(labels), i_(i) {}
    EncodedLabel operator*() const { return DecodeLabelMessage(labels_->Message(labels_->IdAt(i_))); }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const EncodedLabels* labels_;
    uint32_t i_;
  };

  EncodedLabels() = default;
  EncodedLabels(std::span<const uint32_t> ids, const std::string_view* table, bool plain)
      : EncodedLabels(ids.data(), ids.size(), table, true, false, plain) {}
  EncodedLabels(std::span<const uint16_t> ids, const std::string_view* table, bool plain)
      : EncodedLabels(ids.data(), ids.size(), table, false, false, plain) {}
  EncodedLabels(std::span<const uint32_t> ids, const char* const* starts, bool plain)
      : EncodedLabels(ids.data(), ids.size(), starts, true, true, plain) {}
  EncodedLabels(std::span<const uint16_t> ids, const char* const* starts, bool plain)
      : EncodedLabels(ids.data(), ids.size(), starts, false, true, plain) {}

  // Every name and value is below 128 bytes and no name but __name__ begins with two underscores: the messages
  // can be written one after the other, without looking into them.
  bool Plain() const { return plain_; }
  template <class F>
  void ForEachMessage(F&& f) const {
    if (wide_) {
      EachMessage<uint32_t>(f);
    } else {
      EachMessage<uint16_t>(f);
    }
  }

  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, len_}; }
  size_t Len() const { return len_; }
  // The value of the label with that name, or the empty text.
  std::string_view Get(std::string_view name) const;
  // Replaces out's pairs with views of these labels (out borrows the table's texts).
  void ToLabels(labels::Labels& out) const;

 private:
  EncodedLabels(const void* ids, size_t len, const void* table, bool wide, bool starts, bool plain)
      : ids_(ids), table_(table), len_(static_cast<uint32_t>(len)), wide_(wide), starts_(starts), plain_(plain) {}
  uint32_t IdAt(uint32_t i) const {
    return wide_ ? static_cast<const uint32_t*>(ids_)[i] : static_cast<const uint16_t*>(ids_)[i];
  }
  std::string_view Message(uint32_t id) const {
    if (starts_) return LabelMessageAt(static_cast<const char* const*>(table_)[id]);
    return static_cast<const std::string_view*>(table_)[id];
  }
  template <class Id, class F>
  void EachMessage(F& f) const {
    const std::span ids(static_cast<const Id*>(ids_), len_);
    if (starts_) {
      const auto* starts = static_cast<const char* const*>(table_);
      for (Id id : ids) f(LabelMessageAt(starts[id]));
    } else {
      const auto* views = static_cast<const std::string_view*>(table_);
      for (Id id : ids) f(views[id]);
    }
  }

  const void* ids_ = nullptr;
  const void* table_ = nullptr;
  uint32_t len_ = 0;
  bool wide_ = true;
  bool starts_ = false;  // table_ holds where each message starts, else views of them
  bool plain_ = false;
};

}  // namespace quorv::model
