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

// The labels of a series kept by the scrape loop's series cache: indexes into a table of Label messages, in label
// order, of 16 bits where the table is small enough and of 32 otherwise. Walking it yields EncodedLabel values; the
// table and the indexes belong to the cache.
class EncodedLabels {
 public:
  class iterator {
   public:
    using value_type = EncodedLabel;
    iterator(const void* at, bool wide, const std::string_view* table)
        : at_(static_cast<const unsigned char*>(at)), table_(table), wide_(wide) {}
    EncodedLabel operator*() const { return DecodeLabelMessage(table_[Id()]); }
    iterator& operator++() {
      at_ += wide_ ? sizeof(uint32_t) : sizeof(uint16_t);
      return *this;
    }
    bool operator==(const iterator& o) const { return at_ == o.at_; }

   private:
    uint32_t Id() const {
      return wide_ ? *reinterpret_cast<const uint32_t*>(at_) : *reinterpret_cast<const uint16_t*>(at_);
    }
    const unsigned char* at_;
    const std::string_view* table_;
    bool wide_;
  };

  EncodedLabels() = default;
  EncodedLabels(std::span<const uint32_t> ids, const std::string_view* table, bool plain)
      : ids_(ids.data()), table_(table), len_(static_cast<uint32_t>(ids.size())), wide_(true), plain_(plain) {}
  EncodedLabels(std::span<const uint16_t> ids, const std::string_view* table, bool plain)
      : ids_(ids.data()), table_(table), len_(static_cast<uint32_t>(ids.size())), wide_(false), plain_(plain) {}

  // Every name and value is below 128 bytes and no name but __name__ begins with two underscores: the messages
  // can be written one after the other, without looking into them.
  bool Plain() const { return plain_; }
  template <class F>
  void ForEachMessage(F&& f) const {
    if (wide_) {
      for (uint32_t id : std::span(static_cast<const uint32_t*>(ids_), len_)) f(table_[id]);
    } else {
      for (uint16_t id : std::span(static_cast<const uint16_t*>(ids_), len_)) f(table_[id]);
    }
  }

  iterator begin() const { return {ids_, wide_, table_}; }
  iterator end() const {
    return {static_cast<const unsigned char*>(ids_) + (len_ * (wide_ ? sizeof(uint32_t) : sizeof(uint16_t))), wide_,
            table_};
  }
  size_t Len() const { return len_; }
  // The value of the label with that name, or the empty text.
  std::string_view Get(std::string_view name) const;
  // Replaces out's pairs with views of these labels (out borrows the table's texts).
  void ToLabels(labels::Labels& out) const;

 private:
  const void* ids_ = nullptr;
  const std::string_view* table_ = nullptr;
  uint32_t len_ = 0;
  bool wide_ = true;
  bool plain_ = false;
};

}  // namespace quorv::model
