/*
 * Drives the client choice end to end against real gRPC servers. Each test selects a mode through
 * the flag, the test address or the connection, sends requests with the blocking helpers, then
 * reads the captured log and the calls that the fake server recorded. The log is the evidence of
 * which mode was chosen, since the returned client has the same type in each mode. Where a test
 * runs the closer, it checks that the general closing message comes last, after the mode's own if
 * there is one.
 */
#include "traces/spanhandler/choice.h"

#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "core/env/testing/recording_core.h"
#include "core/instrument/testing/capturing_logger.h"
#include "delivery/grpc/client_conn.h"
#include "delivery/testing/fake_backend.h"
#include "traces/spanhandler/testing/fake_span_handler.h"

namespace quorv::traces::spanhandler {
namespace {

using instrument::testing::CapturingCore;
using instrument::testing::LoggedEntry;
using testing::Await;
using testing::FakeSpanHandler;

// Any free loopback port, so that the tests never take the fixed one of the log-only mode.
const ClientChoiceSettings kAnyPort{.log_only_address = "127.0.0.1:0"};

// A logger whose entries stay readable, because the test and the logger share one core. core must
// be declared before logger, which is initialised from it.
struct Logged {
  std::shared_ptr<CapturingCore> core = std::make_shared<CapturingCore>();
  log::Logger logger{core};

  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& e : core->Entries()) out.push_back(e.message);
    return out;
  }
  // Returns a copy of the first entry whose whole message equals the given one, so text with
  // formatted numbers must be given in full. nullopt means that nothing matched.
  std::optional<LoggedEntry> Find(std::string_view message) const {
    for (const auto& e : core->Entries()) {
      if (e.message == message) return e;
    }
    return std::nullopt;
  }
};

// One batch with the spans op0, op1 and op2; the log-only test relies on the count of 3 in the
// message it looks up.
slimspan::IngestSpanBatchRequest ThreeSpans() {
  auto b = std::make_shared<slimspan::Batch>();
  b->tags = {slimspan::StringTag("service.name", "cart")};
  for (int i = 0; i < 3; ++i)
    b->spans.push_back({.op = "op" + std::to_string(i), .span_kind = slimspan::SPAN_KIND_CLIENT});
  return {b};
}

// Makes the callback call a blocking one: Await supplies done and returns the result that done
// receives. The options are empty, so there is no size limit and no compressor.
Result<slimspan::IngestSpanBatchResponse> Ingest(SpanHandlerClient& c, const slimspan::IngestSpanBatchRequest& r) {
  return Await<slimspan::IngestSpanBatchResponse>([&](Done<slimspan::IngestSpanBatchResponse> done) {
    c.IngestSpanBatch(core::Context(), r, {}, std::move(done));
  });
}

Result<slimspan::SyncCollectorResponse> Sync(SpanHandlerClient& c) {
  return Await<slimspan::SyncCollectorResponse>(
      [&](Done<slimspan::SyncCollectorResponse> done) { c.SyncCollector(core::Context(), {}, {}, std::move(done)); });
}

class ClientChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override { delivery::testing::KeepGRPCInitialised(); }

  Logged log_;
  instrument::pair::Options iopts_;
  env::Env env_;
};

TEST_F(ClientChoiceTest, LogOnlyModeWinsAndLogsWhatItIsSent) {
  // This address is passed together with a true log_spans_only. Its empty call list, checked
  // further down, shows that the flag wins over the address.
  FakeSpanHandler test_address;
  auto chosen = NewSpanHandlerClient(log_.logger, iopts_, env_, nullptr, test_address.Address(), true, kAnyPort);
  EXPECT_TRUE(log_.Find("log-only span handler client created"));

  auto request = ThreeSpans();
  ASSERT_TRUE(Ingest(*chosen.client, request));
  auto processing = log_.Find("LogOnlySpanHandler IngestSpanBatch processing 3 spans");
  ASSERT_TRUE(processing);
  EXPECT_EQ(processing->level, log::Level::kInfo);
  auto received = log_.Find("LogOnlySpanHandler received:");
  ASSERT_TRUE(received);
  // The server logs the batch it decoded, so text equal to that of the batch sent also shows that
  // encoding and decoding kept what String() prints.
  EXPECT_EQ(received->Field("textproto"), request.batch->String());

  // Every sync is answered with an empty configuration.
  auto synced = Sync(*chosen.client);
  ASSERT_TRUE(synced) << synced.error().Message();
  EXPECT_EQ(synced->collector_config, slimspan::CollectorConfig{});
  EXPECT_TRUE(log_.Find("LogOnlySpanHandler SyncCollector request=''"));

  // A request without a batch: no spans, still an answer.
  ASSERT_TRUE(Ingest(*chosen.client, {}));
  EXPECT_TRUE(log_.Find("LogOnlySpanHandler IngestSpanBatch processing 0 spans"));

  auto binary = Await<slimspan::IngestSpanBinaryBatchResponse>([&](auto done) {
    chosen.client->IngestSpanBinaryBatch(
        core::Context(), {.type = slimspan::OTEL_EXPORTTRACESERVICEREQUEST, .batch = "12345"}, {}, std::move(done));
  });
  ASSERT_TRUE(binary);
  auto bin = log_.Find("LogOnlySpanHandler IngestSpanBinaryBatch processing");
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->Field("type"), "OTEL_EXPORTTRACESERVICEREQUEST");

  EXPECT_TRUE(test_address.Calls().empty());

  chosen.closer();
  auto messages = log_.Messages();
  // Guards the index below: with fewer than two messages, size() - 2 would wrap around to a huge
  // unsigned number.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], "log-only span handler client closed");
  EXPECT_EQ(messages.back(), "backend span handler client closed");
  // The connection is closed: what senders still send while they drain fails.
  EXPECT_FALSE(Ingest(*chosen.client, request));
}

TEST_F(ClientChoiceTest, TestAddressModeRetriesUnavailableOnceAndSendsNoToken) {
  FakeSpanHandler fake;
  auto chosen = NewSpanHandlerClient(log_.logger, iopts_, env_, nullptr, fake.Address(), false, kAnyPort);
  ASSERT_TRUE(log_.Find(fmt::format("test span handler client created {{Address:{} Insecure:true}}", fake.Address())));

  // One queued failure takes the first attempt and the retry succeeds, so a single Ingest leaves 2
  // recorded calls.
  fake.FailNext(::grpc::StatusCode::UNAVAILABLE, "restarting");
  auto r = Ingest(*chosen.client, ThreeSpans());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(fake.Calls().size(), 2u);
  for (const auto& call : fake.Calls()) {
    EXPECT_EQ(call.metadata.count("api-token"), 0u);
    EXPECT_EQ(call.metadata.count("quorvant-collector-version"), 0u);
  }

  // Two attempts in all: a second Unavailable comes back to the caller.
  fake.FailNext(::grpc::StatusCode::UNAVAILABLE, "down");
  fake.FailNext(::grpc::StatusCode::UNAVAILABLE, "down");
  r = Ingest(*chosen.client, ThreeSpans());
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::StatusCode(r.error()), static_cast<int>(::grpc::StatusCode::UNAVAILABLE));
  // The two attempts used up both queued failures, which takes the total from 2 calls to 4. A
  // third attempt would have made it 5 and succeeded.
  EXPECT_EQ(fake.Calls().size(), 4u);

  chosen.closer();
  auto messages = log_.Messages();
  EXPECT_EQ(messages[messages.size() - 2], "test span handler client closed");
  EXPECT_EQ(messages.back(), "backend span handler client closed");
}

TEST_F(ClientChoiceTest, BackendModeCallsOverTheGivenConnection) {
  FakeSpanHandler fake;
  delivery::grpc::DialOptions dial;
  dial.credentials = ::grpc::InsecureChannelCredentials();
  auto conn = delivery::grpc::ClientConn::Dial(fake.Address(), dial);
  ASSERT_TRUE(conn);
  // An empty test address and a false flag leave the given connection as the choice. The test
  // keeps ownership of conn, which has to outlive the client.
  auto chosen = NewSpanHandlerClient(log_.logger, iopts_, env_, conn->get(), "", false, kAnyPort);
  EXPECT_TRUE(log_.Find("backend span handler client created"));
  ASSERT_TRUE(Ingest(*chosen.client, ThreeSpans()));
  EXPECT_EQ(fake.Batches().size(), 1u);
  chosen.closer();
  EXPECT_EQ(log_.Messages().back(), "backend span handler client closed");

  // A backend without a connection pool: calls fail, nothing crashes.
  auto none = NewSpanHandlerClient(log_.logger, iopts_, env_, nullptr, "", false, kAnyPort);
  auto r = Ingest(*none.client, ThreeSpans());
  ASSERT_FALSE(r);
  // A missing pool reaches the caller as an ordinary result with a gRPC code, so it can be handled
  // like a backend that is down.
  EXPECT_EQ(errors::StatusCode(r.error()), static_cast<int>(::grpc::StatusCode::UNAVAILABLE));
}

TEST_F(ClientChoiceTest, LogOnlyServerNeedsAFreePort) {
  FakeSpanHandler holder;  // a listener that does not share its port
  auto started = StartLogOnlySpanHandler(log_.logger, holder.Address());
  ASSERT_FALSE(started);
  // The error has to name the address, since that tells the reader of the log which port is taken.
  EXPECT_NE(started.error().Message().find(holder.Address()), std::string::npos) << started.error().Message();
}

TEST_F(ClientChoiceTest, LogOnlyModeEndsTheProcessWhenItsPortIsTaken) {
  // This style runs the child by executing the test binary again instead of only forking, which
  // matters once gRPC has threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The listener is made inside the statement so that the child process holds the port itself. The
  // logger echoes to stderr because that is the output the expected text is matched against.
  EXPECT_EXIT(
      {
        FakeSpanHandler holder;
        auto rec = env::testing::NewRecordingLogger(log::Level::kDebug, /*echo_to_stderr=*/true);
        (void)NewLogOnlySpanHandlerClient(rec.logger, holder.Address());
      },
      ::testing::ExitedWithCode(1), "unable to create log-only slim span service");
}

}  // namespace
}  // namespace quorv::traces::spanhandler
