#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "endpoints/signalfx/datapoint.h"

// The event messages of the SignalFx ingest protocol, carried whole beside the datapoints (nothing in the collector
// sends or receives them). The byte layout follows the same rules as the datapoints'; the lists of an event hold
// separately allocated elements.
namespace quorv::endpoints::signalfx {

enum EventCategory : int32_t {
  UNSET = 0,
  USER_DEFINED = 1000000,
  ALERT = 100000,
  AUDIT = 200000,
  JOB = 300000,
  COLLECTD = 400000,
  SERVICE_DISCOVERY = 500000,
  EXCEPTION = 700000,
  AGENT = 2000000,
};
// The enum's name, or the decimal number for a value without one.
std::string EventCategoryName(int32_t c);

struct PointValue {
  int64_t timestamp = 0;
  Datum value;

  size_t Size() const;
  size_t MarshalTo(uint8_t* out) const;
  Result<void> Unmarshal(std::span<const uint8_t> in);
  void Reset() { *this = PointValue(); }
};

struct PropertyValue {
  std::string str_value;
  double double_value = 0;
  int64_t int_value = 0;
  bool bool_value = false;

  size_t Size() const;
  size_t MarshalTo(uint8_t* out) const;
  Result<void> Unmarshal(std::span<const uint8_t> in);
  void Reset() { *this = PropertyValue(); }
};

struct Property {
  std::string key;
  std::unique_ptr<PropertyValue> value;  // may be absent

  size_t Size() const;
  size_t MarshalTo(uint8_t* out) const;
  Result<void> Unmarshal(std::span<const uint8_t> in);
  void Reset() { *this = Property(); }
};

struct Event {
  std::string event_type;  // required
  std::vector<std::unique_ptr<Dimension>> dimensions;
  std::vector<std::unique_ptr<Property>> properties;
  int32_t category = UNSET;
  int64_t timestamp = 0;

  size_t Size() const;
  size_t MarshalTo(uint8_t* out) const;
  // Fails, after the fields, when the event carried no eventType.
  Result<void> Unmarshal(std::span<const uint8_t> in);
  void Reset() { *this = Event(); }
};

struct EventUploadMessage {
  std::vector<std::unique_ptr<Event>> events;

  size_t Size() const;
  size_t MarshalTo(uint8_t* out) const;
  std::vector<uint8_t> Marshal() const;
  Result<void> Unmarshal(std::span<const uint8_t> in);
  void Reset() { events.clear(); }
};

}  // namespace quorv::endpoints::signalfx
