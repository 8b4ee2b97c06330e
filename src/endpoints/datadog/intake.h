#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/errors/error.h"
#include "core/http/router.h"
#include "core/instrument/options.h"
#include "endpoints/datadog/filter.h"
#include "endpoints/datadog/forwarder.h"

// The Datadog agent's side of the proxy: series (v2) and sketch payloads are walked in place, the entries whose
// metric name the filter passes go to the forwarder byte for byte, and every answer is the agent's usual one.
namespace quorv::endpoints::datadog {

// The most a request body may decode to; a larger one is answered 413.
inline constexpr size_t kMaxDecodedBodyBytes = 64 << 20;

// Calls fn(entry bytes, name bytes) for every top-level field 1 (length-delimited) of payload that carries a name
// in its field name_field (the first such field; length-delimited). Returns false when the walk stopped at a
// field the wire format does not allow (the entries before it were given to fn).
template <class Fn>
bool WalkEntries(std::span<const uint8_t> payload, uint32_t name_field, Fn&& fn);

// Registers the eight routes of the Datadog listener on router.
Result<void> RegisterDatadogForwardingHandler(std::shared_ptr<const ForwardingFilterProvider> provider,
                                              BufferedForwarder* forwarder, const instrument::Options& opts,
                                              http::Router& router);

namespace wire {

// One field of a protobuf message: its number, wire type and value (for wire type 2 the bytes after the length).
struct Field {
  uint32_t number = 0;
  uint32_t wire_type = 0;
  std::span<const uint8_t> value;
};

inline bool ReadVarint(std::span<const uint8_t> in, size_t& pos, uint64_t& out) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= in.size()) return false;
    uint8_t b = in[pos++];
    v |= uint64_t(b & 0x7F) << shift;
    if ((b & 0x80) == 0) {
      out = v;
      return true;
    }
  }
  return false;
}

// Reads the field at pos and moves past it; false for a truncated or malformed field (pos is then undefined).
bool ReadField(std::span<const uint8_t> in, size_t& pos, Field& f);

}  // namespace wire

template <class Fn>
bool WalkEntries(std::span<const uint8_t> payload, uint32_t name_field, Fn&& fn) {
  size_t pos = 0;
  wire::Field f;
  while (pos < payload.size()) {
    if (!wire::ReadField(payload, pos, f)) return false;
    if (f.number != 1 || f.wire_type != 2) continue;
    size_t ip = 0;
    wire::Field inner;
    while (ip < f.value.size()) {
      if (!wire::ReadField(f.value, ip, inner)) break;
      if (inner.number == name_field && inner.wire_type == 2) {
        fn(f.value, std::string_view(reinterpret_cast<const char*>(inner.value.data()), inner.value.size()));
        break;
      }
    }
  }
  return true;
}

}  // namespace quorv::endpoints::datadog
