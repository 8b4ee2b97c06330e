/*
 * Tests the compression settings on their own and then boots whole pipelines on loopback ports,
 * judging them by their closers, addresses, log lines and error texts. The fixture gives each test
 * fresh options, a capturing logger and a loop for the executor; one gRPC channel is shared by the
 * whole suite. Deliveries are not tested, since the span-handler address leads nowhere.
 */
#include "traces/boot/boot.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <future>

#include "base/testutil/loopback_listener.h"
#include "core/instrument/testing/capturing_logger.h"
#include "delivery/grpc/client_conn.h"
#include "traces/boot/compression.h"
#include "traces/sender/testing/fakes.h"

namespace quorv::traces::boot {
namespace {

TEST(MaybeRegisterCompressionTest, ChecksTheFormatAndSetsTheLevel) {
  struct Case {
    bool enabled;
    std::string format;
    std::string error;  // empty: none
    int level;          // the level afterwards
  };
  // The rows share one process-wide level, so their order matters. The "zstd" row fails and must
  // leave the 9 set by the row before it, "GZIP" shows that the format is case-sensitive and again
  // leaves 9, and the last row moves the level to 1.
  const std::vector<Case> cases = {
      {true, "gzip", "", -1},
      {false, "gzip_best_compression", "", -1},  // off: nothing set
      {true, "", "", 1},
      {true, "gzip_best_compression", "", 9},
      {false, "zstd", "invalid compression config '{Enabled:false Format:zstd}'", 9},
      {true, "GZIP", "invalid compression config '{Enabled:true Format:GZIP}'", 9},
      {true, "gzip_best_speed", "", 1},
  };
  for (const Case& c : cases) {
    Error err = MaybeRegisterCompression({c.enabled, config::SpansCompressionFormat(c.format)});
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.format;
    EXPECT_EQ(GzipCompressionLevel(), c.level) << c.format;
  }
}

using TakenPort = testutil::LoopbackListener;

// A port free a moment ago.
std::string FreeAddress() {
  // The listener goes out of scope on return, which gives the port back for the test to use.
  TakenPort p;
  return p.Address();
}

class BootTest : public ::testing::Test {
 protected:
  // gRPC's callback completion queue can be torn down and brought up again too fast when every channel goes within
  // milliseconds of its first call, as the pipelines here do; one channel kept for the whole run holds it up.
  static void SetUpTestSuite() {
    // A static set by a lambda called on the spot: the channel is made once and lives until the
    // process exits.
    static std::unique_ptr<delivery::grpc::ClientConn> keep = [] {
      delivery::grpc::DialOptions options;
      options.credentials = ::grpc::InsecureChannelCredentials();
      // Without waiting for a connection, the call can fail at once when nobody listens on the
      // port.
      options.call.wait_for_ready = false;
      auto conn = delivery::grpc::ClientConn::Dial("127.0.0.1:1", options);
      EXPECT_TRUE(conn.has_value());
      std::promise<void> done;
      ::grpc::Slice empty("");
      ::grpc::ByteBuffer request(&empty, 1);
      ::grpc::ByteBuffer response;
      (*conn)->Invoke(core::Context().WithTimeout(std::chrono::milliseconds(50)), "/none.None/None", request, &response,
                      [&done](Error) { done.set_value(); });
      // The callback refers to done on this stack frame, so the frame must not end before it has
      // run. The 50 ms deadline on the call keeps the wait short.
      done.get_future().wait();
      return std::move(*conn);
    }();
  }

  BootOpts Opts() {
    BootOpts o;
    o.spans_configuration.enabled = true;
    // Calls go nowhere: the tests look at what boot starts, not at deliveries.
    o.spans_configuration.test_span_handler_address = "127.0.0.1:1";
    o.logger = log::Logger(log_core_);
    // Both option sets get the same logger, so that Logged also sees what is written through the
    // instruments.
    o.instrument_options.default_options = instrument::NewOptions().SetLogger(o.logger);
    o.instrument_options.extended_options = instrument::NewOptions().SetLogger(o.logger);
    o.env.api_token = "token";
    // With both sources given, neither Boot nor StartBackendSync falls back to one of its own.
    o.span_batch_sender_config_source = std::make_shared<sender::ConfigSource>();
    o.tag_rules_source = sync::NewTagRulesSource();
    o.executor = loop_.executor();
    return o;
  }
  // Compares the whole message text, prefix included; the fields are not looked at.
  bool Logged(std::string_view msg) const {
    for (const auto& e : log_core_->Entries()) {
      if (e.message == msg) return true;
    }
    return false;
  }

  std::shared_ptr<instrument::testing::CapturingCore> log_core_ =
      std::make_shared<instrument::testing::CapturingCore>();
  // Members are destroyed in reverse order, so the loop goes before the fixture lets go of the log
  // core.
  sender::testing::LoopThread loop_;
};

TEST_F(BootTest, HTTPOnlyOTLPKeepsOnlyItsAddress) {
  BootOpts o = Opts();
  // Only the HTTP flag is set here, which covers the second half of Boot's OTLP condition.
  o.spans_configuration.otel.http_enabled = true;
  std::string address = FreeAddress();
  o.spans_configuration.otel.http_listen_address = address;
  auto r = Boot(std::move(o));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->otel_http_address, address);
  EXPECT_EQ(r->otel_grpc_address, "");
  EXPECT_EQ(r->closers.size(), 3U);  // client, receiver, sync
  EXPECT_TRUE(Logged("[tracing boot] starting otel listener"));
  r->Close();
  // Comes from the client's closer, so it shows that Close really ran the list.
  EXPECT_TRUE(Logged("backend span handler client closed"));
}

TEST_F(BootTest, NoReceiverStillHasTheClientAndTheSync) {
  auto r = Boot(Opts());
  ASSERT_TRUE(r.has_value());
  // The client's closer and the sync's; a receiver would add a third.
  EXPECT_EQ(r->closers.size(), 2U);
  r->Close();
}

TEST_F(BootTest, ATakenPortFailsBootAndClosesWhatStarted) {
  // Holds its port until the test ends, so that Zipkin cannot listen there.
  TakenPort taken;
  BootOpts o = Opts();
  std::string otlp = FreeAddress();
  // Boot starts OTLP before Zipkin, so this receiver is already running when Zipkin fails and has
  // to be closed again.
  o.spans_configuration.otel.enabled = true;
  o.spans_configuration.otel.listen_address = otlp;
  o.spans_configuration.zipkin.enabled = true;
  o.spans_configuration.zipkin.listen_address = taken.Address();
  auto r = Boot(std::move(o));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("unable to create zipkin span collector: ")) << r.error().Message();
  // The OTLP receiver that had started is gone again: its port can be taken.
  BootOpts again = Opts();
  again.spans_configuration.otel.enabled = true;
  again.spans_configuration.otel.listen_address = otlp;
  auto r2 = Boot(std::move(again));
  ASSERT_TRUE(r2.has_value()) << r2.error().Message();
  r2->Close();
}

}  // namespace
}  // namespace quorv::traces::boot
