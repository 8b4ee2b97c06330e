#include "delivery/metricencoding/encoder.h"

#include <gtest/gtest.h>
#include <snappy.h>
#include <zstd.h>

#include <random>
#include <string>
#include <thread>

#include "base/testutil/eventually.h"
#include "core/instrument/testing/capturing_logger.h"
#include "delivery/metricencoding/compressors.h"
#include "delivery/testing/scope.h"

namespace quorv::delivery::metricencoding {

// Holds a slot of the encoder as a concurrent call would.
class ZstdEncoderTestPeer {
 public:
  static ZstdEncoder::Slot* Take(ZstdEncoder& e) {
    std::chrono::nanoseconds waited{-1};
    return e.TakeSlot(&waited);
  }
  static void Put(ZstdEncoder& e, ZstdEncoder::Slot* s) { e.PutSlot(s); }
  static size_t Waiting(ZstdEncoder& e) { return e.contexts_->Waiting(); }
};

namespace {

std::string Payload(size_t n) {
  // Compressible, like series bytes: a small alphabet with repeats.
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = "abcdefgh__name__"[rng() % 16];
  return s;
}

std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string Str(std::span<const uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

config::BackendConfiguration Backend(CompressionFormat format, std::string level = "", int64_t concurrency = 0) {
  config::BackendConfiguration b;
  b.compression_format = format;
  b.zstd.level = std::move(level);
  b.zstd.concurrency = concurrency;
  return b;
}

TEST(EncoderTest, EachFormatRoundTripsAndIsMeasured) {
  testing::TestScope ts;
  auto pool = proto::NewPool();
  const std::string src = Payload(100000);

  auto snappy_enc = EncoderForConfig(ts.Options(), Backend(kCompressionSnappy));
  ASSERT_TRUE(snappy_enc);
  EXPECT_EQ((*snappy_enc)->CompressionFormat(), kCompressionSnappy);
  auto s = (*snappy_enc)->EncodeUsingPool(AsBytes(src), *pool);
  ASSERT_TRUE(s);
  std::string out;
  ASSERT_TRUE(snappy::Uncompress(reinterpret_cast<const char*>(s->Encoded().data()), s->Encoded().size(), &out));
  EXPECT_EQ(out, src);
  EXPECT_EQ(ts.Count("encoding_raw_bytes_total", {{"encoder", "snappy"}}), 100000);
  EXPECT_EQ(ts.Count("encoding_compressed_bytes_total", {{"encoder", "snappy"}}), int64_t(s->Encoded().size()));
  EXPECT_EQ(ts.reporter->HistogramValues("encoding_total_latency", {{"encoder", "snappy"}}).size(), 1u);

  auto zstd_enc = EncoderForConfig(ts.Options(), Backend(kCompressionZSTD));
  ASSERT_TRUE(zstd_enc);
  EXPECT_EQ((*zstd_enc)->CompressionFormat(), kCompressionZSTD);
  for (int i = 0; i < 3; ++i) {  // the slots' contexts and buffers are reused
    auto z = (*zstd_enc)->EncodeUsingPool(AsBytes(src), *pool);
    ASSERT_TRUE(z);
    std::string plain(src.size(), '\0');
    size_t n = ZSTD_decompress(plain.data(), plain.size(), z->Encoded().data(), z->Encoded().size());
    ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    EXPECT_EQ(plain.substr(0, n), src);
  }
  EXPECT_EQ(ts.Count("encoding_raw_bytes_total", {{"encoder", "zstd"}}), 300000);
  EXPECT_TRUE(ts.reporter->HistogramValues("encoding_blocked_latency", {{"encoder", "zstd"}}).empty());

  auto none = NewNoopEncoder();
  EXPECT_EQ(none->CompressionFormat(), kCompressionNone);
  auto c = none->EncodeUsingPool(AsBytes(src), *pool);
  ASSERT_TRUE(c);
  EXPECT_EQ(Str(c->Encoded()), src);

  // An empty source still makes valid output.
  auto empty = (*zstd_enc)->EncodeUsingPool({}, *pool);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Encoded().empty());
}

// Every compressor gives for pieces the bytes it gives for their concatenation, and measures them as one source.
TEST(EncoderTest, PiecesEncodeAsTheirConcatenation) {
  const std::string src = Payload(200000);
  const std::vector<size_t> splits = {70000, 70000, 0, 60000};
  std::vector<std::span<const uint8_t>> pieces;
  size_t at = 0;
  for (size_t n : splits) {
    pieces.push_back(AsBytes(src).subspan(at, n));
    at += n;
  }
  for (auto format : {kCompressionSnappy, kCompressionZSTD, kCompressionNone}) {
    SCOPED_TRACE(static_cast<int>(format.value));
    testing::TestScope ts;
    auto pool = proto::NewPool();
    std::shared_ptr<Encoder> enc = NewNoopEncoder();
    if (format != kCompressionNone) enc = *EncoderForConfig(ts.Options(), Backend(format));
    auto whole = enc->EncodeUsingPool(AsBytes(src), *pool);
    auto parts = enc->EncodePiecesUsingPool(pieces, *pool);
    ASSERT_TRUE(whole);
    ASSERT_TRUE(parts);
    EXPECT_EQ(Str(parts->Encoded()), Str(whole->Encoded()));
    if (format == kCompressionSnappy) {
      EXPECT_EQ(ts.Count("encoding_raw_bytes_total", {{"encoder", "snappy"}}), 400000);
    }
  }
}

TEST(EncoderTest, ZstdSettings) {
  struct Case {
    std::string level;
    int64_t concurrency;
    int want_window_log;
    int want_level;
    size_t want_slots;
    bool warns;
  } cases[] = {
      {"", 0, 20, 3, 2, false},      {"fastest", 1, 17, 1, 1, false}, {"FASTEST", 3, 17, 1, 3, false},
      {"best", 2, 20, 11, 2, false}, {"better", 0, 20, 7, 2, false},  {"turbo", 0, 20, 3, 2, true},
  };
  for (const auto& c : cases) {
    auto core = std::make_shared<instrument::testing::CapturingCore>();
    auto opts = instrument::NewOptions().SetLogger(log::Logger(core));
    auto enc = EncoderForConfig(opts, Backend(kCompressionZSTD, c.level, c.concurrency));
    ASSERT_TRUE(enc) << c.level;
    auto* z = dynamic_cast<ZstdEncoder*>(enc->get());
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->WindowLog(), c.want_window_log) << c.level;
    EXPECT_EQ(z->LibraryLevel(), c.want_level) << c.level;
    EXPECT_EQ(z->Slots(), c.want_slots) << c.level;
    auto entries = core->Entries();
    ASSERT_EQ(entries.size(), c.warns ? 1u : 0u) << c.level;
    if (c.warns) {
      EXPECT_EQ(entries[0].message, "invalid zstd level, using default");
      EXPECT_EQ(entries[0].Field("level"), "turbo");
    }
  }
}

TEST(EncoderTest, ConstructionFailures) {
  auto neg = EncoderForConfig(instrument::NewOptions(), Backend(kCompressionZSTD, "", -1));
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().Message(), "zstd concurrency must be positive");
  EXPECT_NE(errors::ErrStackTrace(neg.error()), nullptr);

  auto none = EncoderForConfig(instrument::NewOptions(), Backend(kCompressionNone));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "unsupported compression format: unknown");
}

TEST(EncoderTest, SimpleEncoderWithoutOptions) {
  auto enc = SimpleEncoder(kCompressionSnappy);
  ASSERT_TRUE(enc);
  auto pool = proto::NewPool();
  auto r = (*enc)->EncodeUsingPool(AsBytes(Payload(1000)), *pool);
  ASSERT_TRUE(r);
  std::string out;
  ASSERT_TRUE(snappy::Uncompress(reinterpret_cast<const char*>(r->Encoded().data()), r->Encoded().size(), &out));
  EXPECT_EQ(out, Payload(1000));
}

TEST(EncoderTest, WaitingForASlotIsMeasured) {
  testing::TestScope ts;
  auto enc = EncoderForConfig(ts.Options(), Backend(kCompressionZSTD, "", 1));
  ASSERT_TRUE(enc);
  auto& z = dynamic_cast<ZstdEncoder&>(**enc);
  auto pool = proto::NewPool();
  const std::string src = Payload(1000);

  auto* held = ZstdEncoderTestPeer::Take(z);
  std::thread waiter([&] { ASSERT_TRUE(z.EncodeUsingPool(AsBytes(src), *pool)); });
  EXPECT_TRUE(testutil::Eventually([&] { return ZstdEncoderTestPeer::Waiting(z) == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the least it waits
  ZstdEncoderTestPeer::Put(z, held);
  waiter.join();
  ASSERT_TRUE(z.EncodeUsingPool(AsBytes(src), *pool));  // a free slot: no wait recorded

  auto blocked = ts.reporter->HistogramValues("encoding_blocked_latency", {{"encoder", "zstd"}});
  auto total = ts.reporter->HistogramValues("encoding_total_latency", {{"encoder", "zstd"}});
  ASSERT_EQ(blocked.size(), 1u);
  ASSERT_EQ(total.size(), 2u);
  EXPECT_GE(blocked[0], 0.025);
  EXPECT_GE(total[0], blocked[0]);
}

TEST(EncoderTest, ClosedResultsGoBackToThePool) {
  auto pool = proto::NewPool();
  auto enc = SimpleEncoder(kCompressionSnappy);
  ASSERT_TRUE(enc);
  const std::string src = Payload(5000);
  auto r = (*enc)->EncodeUsingPool(AsBytes(src), *pool);
  ASSERT_TRUE(r);
  const uint8_t* first = r->Encoded().data();
  size_t len = r->Encoded().size();
  r->Close();
  EXPECT_TRUE(r->Encoded().empty());
  r->Close();  // once only
  auto again = pool->PayloadBytesPoolGet(int64_t(len));
  EXPECT_EQ(again.Value().data(), first);

  EncodedResult unowned;  // no owner, no bytes: nothing to do
  unowned.Close();
  EXPECT_TRUE(unowned.Encoded().empty());
}

TEST(EncoderTest, PayloadEncoderForBackend) {
  struct Case {
    std::string type;
    CompressionFormat configured;
    bool noop_flag;
    CompressionFormat want;
    bool warns;
  } cases[] = {
      {"gateway", kCompressionZSTD, false, kCompressionZSTD, false},
      {"gateway", kCompressionSnappy, false, kCompressionSnappy, false},
      {"prometheusRemoteWrite", kCompressionZSTD, false, kCompressionSnappy, true},
      {"prometheusRemoteWrite", kCompressionSnappy, false, kCompressionSnappy, false},
      {"gateway", kCompressionZSTD, true, kCompressionNone, false},
  };
  for (const auto& c : cases) {
    auto core = std::make_shared<instrument::testing::CapturingCore>();
    auto backend = Backend(c.configured);
    backend.type = c.type;
    backend.tenant_metrics_noop_encoder = c.noop_flag;
    auto enc = PayloadEncoderForBackend(instrument::NewOptions().SetLogger(log::Logger(core)), backend);
    ASSERT_TRUE(enc);
    EXPECT_EQ((*enc)->CompressionFormat(), c.want) << c.type;
    EXPECT_EQ(core->Entries().size(), c.warns ? 1u : 0u) << c.type;
  }
}

}  // namespace
}  // namespace quorv::delivery::metricencoding
