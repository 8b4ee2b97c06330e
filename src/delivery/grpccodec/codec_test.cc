/*
 * Checks that messages survive encoding and decoding on both the hand-written and the protobuf
 * runtime path, and that lent buffers come back, also when an encoder fails. The encoded bytes are
 * compared with those of the message's own serializer, so a round trip cannot hide a mistake made
 * alike in both directions. The pool counters are process-wide, so the tests that read them
 * compare with a snapshot taken earlier instead of with zero.
 */
#include "delivery/grpccodec/codec.h"

#include <gtest/gtest.h>

#include <vector>

#include "gatewaypb/gateway.pb.h"
#include "metricsingesterpb/metrics_ingester.pb.h"
#include "wire/metricsingesterpb/metrics_payload.h"

namespace quorv::delivery::grpccodec {
namespace {

namespace mi = wire::metricsingesterpb;

// Joins the slices, so that a comparison does not depend on how the bytes are split.
std::string Flatten(const ::grpc::ByteBuffer& bb) {
  std::vector<::grpc::Slice> slices;
  EXPECT_TRUE(bb.Dump(&slices).ok());
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

mi::IngestRequest Request(size_t data_bytes) {
  mi::IngestRequest r;
  auto& p = r.metrics_payload.emplace_back();
  p.encoding = ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_ZSTD_METRICS_ENCODING;
  p.data.assign(data_bytes, 'x');
  // The first payload is filled before this call, since growing the list may invalidate p.
  r.metrics_payload.emplace_back().data = "second";
  return r;
}

// Sizes around the scratch buckets and the transport tiers, past the largest of both (1 MiB).
TEST(CodecTest, FastPathRoundTripsAndGivesEveryBufferBack) {
  const PoolStats before = Stats();
  for (size_t n : {size_t{0}, size_t{200}, size_t{1020}, size_t{40000}, size_t{1 << 20}, size_t{3 << 20}}) {
    SCOPED_TRACE(n);
    mi::IngestRequest in = Request(n);
    {
      // bb lives only in this inner scope. Its destruction releases the slice, and only then can
      // transport_out be back at its old value.
      auto bb = Marshal(in);
      ASSERT_TRUE(bb) << bb.error().Message();
      EXPECT_EQ(Flatten(*bb), in.Marshal());
      // One block is out even for n = 0, because the second payload keeps the message from being
      // empty, and for 3 MiB too, because blocks outside the tiers are counted as well.
      EXPECT_EQ(Stats().transport_out, before.transport_out + 1);
      mi::IngestRequest out;
      ASSERT_FALSE(Unmarshal(*bb, &out));
      EXPECT_EQ(out, in);
    }
    EXPECT_EQ(Stats().transport_out, before.transport_out);
    EXPECT_EQ(Stats().scratch_out, before.scratch_out);
  }
}

TEST(CodecTest, RuntimeMessagesRoundTripSmallAndLarge) {
  // 10 stays below the runtime path's 1024-byte threshold and 5000 passes it, so both the plain
  // slice and the pooled block are used.
  for (size_t n : {size_t{10}, size_t{5000}}) {
    SCOPED_TRACE(n);
    ::metricsingester::IngestRequest in;
    auto* p = in.add_metrics_payload();
    p->set_encoding(::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING);
    p->set_data(std::string(n, 'y'));
    auto bb = Marshal(in);
    ASSERT_TRUE(bb) << bb.error().Message();
    EXPECT_EQ(Flatten(*bb), in.SerializeAsString());
    ::metricsingester::IngestRequest out;
    ASSERT_FALSE(Unmarshal(*bb, &out));
    EXPECT_EQ(out.SerializeAsString(), in.SerializeAsString());
  }
}

TEST(CodecTest, ReplySpreadOverSlicesDecodesLikeOneSlice) {
  mi::IngestRequest in = Request(3000);
  std::string bytes = in.Marshal();
  std::vector<::grpc::Slice> slices;
  // No slice holds the whole message, so Unmarshal has to join them in scratch. The last one takes
  // what is left: 3012 bytes would end in a slice of 2.
  for (size_t at = 0; at < bytes.size(); at += 7) {
    slices.emplace_back(bytes.data() + at, std::min<size_t>(7, bytes.size() - at));
  }
  ::grpc::ByteBuffer spread(slices.data(), slices.size());
  const PoolStats before = Stats();
  mi::IngestRequest fast;
  ASSERT_FALSE(Unmarshal(spread, &fast));
  EXPECT_EQ(fast, in);
  ::metricsingester::IngestRequest runtime;
  // Decodes the same ByteBuffer a second time, which works only if the first decoding left it
  // intact.
  ASSERT_FALSE(Unmarshal(spread, &runtime));
  EXPECT_EQ(runtime.metrics_payload(0).data(), in.metrics_payload[0].data);
  EXPECT_EQ(Stats().scratch_out, before.scratch_out);

  ::grpc::Slice truncated(bytes.data(), bytes.size() / 2);
  // Half of the bytes end inside the first payload's 3000 bytes of data, so its declared length
  // runs past the input.
  mi::IngestRequest bad;
  EXPECT_TRUE(Unmarshal(::grpc::ByteBuffer(&truncated, 1), &bad));
  // Each 0xff byte has the varint continuation bit set, so the first field tag never ends.
  gateway::GetConfigurationResponse bad_runtime;
  ::grpc::Slice junk("\xff\xff\xff", 3);
  EXPECT_TRUE(Unmarshal(::grpc::ByteBuffer(&junk, 1), &bad_runtime));
}

// An encoder that fails half-way, after writing some bytes.
struct FailingMessage {
  size_t Size() const { return 2000; }
  // Returning a Result instead of a plain count selects the branch of Marshal that checks for a
  // failure.
  Result<size_t> MarshalTo(proto::Buffer& b) const {
    b.Append(std::string(100, 'z'));
    return Fail(errors::New("cannot encode"));
  }
  // Not called here, but without it the type would not satisfy FastPathMessage and Marshal would
  // refuse it by name.
  Error Unmarshal(std::span<const uint8_t>) { return {}; }
};

TEST(CodecTest, EncoderFailureReturnsItsErrorAndLeavesThePoolsAsTheyWere) {
  const PoolStats before = Stats();
  auto bb = Marshal(FailingMessage{});
  ASSERT_FALSE(bb);
  EXPECT_EQ(bb.error().Message(), "cannot encode");
  EXPECT_EQ(Stats().scratch_out, before.scratch_out);
  // The encoder fails before a transport block is taken, so this count never moved.
  EXPECT_EQ(Stats().transport_out, before.transport_out);
}

TEST(CodecTest, ValuesThatAreNoMessagesAreRefusedByTypeName) {
  // int meets neither concept, yet the call compiles: the refusal is an error at run time.
  auto bb = Marshal(42);
  ASSERT_FALSE(bb);
  EXPECT_EQ(bb.error().Message(), "proto: failed to marshal, message is int, want proto.Message");
  std::string s;
  // This spelling of the type is libstdc++'s, so another standard library would give another text.
  EXPECT_EQ(Unmarshal(::grpc::ByteBuffer(), &s).Message(),
            "failed to unmarshal, message is std::__cxx11::basic_string<char, std::char_traits<char>, "
            "std::allocator<char> >, want proto.Message");
}

}  // namespace
}  // namespace quorv::delivery::grpccodec
