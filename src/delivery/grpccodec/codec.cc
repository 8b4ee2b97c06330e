/*
 * Lends out and takes back the two kinds of buffers behind message encoding: scratch Buffers that
 * a message is written into or joined in, and transport blocks that a gRPC slice holds until its
 * release callback runs. Fast-path bytes are built in scratch and then copied into a transport
 * block, while runtime messages are serialized straight into their slice. Both pools are
 * process-wide, built on first use and never destroyed, and two counters track what is lent out.
 * Each GetScratch needs one PutScratch, and each block goes back through Put once, by its slice or
 * by the error path.
 */
#include "delivery/grpccodec/codec.h"

#include <cxxabi.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/pool/pool.h"
#include "base/pool/sized.h"

namespace quorv::delivery::grpccodec {
namespace {

constexpr std::array<int, 5> kScratchCapacities = {1024, 32768, 262144, 524288, 1048576};
constexpr std::array<size_t, 10> kTransportTiers = {256,   1024,   4096,   16384,  32768,
                                                    65536, 131072, 262144, 524288, 1048576};
// A transport block starts with its tier, so the slice's release knows where the block goes back to. Sixteen
// bytes keep the data aligned as malloc would.
constexpr size_t kHeader = 16;
// No tier index reaches 255, so this value can mark a block that was allocated outside the tiers.
constexpr uint8_t kNoTier = 0xff;

// The counters guard no other memory, so relaxed updates are enough.
std::atomic<int64_t> scratch_out{0};
std::atomic<int64_t> transport_out{0};

using ScratchPtr = std::unique_ptr<proto::Buffer>;

pool::SizedPool<ScratchPtr>& ScratchPool() {
  static pool::SizedPool<ScratchPtr>* p = [] {
    std::vector<pool::Bucket> buckets = pool::NewCapacityBuckets(kScratchCapacities);
    auto* sp = new pool::SizedPool<ScratchPtr>(buckets);
    sp->Init([](int capacity) {
      auto b = std::make_unique<proto::Buffer>();
      b->Reserve(static_cast<size_t>(capacity));
      return b;
    });
    return sp;
  }();
  return *p;
}

using Block = std::unique_ptr<uint8_t[]>;

class TransportPool {
 public:
  TransportPool() {
    for (size_t i = 0; i < kTransportTiers.size(); ++i) {
      tiers_[i] = pool::NewPool<Block>();
      size_t n = kTransportTiers[i];
      tiers_[i]->Init([n] { return Block(new uint8_t[kHeader + n]); });
    }
  }

  // The data pointer of a block of at least n bytes.
  uint8_t* Get(size_t n) {
    uint8_t tier = kNoTier;
    Block block;
    // The tiers ascend, so the first that fits is the smallest: 1025 bytes get the 4096 tier,
    // while 1048577 bytes fit none and get an allocation of their own.
    for (size_t i = 0; i < kTransportTiers.size(); ++i) {
      if (kTransportTiers[i] >= n) {
        tier = static_cast<uint8_t>(i);
        block = tiers_[i]->Get();
        break;
      }
    }
    if (tier == kNoTier) block = Block(new uint8_t[kHeader + n]);
    block[0] = tier;
    transport_out.fetch_add(1, std::memory_order_relaxed);
    return block.release() + kHeader;
  }

  // data must be a pointer that Get returned, because the tier is read 16 bytes before it. A block
  // outside the tiers is freed when the local owner goes out of scope.
  void Put(uint8_t* data) {
    Block block(data - kHeader);
    transport_out.fetch_sub(1, std::memory_order_relaxed);
    uint8_t tier = block[0];
    if (tier != kNoTier) tiers_[tier]->Put(std::move(block));
  }

 private:
  std::array<std::unique_ptr<pool::Pool<Block>>, kTransportTiers.size()> tiers_;
};

// Never deleted, so a slice released late in shutdown still finds a live pool.
TransportPool& Transport() {
  static TransportPool* p = new TransportPool();
  return *p;
}

void ReleaseTransport(void* data) { Transport().Put(static_cast<uint8_t*>(data)); }

}  // namespace

// The two loads are separate, so the pair is not one snapshot while other threads encode.
PoolStats Stats() { return {scratch_out.load(), transport_out.load()}; }

namespace internal {

proto::Buffer* GetScratch(size_t capacity) {
  scratch_out.fetch_add(1, std::memory_order_relaxed);
  return ScratchPool().Get(static_cast<int>(capacity)).release();
}

void PutScratch(proto::Buffer* b) {
  scratch_out.fetch_sub(1, std::memory_order_relaxed);
  ScratchPtr owned(b);
  owned->ResetEncode();
  // Read before the move empties owned. It is the present capacity, so a buffer that grew while
  // lent out is offered under its larger size.
  int capacity = static_cast<int>(owned->Cap());
  ScratchPool().Put(std::move(owned), capacity);
}

::grpc::ByteBuffer PooledByteBuffer(std::span<const uint8_t> bytes) {
  // Empty input becomes one zero-length slice, so no block is lent and none has to come back.
  if (bytes.empty()) {
    ::grpc::Slice empty;
    return ::grpc::ByteBuffer(&empty, 1);
  }
  uint8_t* data = Transport().Get(bytes.size());
  std::memcpy(data, bytes.data(), bytes.size());
  ::grpc::Slice slice(data, bytes.size(), &ReleaseTransport);
  return ::grpc::ByteBuffer(&slice, 1);
}

// The runtime's own threshold below which pooling costs more than a fresh array.
constexpr size_t kPoolingThreshold = 1024;

Result<::grpc::ByteBuffer> MarshalRuntime(const google::protobuf::MessageLite& m) {
  // ByteSizeLong also caches the nested sizes that the serialization below relies on, so the
  // message must not change in between.
  size_t size = m.ByteSizeLong();
  if (size <= kPoolingThreshold) {
    ::grpc::Slice slice(size);
    // The slice was just allocated and nothing else refers to it, so writing through its const
    // pointer changes no shared bytes.
    if (size > 0 && !m.SerializeWithCachedSizesToArray(const_cast<uint8_t*>(slice.begin()))) {
      return Fail(errors::Errorf("proto: failed to marshal {}", m.GetTypeName()));
    }
    return ::grpc::ByteBuffer(&slice, 1);
  }
  uint8_t* data = Transport().Get(size);
  if (!m.SerializeWithCachedSizesToArray(data) && size > 0) {
    // No slice owns the block yet, so no callback would return it.
    Transport().Put(data);
    return Fail(errors::Errorf("proto: failed to marshal {}", m.GetTypeName()));
  }
  ::grpc::Slice slice(data, size, &ReleaseTransport);
  return ::grpc::ByteBuffer(&slice, 1);
}

Error UnmarshalRuntime(std::span<const uint8_t> bytes, google::protobuf::MessageLite* m) {
  if (!m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return errors::Errorf("proto: cannot parse invalid wire-format data into {}", m->GetTypeName());
  }
  return {};
}

Error ContiguousCopy(const ::grpc::ByteBuffer& in, proto::Buffer* into) {
  std::vector<::grpc::Slice> slices;
  ::grpc::Status st = in.Dump(&slices);
  if (!st.ok()) return errors::Errorf("proto: cannot read the received message: {}", st.error_message());
  into->ResetEncode();
  for (const ::grpc::Slice& s : slices) into->Append(std::span<const uint8_t>(s.begin(), s.size()));
  return {};
}

std::string Demangle(const char* mangled) {
  int status = 0;
  // __cxa_demangle returns malloc memory, hence the free deleter. A name it cannot decode comes
  // back as given.
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(mangled);
}

}  // namespace internal
}  // namespace quorv::delivery::grpccodec
