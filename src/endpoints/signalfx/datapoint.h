#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/errors/error.h"

// The datapoint messages of the SignalFx ingest protocol (package com.signalfx.metrics.model, proto2), written
// and read by hand. Decoding reuses the storage a message already holds, so a pooled message decodes request after
// request without allocating once it has grown to the traffic's size.
namespace quorv::endpoints::signalfx {

enum MetricType : int32_t { GAUGE = 0, COUNTER = 1, ENUM = 2, CUMULATIVE_COUNTER = 3 };
// The enum's name, or the decimal number for a value without one.
std::string MetricTypeName(int32_t t);

// A list whose elements keep their storage when the list is emptied: Append hands back an element already in
// place (not cleared) while there is one.
template <class T>
class ReusedList {
 public:
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T& operator[](size_t i) { return items_[i]; }
  const T& operator[](size_t i) const { return items_[i]; }
  T* begin() { return items_.data(); }
  T* end() { return items_.data() + n_; }
  const T* begin() const { return items_.data(); }
  const T* end() const { return items_.data() + n_; }
  T& Append() {
    if (n_ == items_.size()) items_.emplace_back();
    return items_[n_++];
  }
  // Length 0, storage kept.
  void Truncate() { n_ = 0; }
  // Every element and its storage dropped.
  void Clear() {
    items_.clear();
    n_ = 0;
  }
  size_t capacity() const { return items_.size(); }

 private:
  std::vector<T> items_;
  size_t n_ = 0;
};

// A byte string that knows whether it was ever set (only the encoder tells the two apart).
struct BytesField {
  std::string data;
  bool set = false;
  void Assign(std::span<const uint8_t> b) {
    data.assign(reinterpret_cast<const char*>(b.data()), b.size());
    set = true;
  }
};

struct Datum {
  double double_value = 0;
  int64_t int_value = 0;

  size_t Size() const;
  size_t MarshalTo(uint8_t* out) const;
  Result<void> Unmarshal(std::span<const uint8_t> in);
  void Reset() { *this = Datum(); }
};

struct Dimension {
  BytesField key;
  BytesField value;

  size_t Size() const;
  size_t MarshalTo(uint8_t* out) const;
  Result<void> Unmarshal(std::span<const uint8_t> in);
  void Reset() { *this = Dimension(); }
};

struct DataPoint {
  BytesField metric;
  int64_t timestamp = 0;
  Datum value;
  int32_t metric_type = GAUGE;
  ReusedList<Dimension> dimensions;

  size_t Size() const;
  size_t MarshalTo(uint8_t* out) const;
  Result<void> Unmarshal(std::span<const uint8_t> in);
  void Reset();
};

struct DataPointUploadMessage {
  ReusedList<DataPoint> datapoints;

  size_t Size() const;
  size_t MarshalTo(uint8_t* out) const;
  std::vector<uint8_t> Marshal() const;
  // Decodes in onto what the message holds (nothing is cleared first); the first fault ends it, with the protobuf
  // runtime's message, and what was decoded before stays.
  Result<void> Unmarshal(std::span<const uint8_t> in);
  // Every field zeroed, lists emptied and their storage released.
  void Reset() { datapoints.Clear(); }
  // Emptied for reuse by the next decode: byte strings and lists at length 0 with their storage kept.
  void ResetForReuse();
};

}  // namespace quorv::endpoints::signalfx
