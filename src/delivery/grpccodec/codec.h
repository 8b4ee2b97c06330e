#pragma once

#include <google/protobuf/message_lite.h>
#include <grpcpp/support/byte_buffer.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/errors/error.h"
#include "base/proto/buffer.h"

// The one codec of the backend calls: messages become the bytes of a ::grpc::ByteBuffer and back. Our hand-written
// wire messages know their size and write themselves into a Buffer, so they skip the protobuf runtime; any other
// protobuf message goes through the runtime. The bytes handed to the transport come from a tiered pool and go back
// to it when the transport lets go of them, so a steady stream of sends allocates nothing.
namespace quorv::delivery::grpccodec {

// The content subtype of the calls.
inline constexpr std::string_view kName = "proto";
inline std::string_view Name() { return kName; }

// A message with a hand-written codec. MarshalTo appends exactly Size() bytes; it may return the count or a
// Result of it, which lets an encoder report a failure.
template <class M>
concept FastPathMessage = requires(const M& cm, M& m, proto::Buffer& b, std::span<const uint8_t> in) {
  { cm.Size() } -> std::convertible_to<size_t>;
  cm.MarshalTo(b);
  { m.Unmarshal(in) } -> std::same_as<Error>;
};

template <class M>
concept RuntimeMessage = std::derived_from<M, google::protobuf::MessageLite>;

// How many buffers each pool has lent out right now: what a test looks at to see that a failure gave everything
// back.
struct PoolStats {
  int64_t scratch_out = 0;
  int64_t transport_out = 0;
};
PoolStats Stats();

namespace internal {

// A scratch Buffer of at least capacity bytes, from the scratch pool's buckets (1 KiB to 1 MiB).
proto::Buffer* GetScratch(size_t capacity);
void PutScratch(proto::Buffer* b);
// Copies bytes into one transport buffer from the tiered pool (256 B to 1 MiB; larger ones are plain
// allocations) that goes back to its tier when the transport releases it.
::grpc::ByteBuffer PooledByteBuffer(std::span<const uint8_t> bytes);
Result<::grpc::ByteBuffer> MarshalRuntime(const google::protobuf::MessageLite& m);
Error UnmarshalRuntime(std::span<const uint8_t> bytes, google::protobuf::MessageLite* m);
std::string Demangle(const char* mangled);

// Runs decode over the received bytes as one contiguous span: the single slice itself, else a pooled copy of all
// slices, which goes back once decode returns.
template <class F>
Error WithContiguous(const ::grpc::ByteBuffer& in, F&& decode);
Error ContiguousCopy(const ::grpc::ByteBuffer& in, proto::Buffer* into);

}  // namespace internal

template <class M>
Result<::grpc::ByteBuffer> Marshal(const M& m) {
  if constexpr (FastPathMessage<M>) {
    size_t size = m.Size();
    proto::Buffer* scratch = internal::GetScratch(size);
    scratch->ResetEncode();
    Result<::grpc::ByteBuffer> out;
    using Written = decltype(m.MarshalTo(*scratch));
    if constexpr (std::is_convertible_v<Written, size_t>) {
      m.MarshalTo(*scratch);
      out = internal::PooledByteBuffer(scratch->Bytes());
    } else {
      auto written = m.MarshalTo(*scratch);
      if (!written) {
        out = Fail(written.error());
      } else {
        out = internal::PooledByteBuffer(scratch->Bytes());
      }
    }
    internal::PutScratch(scratch);
    return out;
  } else if constexpr (RuntimeMessage<M>) {
    return internal::MarshalRuntime(m);
  } else {
    return Fail(errors::Errorf("proto: failed to marshal, message is {}, want proto.Message",
                               internal::Demangle(typeid(M).name())));
  }
}

// Decodes the received bytes into m, which must not keep references into them (they go back to the pool).
template <class M>
Error Unmarshal(const ::grpc::ByteBuffer& in, M* m) {
  if constexpr (FastPathMessage<M>) {
    return internal::WithContiguous(in, [m](std::span<const uint8_t> b) { return m->Unmarshal(b); });
  } else if constexpr (RuntimeMessage<M>) {
    return internal::WithContiguous(in, [m](std::span<const uint8_t> b) { return internal::UnmarshalRuntime(b, m); });
  } else {
    return errors::Errorf("failed to unmarshal, message is {}, want proto.Message",
                          internal::Demangle(typeid(M).name()));
  }
}

template <class F>
Error internal::WithContiguous(const ::grpc::ByteBuffer& in, F&& decode) {
  ::grpc::Slice single;
  if (in.TrySingleSlice(&single).ok()) {
    return decode(std::span<const uint8_t>(single.begin(), single.size()));
  }
  proto::Buffer* joined = GetScratch(in.Length());
  Error err = ContiguousCopy(in, joined);
  if (!err) err = decode(joined->Bytes());
  PutScratch(joined);
  return err;
}

}  // namespace quorv::delivery::grpccodec
