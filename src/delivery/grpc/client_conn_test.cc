/*
 * Drives the client connection against an in-process backend and checks what reaches the wire,
 * when a failed call is tried again, how cancellation and deadlines end it, and on which thread it
 * completes. Most tests go through one helper that builds the connection with its interceptors and
 * turns the callback call into a blocking one. The later tests dial for themselves, to close a
 * connection under a running call and to try combinations of certificate, host name and connection
 * check.
 */
#include "delivery/grpc/client_conn.h"

#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/testutil/loopback_listener.h"
#include "core/instrument/testing/capturing_logger.h"
#include "delivery/grpc/interceptors.h"
#include "delivery/testing/fake_backend.h"
#include "wire/metricsingesterpb/metrics_payload.h"

namespace quorv::delivery::grpc {
namespace {

namespace mi = wire::metricsingesterpb;
using testing::FakeBackend;
// Serves both as the path the client calls and as the method name the backend is expected to
// record.
constexpr const char* kIngest = "/metricsingester.MetricsIngester/Ingest";

// A plaintext connection to the backend with the default interceptors and a logger whose entries
// the tests can read. The backend is only borrowed for its address, so each test declares it
// before the fixture.
struct Fixture {
  explicit Fixture(const FakeBackend& backend, std::chrono::milliseconds backoff = std::chrono::milliseconds(50)) {
    ClientOptions o;
    o.address = backend.Address();
    o.insecure = true;
    o.api_token = "secret-token";
    o.instrument_options = instrument::NewOptions();
    o.env = env::Env{};
    o.env->hostname = "host-1";
    auto md = ToMetadata(o);
    auto dial = ToDialOptions(o);
    EXPECT_TRUE(md && dial);
    logger = log::Logger(core);
    // The interceptors have to be in the dial options before Dial, which builds the channel's
    // interceptor factories from them once.
    DefaultClientInterceptors(*dial, *md, logger, std::nullopt);
    // Dial copies the call defaults into the connection, so a back-off set after it would have no
    // effect.
    dial->call.initial_backoff = backoff;
    auto c = ClientConn::Dial(backend.Address(), *dial);
    EXPECT_TRUE(c);
    conn = std::move(*c);
  }

  // Makes one call and blocks until its callback has run. That wait is what keeps resp and done
  // alive for the callback, which refers to both from a gRPC thread.
  Error Ingest(const core::Context& ctx = core::Context()) {
    mi::IngestRequest req;
    req.metrics_payload.emplace_back().data = "payload";
    mi::IngestRequest resp;  // the response has the same first field numbers unset: any message decodes it
    std::promise<Error> done;
    Invoke(*conn, ctx, kIngest, req, &resp, [&done](Error err) { done.set_value(std::move(err)); });
    return done.get_future().get();
  }

  std::shared_ptr<instrument::testing::CapturingCore> core = std::make_shared<instrument::testing::CapturingCore>();
  log::Logger logger;
  std::unique_ptr<ClientConn> conn;
};

// Two calls share one connection, which shows that the metadata is added per call and not just to
// the first.
TEST(ClientConnTest, EveryCallCarriesTheMetadataAndTheRequest) {
  FakeBackend backend;
  Fixture f(backend);
  ASSERT_FALSE(f.Ingest());
  ASSERT_FALSE(f.Ingest());
  auto calls = backend.Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.method, kIngest);
    auto md = c.metadata;
    // A key that is absent or sent twice yields a marker text instead of a value, so the
    // comparison fails and names the key.
    auto one = [&](const std::string& k) { return md.count(k) == 1 ? md.find(k)->second : "<" + k + " missing>"; };
    EXPECT_EQ(one("api-token"), "secret-token");
    EXPECT_EQ(one("quorvant-collector-pod-or-host-name"), "host-1");
    EXPECT_EQ(md.count("quorvant-collector-version"), 1u);
    EXPECT_EQ(md.count("quorvant-collector-revision"), 1u);
    EXPECT_EQ(md.count("quorvant-collector-buildtime"), 1u);
    // A prefix test: rfind from position 0 can match only at the start, and whatever follows the
    // slash is left open.
    EXPECT_EQ(one("user-agent").rfind("quorvcollector/", 0), 0u) << one("user-agent");
  }
  auto reqs = backend.IngestRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].metrics_payload(0).data(), "payload");
}

// Each case queues the backend's answers in order; once they are used up the backend answers with
// success. One queued Unavailable therefore gives a failed first attempt and a good second one.
TEST(ClientConnTest, UnavailableIsTriedTwiceOtherFailuresOnce) {
  using ::grpc::Status;
  using ::grpc::StatusCode;
  struct Case {
    std::string name;
    std::vector<Status> answers;
    size_t attempts;
    // Compared with the optional that errors::StatusCode returns, so an empty value demands that
    // the call ended without an error.
    std::optional<int> code;  // none: success
  };
  // The server's own DeadlineExceeded is tried once although the caller's context is still live,
  // because only the configured retry code leads to another attempt.
  const std::vector<Case> cases = {
      {"unavailable twice", {Status(StatusCode::UNAVAILABLE, "a"), Status(StatusCode::UNAVAILABLE, "b")}, 2, 14},
      {"unavailable then success", {Status(StatusCode::UNAVAILABLE, "a")}, 2, std::nullopt},
      {"deadline exceeded from the server", {Status(StatusCode::DEADLINE_EXCEEDED, "slow")}, 1, 4},
      {"internal", {Status(StatusCode::INTERNAL, "boom")}, 1, 13},
      {"aborted", {Status(StatusCode::ABORTED, "try later")}, 1, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    backend.PushStatuses(c.answers);
    Fixture f(backend);
    Error err = f.Ingest();
    auto calls = backend.Calls();
    ASSERT_EQ(calls.size(), c.attempts);
    EXPECT_EQ(errors::StatusCode(err), c.code) << err.Message();
    if (c.name == "unavailable twice") {
      // The caller gets the status of the last attempt, "b", and not that of the first.
      EXPECT_EQ(err.Message(), "rpc error: code = Unavailable desc = b");
      EXPECT_NE(errors::ErrStackTrace(err), nullptr);
    }
    if (c.attempts == 2) {
      // The first back-off is the initial one times 2 to the power 0, here 50 ms. It starts after
      // the first answer, so the two arrivals lie at least that far apart.
      EXPECT_GE(calls[1].received - calls[0].received, std::chrono::milliseconds(50));
      // Each attempt is intercepted by itself.
      EXPECT_EQ(calls[1].metadata.count("api-token"), 1u);
    }
  }
}

// Cancelling cancels the pending alarm, whose callback then ends the call with the context's error
// in place of a new attempt.
TEST(ClientConnTest, CancellingDuringTheBackOffEndsTheCallWithCanceled) {
  FakeBackend backend;
  backend.PushStatuses({::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "down")});
  // A back-off that only the cancellation can end: without it the test hangs.
  Fixture f(backend, std::chrono::hours(1));
  core::Context ctx;
  std::thread canceller([&] {
    while (backend.CallCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Gives the Unavailable answer time to get back and start the back-off. A cancellation that
    // came sooner would still end the call with code 1, but by another path.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx.Cancel();
  });
  Error err = f.Ingest(ctx);
  canceller.join();
  EXPECT_EQ(errors::StatusCode(err), 1) << err.Message();
  // A single call at the backend proves that the alarm's early end did not start the second
  // attempt.
  EXPECT_EQ(backend.CallCount(), 1u);
}

// The backend answers after 2000 ms but the context allows 100 ms, so the client gives up first
// with code 4, which is not a code that is retried.
TEST(ClientConnTest, CallerDeadlineEndsTheCallWithoutRetry) {
  FakeBackend backend;
  backend.SetDelay(std::chrono::milliseconds(2000));
  Fixture f(backend);
  Error err = f.Ingest(core::Context().WithTimeout(std::chrono::milliseconds(100)));
  EXPECT_EQ(errors::StatusCode(err), 4) << err.Message();
  EXPECT_EQ(backend.CallCount(), 1u);
}

TEST(ClientConnTest, UnauthenticatedIsLoggedAtDebugWithoutTheToken) {
  FakeBackend backend;
  backend.PushStatuses({::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "bad token")});
  Fixture f(backend);
  Error err = f.Ingest();
  EXPECT_EQ(errors::StatusCode(err), 16);
  auto entries = f.core->Entries();
  // Exactly one entry: Unauthenticated is not retried, so there is one attempt to log.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::kDebug);
  EXPECT_EQ(entries[0].message, "unauthenticated error");
  EXPECT_EQ(entries[0].Field("error"), "rpc error: code = Unauthenticated desc = bad token");
  EXPECT_EQ(entries[0].Field("error").find("secret-token"), std::string::npos);

  // Successes and other failures log nothing.
  backend.PushStatuses({::grpc::Status(::grpc::StatusCode::INTERNAL, "x")});
  (void)f.Ingest();
  // The Internal answer was used up by the call before, so this one succeeds. The count below
  // stays at the one entry from the first call.
  ASSERT_FALSE(f.Ingest());
  EXPECT_EQ(f.core->Entries().size(), 1u);
}

TEST(ClientConnTest, AsyncInvokeCompletesOnTheCallersExecutor) {
  FakeBackend backend;
  Fixture f(backend);
  boost::asio::io_context io;
  std::thread::id ran_on;
  // Starts as an error, so the test fails if the coroutine never gets past its co_await.
  Error result = errors::New("not run");
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        mi::IngestRequest req;
        req.metrics_payload.emplace_back().data = "async";
        mi::IngestRequest resp;
        core::Context ctx;
        // The response lives in the coroutine's frame, which stays suspended until the completion
        // and so outlasts the call.
        result = co_await AsyncInvoke(*f.conn, ctx, kIngest, req, &resp, boost::asio::use_awaitable);
        ran_on = std::this_thread::get_id();
      },
      boost::asio::detached);
  // Runs the coroutine on the test's own thread. While the call is out at gRPC nothing is queued
  // here; the work guard inside AsyncInvoke keeps run from returning before the completion is
  // posted.
  io.run();
  EXPECT_FALSE(result) << result.Message();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(backend.IngestRequests().at(0).metrics_payload(0).data(), "async");
}

// The connection is closed while its call waits on a peer that never answers, so the call's end, on one of gRPC's
// threads, drops the channel's last reference. Run alone (as ctest does), no other channel keeps gRPC's callback
// queue up: releasing the channel on that thread would free the queue under it, which ASan reports.
TEST(ClientConnTest, ACallEndingAfterItsConnectionClosedReleasesTheChannelSafely) {
  testutil::LoopbackListener silent;
  ASSERT_NE(silent.Port(), 0);
  DialOptions options;
  options.credentials = ::grpc::InsecureChannelCredentials();
  // Without wait-for-ready a call still waits while the channel is connecting and fails early only
  // if connecting fails. The silent peer keeps it waiting until the deadline.
  options.call.wait_for_ready = false;
  auto conn = ClientConn::Dial(silent.Address(), options);
  ASSERT_TRUE(conn.has_value());
  ::grpc::Slice empty("");
  ::grpc::ByteBuffer request(&empty, 1);
  ::grpc::ByteBuffer response;
  std::promise<Error> done;
  (*conn)->Invoke(core::Context().WithTimeout(std::chrono::milliseconds(100)), "/silent.Peer/Call", request, &response,
                  [&done](Error err) { done.set_value(std::move(err)); });
  // Destroys the connection with the call still pending. The call has its own reference to the
  // stub, so it carries on and becomes the stub's last owner.
  conn->reset();
  Error err = done.get_future().get();
  EXPECT_EQ(errors::StatusCode(err), static_cast<int>(::grpc::StatusCode::DEADLINE_EXCEEDED)) << err.Message();
  // The release follows the completion on gRPC's thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace quorv::delivery::grpc

namespace quorv::delivery::grpc {
namespace {

// Gives each test a scratch directory for its root certificate and removes it afterwards.
class TLSConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel processes out of each other's
    // directory.
    dir_ = std::filesystem::temp_directory_path() / ("client_conn_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// Only names under the test's vendor domain pass the connection check.
Error UnderTestDomain(const ConnectionState& s) {
  if (!s.has_peer_certificate) return errors::New("no peer certificates presented");
  // One matching name is enough. The suffix includes the dot, so "gw.vendor.test" passes while
  // "localhost" and a bare "vendor.test" do not.
  for (const auto& n : s.dns_names) {
    if (n.ends_with(".vendor.test")) return {};
  }
  return errors::New("server certificate is not for vendor.test");
}

TEST_F(TLSConnTest, ChainHostNameAndConnectionCheck) {
  // One handshake: the names in the server's certificate, whether the client is given that
  // certificate as a root, whether chain and host verification is skipped, and whether the
  // connection check is installed.
  struct Case {
    std::string name;
    std::vector<std::string> san;
    bool trust_root;
    bool skip_verify;
    bool check;
    bool want_ok;
  };
  // The check adds to normal verification and does not replace it: a certificate for
  // "gw.vendor.test" alone satisfies the check but fails, since the name verified is "localhost".
  // With verification skipped, the check alone decides.
  const std::vector<Case> cases = {
      {"trusted and checked", {"localhost", "gw.vendor.test"}, true, false, true, true},
      {"trusted without a check", {"localhost"}, true, false, false, true},
      {"the check refuses", {"localhost"}, true, false, true, false},
      {"host name differs, no check", {"other.example"}, true, false, false, false},
      {"host name differs, with a check", {"gw.vendor.test"}, true, false, true, false},
      {"untrusted root", {"localhost", "gw.vendor.test"}, false, false, true, false},
      {"skipped verification still checks and passes", {"gw.vendor.test"}, false, true, true, true},
      {"skipped verification still checks and refuses", {"localhost"}, false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Self-signed, so the certificate is its own root: handing its PEM to the client is all it
    // takes to trust it.
    testing::TestCertificate cert = testing::SelfSignedCertificate(c.san);
    FakeBackend backend(cert);
    ClientOptions o;
    // The name to verify is set apart from the address, which needs no resolver.
    o.address = backend.Address();
    o.server_name_override = "localhost";
    o.api_token = "t";
    o.instrument_options = instrument::NewOptions();
    o.env = env::Env{};
    o.cert_skip_verify = c.skip_verify;
    // Atomic because the check may run on a gRPC thread, and declared before the connection so
    // that it outlives it.
    std::atomic<int> checked{0};
    if (c.check) {
      o.verify_connection = [&checked](const ConnectionState& s) {
        ++checked;
        return UnderTestDomain(s);
      };
    }
    if (c.trust_root) {
      o.cert = (dir_ / "root.pem").string();
      // The temporary stream closes at the end of this statement, so the file is complete before
      // ToDialOptions is given its path.
      std::ofstream(o.cert) << cert.cert_pem;
    }
    auto dial = ToDialOptions(o);
    ASSERT_TRUE(dial) << dial.error().Message();
    auto conn = ClientConn::Dial(o.address, *dial);
    ASSERT_TRUE(conn);
    mi::IngestRequest req;
    req.metrics_payload.emplace_back().data = "tls";
    mi::IngestRequest resp;
    std::promise<Error> done;
    // A refused handshake leaves a wait-for-ready call waiting: the deadline ends it.
    Invoke(**conn, core::Context().WithTimeout(std::chrono::seconds(1)), kIngest, req, &resp,
           [&done](Error err) { done.set_value(std::move(err)); });
    Error err = done.get_future().get();
    EXPECT_EQ(!err, c.want_ok) << err.Message();
    // A refused handshake must stop the call before it reaches the backend, so an error alone is
    // not enough.
    EXPECT_EQ(backend.CallCount(), c.want_ok ? 1u : 0u);
    // With verification on, a refused case may fail on the chain or host name before the check is
    // reached, so the count is tested only where the handshake has to get that far.
    if (c.check && (c.want_ok || c.skip_verify)) {
      EXPECT_GT(checked.load(), 0);
    }
  }
}

}  // namespace
}  // namespace quorv::delivery::grpc
