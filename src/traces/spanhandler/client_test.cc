/*
 * Tests the client over real channels, against a fake server that records its calls and one that
 * answers with fixed raw bytes. The tests check what reaches the server, which gRPC code and text
 * a failure carries, and on which thread the Asio form completes. Helpers turn the callback calls
 * into blocking ones, so a test can read the fake's records right after a result. Those records
 * also show whether a refused request was sent at all.
 */
#include "traces/spanhandler/client.h"

#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "delivery/grpc/client_conn.h"
#include "traces/spanhandler/log_only.h"
#include "traces/spanhandler/testing/fake_span_handler.h"

namespace quorv::traces::spanhandler {
namespace {

using testing::Await;
using testing::FakeSpanHandler;

// op_bytes pads the operation names to reach a wanted request size: 2 spans with 1000 bytes each
// encode to more than 2000 bytes. The priority of -1 takes a negative value through the codec.
std::shared_ptr<const slimspan::Batch> BatchOf(size_t spans, size_t op_bytes = 3) {
  auto b = std::make_shared<slimspan::Batch>();
  b->tags = {slimspan::StringTag("service.name", "cart")};
  for (size_t i = 0; i < spans; ++i) {
    b->spans.push_back(slimspan::SlimSpan{.trace_id = std::string(16, 't'),
                                          .span_id = std::string(8, 's'),
                                          .op = std::string(op_bytes, 'o'),
                                          .sampling_priority = -1});
  }
  return b;
}

// Blocks until done has received the result. Without arguments of its own, a test gets empty
// options and a context with neither deadline nor metadata.
Result<slimspan::IngestSpanBatchResponse> Ingest(SpanHandlerClient& c, const slimspan::IngestSpanBatchRequest& r,
                                                 CallOptions opts = {}, core::Context ctx = core::Context()) {
  return Await<slimspan::IngestSpanBatchResponse>(
      [&](Done<slimspan::IngestSpanBatchResponse> done) { c.IngestSpanBatch(ctx, r, opts, std::move(done)); });
}

Result<slimspan::SyncCollectorResponse> Sync(SpanHandlerClient& c) {
  return Await<slimspan::SyncCollectorResponse>([&](Done<slimspan::SyncCollectorResponse> done) {
    c.SyncCollector(core::Context(), slimspan::SyncCollectorRequest{}, {}, std::move(done));
  });
}

class SpanHandlerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = NewInsecureSpanHandlerClient(fake_.Address());
    // A failed assertion leaves SetUp here, with client_ still empty.
    ASSERT_TRUE(c) << c.error().Message();
    client_ = std::move(*c);
  }
  void TearDown() override {
    // The closer is empty when SetUp failed, so it is checked before the call. TearDown runs
    // before the members are destroyed, so the connection closes while the server still exists.
    if (client_.closer) client_.closer();
  }

  FakeSpanHandler fake_;
  ClientAndCloser client_;
};

TEST_F(SpanHandlerClientTest, CallsCarryTheirMessagesAndNothingOfTheClientsOwn) {
  slimspan::IngestSpanBatchRequest request{BatchOf(3)};
  ASSERT_TRUE(Ingest(*client_.client, request));

  slimspan::CollectorConfig cfg{.kubernetes = slimspan::SpanDecoratorConfig{.enabled = true},
                                .span_batch_sender_config = slimspan::SpanBatchSenderConfig{.max_queue_length = 7}};
  fake_.SetSyncResponse({cfg});
  auto synced = Sync(*client_.client);
  ASSERT_TRUE(synced) << synced.error().Message();
  // The configuration is compared as a whole, so what was left unset must also come back unset.
  EXPECT_EQ(synced->collector_config, cfg);

  auto binary = Await<slimspan::IngestSpanBinaryBatchResponse>([&](auto done) {
    client_.client->IngestSpanBinaryBatch(core::Context(), {.type = slimspan::OTEL_EXPORTTRACESERVICEREQUEST}, {},
                                          std::move(done));
  });
  ASSERT_TRUE(binary);

  ASSERT_EQ(fake_.Batches().size(), 1u);
  EXPECT_EQ(fake_.Batches()[0], request);
  auto calls = fake_.Calls();
  // The order of the records is fixed, since each call was awaited before the next one started.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "IngestSpanBatch");
  EXPECT_EQ(calls[1].method, "SyncCollector");
  EXPECT_EQ(calls[2].method, "IngestSpanBinaryBatch");
  for (const auto& call : calls) {
    EXPECT_FALSE(call.has_deadline);
    EXPECT_EQ(call.metadata.count("api-token"), 0u);
  }
}

TEST_F(SpanHandlerClientTest, TheContextGivesDeadlineAndMetadata) {
  auto md = std::make_shared<const core::Context::OutgoingMetadata>(core::Context::OutgoingMetadata{{"k", "v"}});
  core::Context ctx = core::Context().WithTimeout(std::chrono::minutes(1)).WithOutgoingMetadata(md);
  ASSERT_TRUE(Ingest(*client_.client, {BatchOf(1)}, {}, ctx));
  auto calls = fake_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // Only the presence of a deadline is checked, as the time left when the call arrives varies.
  EXPECT_TRUE(calls[0].has_deadline);
  auto it = calls[0].metadata.find("k");
  ASSERT_NE(it, calls[0].metadata.end());
  EXPECT_EQ(it->second, "v");
}

TEST_F(SpanHandlerClientTest, FailuresCarryTheirCode) {
  fake_.FailNext(::grpc::StatusCode::INVALID_ARGUMENT, "bad batch");
  auto r = Ingest(*client_.client, {BatchOf(1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "rpc error: code = InvalidArgument desc = bad batch");
  // The code can be read from the error as a number, so callers need not parse the message.
  EXPECT_EQ(errors::StatusCode(r.error()), static_cast<int>(::grpc::StatusCode::INVALID_ARGUMENT));

  // The plaintext client makes one attempt: an Unavailable answer is not retried.
  fake_.FailNext(::grpc::StatusCode::UNAVAILABLE, "down");
  r = Ingest(*client_.client, {BatchOf(1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::StatusCode(r.error()), static_cast<int>(::grpc::StatusCode::UNAVAILABLE));
  // One call for each of the two Ingest calls. Only one Unavailable was queued, so a retry would
  // have succeeded and left 3 calls.
  EXPECT_EQ(fake_.Calls().size(), 2u);
}

TEST_F(SpanHandlerClientTest, SendLimitAndCompressor) {
  slimspan::IngestSpanBatchRequest request{BatchOf(2, 1000)};
  // This must equal the length that the client measures on the encoded request, because the limits
  // below sit right at the edge: size - 1 is refused and size is accepted.
  const auto size = static_cast<int64_t>(request.Size());

  auto r = Ingest(*client_.client, request, {.max_send_message_size = size - 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), fmt::format("rpc error: code = ResourceExhausted desc = grpc: trying to send message "
                                             "larger than max ({} vs. {})",
                                             size, size - 1));
  // The limit is applied before the connection is used, so the server has seen nothing.
  EXPECT_TRUE(fake_.Calls().empty());

  r = Ingest(*client_.client, request, {.max_send_message_size = size, .compressor = "gzip"});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(fake_.Batches().size(), 1u);
  EXPECT_EQ(fake_.Batches()[0], request);

  r = Ingest(*client_.client, request, {.compressor = "zstd"});
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::StatusCode(r.error()), static_cast<int>(::grpc::StatusCode::INTERNAL));
  // The one call is the earlier gzip request; the one with the unsupported compressor never
  // reached the fake's implementation.
  EXPECT_EQ(fake_.Calls().size(), 1u);
}

TEST_F(SpanHandlerClientTest, AsioFormCompletesOnTheHandlersExecutor) {
  boost::asio::io_context io;
  std::optional<Result<slimspan::SyncCollectorResponse>> got;
  std::thread::id ran_on;
  AsyncSyncCollector(*client_.client, core::Context(), {}, {},
                     boost::asio::bind_executor(io, [&](Result<slimspan::SyncCollectorResponse> r) {
                       ran_on = std::this_thread::get_id();
                       got.emplace(std::move(r));
                     }));
  io.run();  // the pending completion keeps the io_context busy until it has run here
  // got tells whether the handler ran at all, and *got whether the call succeeded.
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  // io.run() was called on the test's thread, so a posted completion runs here. Had the handler
  // been run straight from gRPC's callback, the two ids would differ.
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(SpanHandlerWireTest, UndecodableMessagesFailBeforeUse) {
  // An answer that does not decode fails the call with Internal, naming the decoding error.
  testing::RawAnswerServer raw(std::string("\x0c", 1));
  auto client = NewInsecureSpanHandlerClient(raw.Address());
  ASSERT_TRUE(client);
  auto r = Sync(*client->client);
  ASSERT_FALSE(r);
  // The text shows both layers: the codec's own message after the last prefix, and the Internal
  // status that the client wraps around it.
  EXPECT_EQ(r.error().Message(),
            "rpc error: code = Internal desc = grpc: failed to unmarshal the received message: proto: "
            "SyncCollectorResponse: wiretype end group for non-group");
  client->closer();

  // A request that does not decode is refused by the server and never reaches the implementation.
  FakeSpanHandler fake;
  // The test goes to the connection directly because the client encodes its requests itself and
  // could not send malformed bytes.
  delivery::grpc::DialOptions dial;
  dial.credentials = ::grpc::InsecureChannelCredentials();
  auto conn = delivery::grpc::ClientConn::Dial(fake.Address(), dial);
  ASSERT_TRUE(conn);
  ::grpc::Slice bad(std::string("\x0a\x05", 2));
  ::grpc::ByteBuffer request(&bad, 1);
  ::grpc::ByteBuffer response;
  std::promise<Error> answered;
  (*conn)->Invoke(core::Context(), std::string(kSyncCollectorMethod), request, &response,
                  [&answered](Error e) { answered.set_value(std::move(e)); });
  // Waits for the callback, which keeps request, response and answered alive for as long as the
  // call uses them.
  Error err = answered.get_future().get();
  EXPECT_EQ(errors::StatusCode(err), static_cast<int>(::grpc::StatusCode::INTERNAL));
  EXPECT_NE(err.Message().find("unexpected EOF"), std::string::npos) << err.Message();
  EXPECT_TRUE(fake.Calls().empty());
}

TEST(SpanHandlerWireTest, ClosedClientRefusesCalls) {
  FakeSpanHandler fake;
  auto client = NewInsecureSpanHandlerClient(fake.Address());
  ASSERT_TRUE(client);
  // The closer closes the connection, but the client object is still owned here, so calling it
  // afterwards is allowed.
  client->closer();
  auto r = Ingest(*client->client, {BatchOf(1)});
  ASSERT_FALSE(r);
  // Cancelled sets a client that was closed apart from a server that cannot be reached, which
  // gives Unavailable.
  EXPECT_EQ(errors::StatusCode(r.error()), static_cast<int>(::grpc::StatusCode::CANCELLED));
  EXPECT_TRUE(fake.Calls().empty());
}

}  // namespace
}  // namespace quorv::traces::spanhandler
