/*
 * Checks how the gRPC connection pool spreads, counts and refuses calls, how endpoint addresses,
 * certificates and API tokens are checked, and which endpoint options come out of the backend
 * configuration. The pool tests share two helpers: one builds dial options the way a local backend
 * does, the other sends a single call and waits for its result. Where traffic matters, a fake
 * backend records peers and call metadata and can hold calls open. The option tests use a fixture
 * with a temporary directory for token files. An Error that converts to false means success
 * throughout.
 */
#include "delivery/components/grpc_client_conn_pool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "delivery/grpc/interceptors.h"
#include "delivery/testing/fake_backend.h"
#include "wire/metricsingesterpb/metrics_payload.h"

namespace quorv::delivery::components {
namespace {

namespace mi = wire::metricsingesterpb;
using config::ConnectionPoolLoadBalancing;
using testing::FakeBackend;

// Both halves of the pair get the same options, so neither the default nor the extended side
// writes log lines during a test.
instrument::pair::Options Instruments() {
  instrument::pair::Options o;
  o.default_options = instrument::NewOptions().SetLogger(log::Nop());
  o.extended_options = o.default_options;
  return o;
}

env::Env TokenEnv(std::string token) {
  env::Env e;
  e.api_token = std::move(token);
  return e;
}

// Dial options of a local backend, as the server start-up builds them.
grpc::DialOptions LocalDial(const std::string& address) {
  // The section stays at its defaults with no token file, so the token can come from the
  // environment only. The tests that look for "pool-token" in the backend's recorded metadata
  // depend on this value.
  config::BackendConfiguration backend;
  auto o = LocalGRPCOptions(backend, TokenEnv("pool-token"), Instruments(), std::nullopt, address);
  EXPECT_TRUE(o) << o.error().Message();
  auto md = grpc::ToMetadata(*o);
  auto dial = grpc::ToDialOptions(*o);
  EXPECT_TRUE(md && dial);
  // Runs last because it needs both the dial options and the metadata derived from the same
  // endpoint options.
  grpc::DefaultClientInterceptors(*dial, *md, log::Nop(), std::nullopt);
  return *dial;
}

// Turns the callback-style Invoke into a blocking call. The request, the response and the promise
// live on this stack frame, so the function must not return before the callback has run; waiting
// on the future ensures that. A call whose callback never ran would hang the test.
Error Ingest(grpc::ClientConnInterface& conn) {
  mi::IngestRequest req;
  req.metrics_payload.emplace_back().data = "x";
  mi::IngestRequest resp;
  std::promise<Error> done;
  grpc::Invoke(conn, core::Context(), "/metricsingester.MetricsIngester/Ingest", req, &resp,
               [&done](Error err) { done.set_value(std::move(err)); });
  return done.get_future().get();
}

TEST(GRPCClientConnPoolTest, RefusesBadSizeAndBalancing) {
  grpc::DialOptions dial = LocalDial("127.0.0.1:1");
  auto p = NewGRPCClientConnPool("127.0.0.1:1", 0, {}, dial);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "connection pool size must be at least 1, got 0");
  // The size is now 2, which is valid, so the refusal can come from the balancing value alone. 7
  // is cast in to get a value outside the named ones, and the message prints it as "unknown".
  ConnectionPoolLoadBalancing bad;
  bad.value = static_cast<ConnectionPoolLoadBalancing::Value>(7);
  p = NewGRPCClientConnPool("127.0.0.1:1", 2, bad, dial);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "unsupported connection pool load balancing: unknown");
}

// Each channel must hold a connection of its own: the backend sees one peer per channel.
TEST(GRPCClientConnPoolTest, ChannelsHaveDistinctConnections) {
  for (int64_t size : {1, 3}) {
    SCOPED_TRACE(size);
    FakeBackend backend;
    auto pool = NewGRPCClientConnPool(backend.Address(), size, {}, LocalDial(backend.Address()));
    ASSERT_TRUE(pool) << pool.error().Message();
    EXPECT_EQ((*pool)->PoolSize(), static_cast<size_t>(size));
    // The calls run one after another, each waiting for the one before. With size 3 the round
    // robin picks 1, 2, 0, 1, 2, 0, so every channel carries two calls and the backend counts
    // three peers.
    for (int i = 0; i < 6; ++i) ASSERT_FALSE(Ingest(**pool));
    EXPECT_EQ(backend.PeerCount(), static_cast<size_t>(size));
    for (const auto& c : backend.Calls()) EXPECT_EQ(c.metadata.find("api-token")->second, "pool-token");
    // Read right after the last callback has fired, so the pool must lower its count before it
    // reports a call as finished, not after.
    EXPECT_EQ((*pool)->InFlight(0), 0);
    // One connection leaves the call counter alone.
    EXPECT_EQ((*pool)->CallCounter(), size == 1 ? 0u : 6u);
  }
}

TEST(GRPCClientConnPoolTest, RoundRobinStartsAfterTheFirst) {
  auto pool = NewGRPCClientConnPool("127.0.0.1:1", 3, {}, LocalDial("127.0.0.1:1"));
  ASSERT_TRUE(pool);
  std::vector<size_t> picks;
  // The picks match a counter that is raised first and then taken modulo the size: 1, 2, 3 % 3 =
  // 0, 4 % 3 = 1, 5 % 3 = 2. The first channel is therefore used third.
  for (int i = 0; i < 5; ++i) picks.push_back((*pool)->GetConnection());
  EXPECT_EQ(picks, (std::vector<size_t>{1, 2, 0, 1, 2}));
}

TEST(GRPCClientConnPoolTest, LeastInFlightPicksTheFirstLowest) {
  struct Case {
    std::vector<int64_t> counts;
    size_t start;
    size_t want;
    size_t looked_at;
  };
  const std::vector<Case> cases = {
      {{0, 5, 5}, 0, 0, 1},     // an idle start is taken without looking further
      {{2, 1, 1}, 0, 1, 3},     // ties keep the one met first
      {{3, 2, 0, 1}, 1, 2, 2},  // stops at the first idle one
      {{1, 1, 1}, 2, 2, 3},     // all equal: the start
      {{4, 9, 2}, 1, 2, 3},     // wraps around
  };
  for (const auto& c : cases) {
    size_t looked = 0;
    // The lookup is passed in as a function, so the test can count how many channels are examined
    // as well as check the result. For counts 4, 9, 2 and start 1 it reads 9, then 2, then wraps
    // to 4, and returns index 2 after three reads.
    size_t got = PickLeastInFlight(c.start, c.counts.size(), [&](size_t i) {
      ++looked;
      return c.counts[i];
    });
    EXPECT_EQ(got, c.want) << "start " << c.start;
    EXPECT_EQ(looked, c.looked_at) << "start " << c.start;
  }
}

// Calls held by the backend stay in flight: the counts rise with them, and fall back to zero when they end.
TEST(GRPCClientConnPoolTest, InFlightCountsFollowTheCalls) {
  FakeBackend backend;
  // Must come before the first call; otherwise a call could finish before its count is read.
  backend.Hold();
  ConnectionPoolLoadBalancing lif;
  lif.value = ConnectionPoolLoadBalancing::kLeastInFlight;
  auto pool = NewGRPCClientConnPool(backend.Address(), 3, lif, LocalDial(backend.Address()));
  ASSERT_TRUE(pool);
  mi::IngestRequest req;
  req.metrics_payload.emplace_back().data = "x";
  // Both vectors get their full size up front, because the pending calls keep pointers and
  // references to their elements and a later growth would move them.
  std::vector<mi::IngestRequest> resps(3);
  std::vector<std::promise<Error>> done(3);
  for (int i = 0; i < 3; ++i) {
    grpc::Invoke(**pool, core::Context(), "/metricsingester.MetricsIngester/Ingest", req, &resps[i],
                 [&done, i](Error err) { done[i].set_value(std::move(err)); });
  }
  // Three calls on three channels leave exactly one on each: every new call finds an idle channel
  // and takes it instead of doubling up.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*pool)->InFlight(i), 1) << i;
  // Has to precede the waits below, since the held calls cannot complete until the backend lets
  // them go.
  backend.Release();
  for (auto& d : done) EXPECT_FALSE(d.get_future().get());
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*pool)->InFlight(i), 0) << i;
  EXPECT_EQ(backend.PeerCount(), 3u);
}

// The gateway's messages are generated ones: they take the codec's general path both ways.
TEST(GRPCClientConnPoolTest, GatewayConfigurationComesBackWhole) {
  FakeBackend backend;
  ::gateway::GetConfigurationResponse want;
  want.mutable_metric_push_timeout()->set_seconds(7);
  want.set_disable_span_collection(true);
  want.add_datadog_forwarder_metric_name_include_list("keep.*");
  backend.SetConfiguration(want);
  auto pool = NewGRPCClientConnPool(backend.Address(), 2, {}, LocalDial(backend.Address()));
  ASSERT_TRUE(pool);
  ::gateway::GetConfigurationRequest req;
  ::gateway::GetConfigurationResponse got;
  std::promise<Error> done;
  grpc::Invoke(**pool, core::Context(), "/gateway.Gateway/GetConfiguration", req, &got,
               [&done](Error err) { done.set_value(std::move(err)); });
  Error err = done.get_future().get();
  ASSERT_FALSE(err) << err.Message();
  // Comparing the serialized bytes covers all the fields set above at once, so a field lost on
  // either the way out or the way back shows up.
  EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString());
  EXPECT_EQ(backend.Calls().at(0).metadata.find("api-token")->second, "pool-token");
}

TEST(GRPCClientConnPoolTest, ClosedPoolRefusesCalls) {
  FakeBackend backend;
  auto pool = NewGRPCClientConnPool(backend.Address(), 2, {}, LocalDial(backend.Address()));
  ASSERT_TRUE(pool);
  EXPECT_FALSE((*pool)->Close());
  // The callback must run even on a closed pool, or this helper would block forever. The call
  // count of zero below shows that the refusal happens before anything reaches the backend.
  Error err = Ingest(**pool);
  EXPECT_EQ(errors::StatusCode(err), 1);
  EXPECT_EQ(backend.CallCount(), 0u);
}

TEST(ValidatePublicAddressTest, PortAndDomain) {
  struct Case {
    std::string address;
    std::string want;  // empty: valid
  };
  // The domain is judged by its registrable part, not by a text match: a subdomain, a trailing dot
  // or upper case passes, while a host that merely begins with the vendor domain belongs to
  // another one and fails. "co.uk" is itself a public suffix, so it has no registrable domain to
  // compare.
  const std::vector<Case> cases = {
      {"gw.quorvant.com:443", ""},
      {"eu.gw.quorvant.com.:443", ""},
      {"QUORVANT.com:443", ""},
      {"", "gateway address is required; set backend.type=noop to run in no-op mode without an address"},
      {"gw.quorvant.com:8443", "gateway address is invalid: \"gw.quorvant.com:8443\": port must be 443"},
      {"gw.quorvant.com",
       "gateway address is invalid: \"gw.quorvant.com\": address gw.quorvant.com: missing port in "
       "address"},
      {"gw.example.com:443", "gateway address is invalid: \"gw.example.com:443\": domain must be quorvant.com"},
      {"quorvant.com.evil.io:443",
       "gateway address is invalid: \"quorvant.com.evil.io:443\": domain must be quorvant.com"},
      {"co.uk:443",
       "gateway address is invalid: \"co.uk:443\": publicsuffix: cannot derive eTLD+1 for domain "
       "\"co.uk\""},
  };
  for (const auto& c : cases) {
    // A result without an error has an empty message, so one comparison serves both the valid and
    // the refused addresses.
    EXPECT_EQ(ValidatePublicAddress(c.address).Message(), c.want) << c.address;
  }
}

TEST(GatewayCertificateCheckTest, NeedsANameUnderTheVendorDomain) {
  auto check = NewVerifyQuorvantGatewayAddrFn();
  struct Case {
    grpc::ConnectionState state;
    std::string want;
  };
  // One matching name among several is enough. The bare vendor domain does not count, since a name
  // has to lie below it, and neither does a name that continues after it. Having no certificate
  // and having one without names are told apart by their messages.
  const std::vector<Case> cases = {
      {{true, {"other.example", "gw.quorvant.com"}}, ""},
      {{false, {}}, "no peer certificates presented"},
      {{true, {"quorvant.com", "gw.quorvant.com.evil"}},
       "server certificate is not for quorvant.com; presented names: [quorvant.com gw.quorvant.com.evil]"},
      {{true, {}}, "server certificate is not for quorvant.com; presented names: []"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.state).Message(), c.want);
}

class EndpointOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel from sharing, and then
    // deleting, the same directory.
    dir_ = std::filesystem::temp_directory_path() / ("grpc_pool_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& text) {
    auto p = dir_ / "token";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller can open the path. A second call in the same test overwrites the first file.
    std::ofstream(p) << text;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(EndpointOptionsTest, TokenFromFileOrEnvironment) {
  config::GatewayConfiguration gw;
  // Surrounding spaces and quotes are stripped: the value with both around it comes back as plain
  // env-token.
  auto t = ReadAPIToken(TokenEnv(" \"env-token\" "), gw);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "env-token");

  // With both sources set, the file wins over the environment.
  gw.api_token_file = Write("\"file-token\"\n");
  t = ReadAPIToken(TokenEnv("env-token"), gw);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "file-token");

  // A configured file that cannot be read is an error; the token in the environment is not used in
  // its place.
  gw.api_token_file = (dir_ / "missing").string();
  t = ReadAPIToken(TokenEnv("env-token"), gw);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "failed to read API token file: " + gw.api_token_file + ": open " + gw.api_token_file +
                                     ": No such file or directory");
}

TEST_F(EndpointOptionsTest, PublicOptionsComeFromTheGatewaySection) {
  config::BackendConfiguration backend;
  backend.gateway.address = " \"gw.quorvant.com:443\" ";
  backend.gateway.server_name = "sni.quorvant.com";
  backend.gateway.cert = "/etc/roots.pem";
  backend.gateway.cert_skip_verify = true;
  backend.gateway.api_token_file = Write("tok\n");
  // The environment token is empty here, so "tok" can come from the file only, with its line break
  // removed.
  auto o = PublicGRPCOptions(backend, TokenEnv(""), Instruments(), std::nullopt);
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->address, "gw.quorvant.com:443");
  EXPECT_FALSE(o->insecure);
  EXPECT_EQ(o->server_name_override, "sni.quorvant.com");
  EXPECT_EQ(o->cert, "/etc/roots.pem");
  EXPECT_TRUE(o->cert_skip_verify);
  EXPECT_EQ(o->api_token, "tok");
  ASSERT_TRUE(o->verify_connection);
  // The certificate name check is installed even though cert_skip_verify is on.
  EXPECT_EQ(o->verify_connection({false, {}}).Message(), "no peer certificates presented");
  EXPECT_TRUE(o->authority.empty());
  EXPECT_TRUE(o->headers.empty());

  // With the file gone and the environment empty, no source of a token is left.
  backend.gateway.api_token_file.clear();
  o = PublicGRPCOptions(backend, TokenEnv(""), Instruments(), std::nullopt);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Message(),
            "API token is required. set backend.type=noop to run in no-op mode without an API token.");

  backend.gateway.address = "gw.quorvant.com:8443";
  // A token is supplied from here on, so the failures below can be due to the address alone.
  o = PublicGRPCOptions(backend, TokenEnv("t"), Instruments(), std::nullopt);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Message(), "gateway address is invalid: \"gw.quorvant.com:8443\": port must be 443");

  // The vendor domain is a setting: the address and the certificate are checked against it.
  backend.gateway.address = "gw.example.org:443";
  o = PublicGRPCOptions(backend, TokenEnv("t"), Instruments(), std::nullopt);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Message(), "gateway address is invalid: \"gw.example.org:443\": domain must be quorvant.com");
  backend.gateway.vendor_domain = "example.org";
  o = PublicGRPCOptions(backend, TokenEnv("t"), Instruments(), std::nullopt);
  ASSERT_TRUE(o) << o.error().Message();
  // An Error that is false accepts the certificate. Moving the setting to example.org flips both
  // outcomes: the new domain passes and the former default is refused.
  EXPECT_FALSE(o->verify_connection({true, {"gw.example.org"}}));
  EXPECT_TRUE(o->verify_connection({true, {"gw.quorvant.com"}}));
}

TEST_F(EndpointOptionsTest, LocalOptionsArePlaintextWithTheGatewayToken) {
  config::BackendConfiguration backend;
  // The file's token beats "env" here too, so local and public endpoints share the same
  // precedence.
  backend.gateway.api_token_file = Write("local-token");
  auto o = LocalGRPCOptions(backend, TokenEnv("env"), Instruments(), std::nullopt, "ingester:9000");
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->address, "ingester:9000");
  EXPECT_TRUE(o->insecure);
  EXPECT_EQ(o->api_token, "local-token");
  EXPECT_FALSE(o->verify_connection);

  // The address comes from the argument and not from the gateway section, so an empty one is
  // refused with the shared "address required" error.
  o = LocalGRPCOptions(backend, TokenEnv("env"), Instruments(), std::nullopt, "");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().Message(), ErrGatewayAddressRequired().Message());
}

}  // namespace
}  // namespace quorv::delivery::components
