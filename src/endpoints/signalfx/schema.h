#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

namespace google::protobuf {
class Descriptor;
class EnumDescriptor;
}  // namespace google::protobuf

// The schema of the SignalFx messages (file "signalfx/signalfx_metrics.proto", package com.signalfx.metrics.model),
// registered with the protobuf runtime on first use: each message under its full name
// ("com.signalfx.metrics.model.DataPoint", ...), each enum with its names and numbers. The runtime gives the
// messages their text and JSON forms; the hand-written codecs stay the only ones that read or write their bytes.
namespace quorv::endpoints::signalfx {

inline constexpr std::string_view kSchemaPackage = "com.signalfx.metrics.model";
inline constexpr std::string_view kSchemaFile = "signalfx/signalfx_metrics.proto";

// The message's descriptor by its short name ("DataPoint"); none for another name.
const google::protobuf::Descriptor* MessageDescriptor(std::string_view name);
// "MetricType" or "EventCategory".
const google::protobuf::EnumDescriptor* EnumDescriptorOf(std::string_view name);

// The serialized file descriptor, gzip-compressed, and a message's or enum's index path within it.
struct DescriptorRef {
  const std::vector<uint8_t>* compressed;
  std::vector<int> path;
};
DescriptorRef Descriptor(std::string_view message_or_enum);

// The protobuf runtime's compact text of an encoded message.
std::string CompactText(std::string_view message, std::span<const uint8_t> encoding);
// The JSON form of an encoded message: keys are the field names, byte strings base64, enums by name.
Result<std::string> EncodingToJSON(std::string_view message, std::span<const uint8_t> encoding);
// The encoding of a JSON form; enums may be given by name or number.
Result<std::vector<uint8_t>> JSONToEncoding(std::string_view message, std::string_view json);

// The same for a message object, through its own encoding.
template <class M>
std::string String(const M& m, std::string_view name) {
  std::vector<uint8_t> bytes(m.Size());
  m.MarshalTo(bytes.data());
  return CompactText(name, bytes);
}

}  // namespace quorv::endpoints::signalfx
