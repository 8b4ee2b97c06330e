#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/errors/error.h"

// The codec of every schema message, driven by the generated descriptors. It fixes the bytes and the decode
// errors where the protobuf runtime's own serializer would differ:
// - fields are written in ascending number; zero scalars are left out, and a double is written only when it
//   compares unequal to 0.0 (NaN is written, negative zero is not);
// - a present message is written even when empty; repeated scalars are one packed run; map entries always carry
//   key and value;
// - unknown fields are skipped on decode and never written (whatever the message may hold from elsewhere);
// - enumerations are open: any 32-bit number is kept;
// - decoding merges into the message as it stands and fails with fixed texts that name the message and member.
// Hot messages have hand-written codecs beside their records; this one serves the rest and the tests.
namespace quorv::wire {

// The exact number of bytes that MarshalTo writes.
size_t Size(const google::protobuf::Message& m);
// Writes the encoding at the start of out, which must hold at least Size(m) bytes; returns the count.
size_t MarshalTo(const google::protobuf::Message& m, std::span<uint8_t> out);
std::string Marshal(const google::protobuf::Message& m);

// Decodes into m without clearing it first. On failure m holds what was decoded before the fault.
Error Unmarshal(std::span<const uint8_t> data, google::protobuf::Message* m);
inline Error Unmarshal(std::string_view data, google::protobuf::Message* m) {
  return Unmarshal(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), m);
}

// The member name that decode errors quote: the field name in upper camel case, unless the schema sets another.
std::string MemberName(const google::protobuf::FieldDescriptor* field);

}  // namespace quorv::wire
