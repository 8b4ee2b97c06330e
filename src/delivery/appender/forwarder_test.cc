/*
 * Runs both forwarders against fake clients and checks what was sent, which error came back and
 * which metrics moved. Each test has its own metric scope, so counts start from zero but build up
 * within a test, and later expectations depend on the earlier sends. Timer values are read after
 * the scope's closer has flushed them.
 */
#include "delivery/appender/forwarder.h"

#include <gtest/gtest.h>

#include "delivery/metricencoding/encoder.h"
#include "delivery/testing/fakes.h"
#include "delivery/testing/scope.h"

namespace quorv::delivery::appender {
namespace {

using metricencoding::kCompressionNone;
using metricencoding::kCompressionSnappy;
using metricencoding::kCompressionZSTD;

// Returns a view without copying; the string literals passed here live for the whole program, so
// the span cannot dangle.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(ForwarderTest, GatewayTagsTheEncodingAndCountsSeries) {
  testing::TestScope ts;
  auto client = std::make_shared<testing::FakeMetrics>();
  auto fwd = NewGatewayForwarder(client, testing::Provider(false, std::chrono::seconds(7)), ts.Options());

  ASSERT_FALSE(fwd->SendPayload(Context(), 3, kCompressionZSTD, Bytes("z")));
  ASSERT_FALSE(fwd->SendPayload(Context(), 4, kCompressionSnappy, Bytes("s")));
  ASSERT_FALSE(fwd->SendPayload(Context(), 5, kCompressionNone, Bytes("n")));
  auto sent = client->SentPayloads();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].encoding, ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_ZSTD_METRICS_ENCODING);
  EXPECT_EQ(sent[1].encoding, ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING);
  EXPECT_EQ(sent[2].encoding, ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING);
  EXPECT_EQ(sent[0].data, "z");
  // The push timeout of the configuration bounds each call.
  ASSERT_TRUE(sent[0].time_left);
  // The fake notes the time left when it is called, a little under the full 7 seconds, hence a
  // range instead of an exact value.
  EXPECT_GT(*sent[0].time_left, std::chrono::seconds(6));
  EXPECT_LE(*sent[0].time_left, std::chrono::seconds(7));
  // 3 + 4 + 5 series from the three accepted payloads.
  EXPECT_EQ(ts.Count("gateway_write.success"), 12);

  // From here on the fake rejects payloads, which shows that message and status code survive the
  // forwarder's Propagate.
  client->fail = [](const testing::Sent&) { return errors::WithStatusCode(14, "unavailable"); };
  Error err = fwd->SendPayload(Context(), 9, kCompressionZSTD, Bytes("z"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unavailable");
  EXPECT_EQ(errors::StatusCode(err), 14);
  EXPECT_NE(errors::ErrStackTrace(err), nullptr);
  // The 9 series of the rejected payload are not added.
  EXPECT_EQ(ts.Count("gateway_write.success"), 12);
}

TEST(ForwarderTest, RemoteWriteEncodingsAndOutcomes) {
  testing::TestScope ts;
  auto client = std::make_shared<testing::FakeRemoteClient>();
  auto fwd = NewPromRemoteForwarder(client, testing::Provider(), ts.Options(), false);

  ASSERT_FALSE(fwd->SendPayload(Context(), 2, kCompressionSnappy, Bytes("s")));
  ASSERT_FALSE(fwd->SendPayload(Context(), 3, kCompressionZSTD, Bytes("z")));
  // Refused before the client is reached, which is why two payloads, not three, are recorded
  // below.
  Error unknown = fwd->SendPayload(Context(), 1, kCompressionNone, Bytes("n"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown.Message(), "unknown compression format");
  auto sent = client->SentPayloads();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].encoding, ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING);
  EXPECT_EQ(sent[1].encoding, ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_ZSTD_METRICS_ENCODING);
  EXPECT_EQ(ts.Count("prom_remote_push.success"), 2);
  // 2 + 3 series, while the push counter above rose by one per payload.
  EXPECT_EQ(ts.Count("prom_remote_write.success"), 5);

  // Pairs the status the fake answers with and the "error" tag expected to count it. 429 covers a
  // 4xx other than 400, and 302 and 0 fall outside both the 4xx and 5xx classes.
  struct Case {
    int status;
    std::string counter;
  } cases[] = {
      {400, "bad_request"}, {429, "bad_request"}, {503, "server_error"}, {302, "unknown_error"}, {0, "unknown_error"}};
  for (const auto& c : cases) {
    client->status = c.status;
    // Two pairs of cases share a tag, so each is checked as a rise of one over the earlier value,
    // not as a total.
    int64_t before = ts.Count("prom_remote_push.errors", {{"error", c.counter}});
    Error err = fwd->SendPayload(Context(), 1, kCompressionSnappy, Bytes("s"));
    ASSERT_TRUE(err);
    // Holds for 0 too: that error carries a status of 0 instead of having none.
    EXPECT_EQ(promremote::WriteErrorStatus(err), c.status);
    EXPECT_EQ(ts.Count("prom_remote_push.errors", {{"error", c.counter}}), before + 1) << c.status;
  }
  EXPECT_EQ(ts.Count("prom_remote_push.success"), 2);
  // Every call is timed, refusals included.
  EXPECT_FALSE(ts.closer());  // flushes the timers
  // Three sends at the top, one of them refused, plus the five failing cases make 8.
  EXPECT_EQ(ts.reporter->TimerValues("prom_remote_push.latency").size(), 8u);
}

TEST(ForwarderTest, LegacyRemoteWriteTakesOnlySnappy) {
  testing::TestScope ts;
  auto client = std::make_shared<testing::FakeRemoteClient>();
  // The last argument turns on legacy mode, in which zstd is refused although the same client type
  // accepted it in the test above.
  auto fwd = NewPromRemoteForwarder(client, testing::Provider(), ts.Options(), true);
  ASSERT_FALSE(fwd->SendPayload(Context(), 1, kCompressionSnappy, Bytes("s")));
  Error err = fwd->SendPayload(Context(), 1, kCompressionZSTD, Bytes("z"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "must use snappy compression format with legacy proto");
  auto sent = client->SentPayloads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].encoding, ::metricsingester::LEGACY_PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING);
  EXPECT_FALSE(ts.closer());  // flushes the timers
  // One accepted and one refused send, both timed.
  EXPECT_EQ(ts.reporter->TimerValues("prom_remote_push.latency").size(), 2u);
  // The refusal is returned to the caller but is not counted as a push error, since no write was
  // attempted.
  EXPECT_EQ(ts.reporter->CounterTotal("prom_remote_push.errors", {{"error", "unknown_error"}}), 0);
}

}  // namespace
}  // namespace quorv::delivery::appender
