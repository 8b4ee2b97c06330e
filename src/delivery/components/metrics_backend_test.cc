/*
 * Checks how a metrics backend is built for each backend type and which clients, retry buffer and
 * connection pool come out of it. The first group covers the noop type, remote write against a
 * recording HTTP server, an injected client and refused configurations. The second dials a fake
 * ingester over gRPC, sends payloads through the backend's clients and reads back what the server
 * or the fake retry buffer received. The last group drives the start-up steps, where the pool step
 * leaves its pool in a shared context for the backend step.
 */
#include "delivery/components/metrics_backend.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/instrument/testing/capturing_reporter.h"
#include "delivery/clients/buffered_client.h"
#include "delivery/clients/plain_client.h"
#include "delivery/components/backend_pool.h"
#include "delivery/components/grpc_client_conn_pool.h"
#include "delivery/grpc/interceptors.h"
#include "delivery/testing/fake_backend.h"
#include "delivery/testing/fakes.h"
#include "delivery/testing/recording_server.h"

namespace quorv::delivery::components {
namespace {

// Both option sets start out identical, so a test that has to tell them apart must give them
// separate metric scopes, as the batching test does.
instrument::pair::Options Instruments() {
  instrument::pair::Options o;
  o.default_options = instrument::NewOptions().SetLogger(log::Nop());
  o.extended_options = o.default_options;
  return o;
}

// The span borrows the characters of s and copies nothing, so the string must outlive every use of
// the bytes. The callers pass string literals, which live as long as the process; a temporary
// std::string could dangle while a batching client still holds the payload.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

clients::MetricsPayload Payload(clients::MetricsEncoding encoding, std::string_view data) {
  clients::MetricsPayload p;
  p.encoding = encoding;
  p.data = Bytes(data);
  return p;
}

// The noop type still hands out a tenant client and an executor, so components can use it like any
// other backend, while the self-scrape and remote-write clients are null.
TEST(MetricsBackendTest, Noop) {
  config::Configuration cfg;
  cfg.backend.type = "noop";
  auto backend = MetricsBackend::New(cfg.backend, env::Env{}, Instruments());
  ASSERT_TRUE(backend) << backend.error().Message();
  auto& b = **backend;
  EXPECT_TRUE(b.BufferedClientConfig().disabled);
  ASSERT_NE(b.TenantMetricsClient(), nullptr);
  EXPECT_EQ(b.MetaMetricsClient(), nullptr);
  EXPECT_EQ(b.PromRemoteClient(), nullptr);
  ASSERT_NE(b.SendExecutor(), nullptr);
  auto client = b.CreateMetricsClientForTenant("statsd", {});
  ASSERT_TRUE(client);
  // An Error is true when it holds a failure, so EXPECT_FALSE around Ingest asserts success, here
  // and in the tests below.
  EXPECT_FALSE((*client)->Ingest(Context(), Payload(::metricsingester::PROMETHEUS_TEXT_GZIP_METRICS_ENCODING, "x")));
  // The second call checks that closing an already closed backend is allowed.
  b.Close();
  b.Close();
}

// Takes one backend through three stages against the same server: an accepted payload, one refused
// for its encoding, and a server failure. The order matters, because the request counts rely on
// the server having seen a single request before the 500 responder is installed.
TEST(MetricsBackendTest, PrometheusRemoteWrite) {
  testing::RecordingServer server;
  config::Configuration cfg;
  cfg.backend.type = "prometheusRemoteWrite";
  cfg.backend.prometheus_remote_write.write_url = server.URL();
  cfg.backend.prometheus_remote_write.http_client_timeout = std::chrono::seconds(5);
  const config::Configuration loaded = cfg;
  env::Env env;
  env.user_agent = "collector/test";
  auto backend = MetricsBackend::New(loaded.backend, env, Instruments());
  ASSERT_TRUE(backend) << backend.error().Message();
  auto& b = **backend;
  EXPECT_TRUE(b.BufferedClientConfig().disabled);
  // With remote write the tenant client is null, so code that talks to the backend directly has to
  // look at PromRemoteClient. CreateMetricsClientForTenant still returns a client with the common
  // interface.
  EXPECT_EQ(b.TenantMetricsClient(), nullptr);
  ASSERT_NE(b.PromRemoteClient(), nullptr);

  auto client = b.CreateMetricsClientForTenant("remote_write", {});
  ASSERT_TRUE(client);
  EXPECT_FALSE((*client)->Ingest(
      Context(), Payload(::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING, "body")));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The text is no real snappy-compressed write request, yet it arrives byte for byte: the client
  // forwards the payload without decoding it.
  EXPECT_EQ(reqs[0].body, "body");
  // The section names no user agent: the environment's goes out, and the configuration stays as loaded.
  EXPECT_EQ(reqs[0].headers.Get("User-Agent"), "collector/test");
  EXPECT_EQ(loaded.backend.prometheus_remote_write.user_agent, "");

  Error refused =
      (*client)->Ingest(Context(), Payload(::metricsingester::PROMETHEUS_TEXT_GZIP_METRICS_ENCODING, "text"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(),
            "a Prometheus remote write backend cannot take payloads of encoding PROMETHEUS_TEXT_GZIP_METRICS_ENCODING");
  // Still one request: the wrong encoding is rejected before anything reaches the server.
  EXPECT_EQ(server.Requests().size(), 1u);

  // The responder stays installed, so no retry can succeed, and the 300 ms deadline below bounds
  // how long the retries may go on.
  server.SetRespond([](const http::Request&, http::Response& r) { r.SetStatus(500); });
  // A 5xx is retried within the call's context; the last answer is the failure.
  Error failed =
      (*client)->Ingest(Context().WithTimeout(std::chrono::milliseconds(300)),
                        Payload(::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING, "body"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(promremote::WriteErrorStatus(failed), 500);
}

// Together with the test above this fixes the precedence: the section's user agent is sent when it
// is set, and the environment's fills in when it is empty.
TEST(MetricsBackendTest, TheSectionsUserAgentWins) {
  testing::RecordingServer server;
  config::BackendConfiguration backend;
  backend.type = "prometheusRemoteWrite";
  backend.prometheus_remote_write.write_url = server.URL();
  backend.prometheus_remote_write.http_client_timeout = std::chrono::seconds(5);
  backend.prometheus_remote_write.user_agent = "mine/2";
  auto b = MetricsBackend::New(backend, env::Env{}, Instruments());
  ASSERT_TRUE(b) << b.error().Message();
  auto client = (*b)->CreateMetricsClientForTenant("remote_write", {});
  ASSERT_TRUE(client);
  EXPECT_FALSE((*client)->Ingest(
      Context(), Payload(::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING, "body")));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].headers.Get("User-Agent"), "mine/2");
}

// Each row lacks something New needs. The remote-write row leaves the HTTP timeout at its default
// of 0, gateway and local get no connection because New is called without its options argument,
// and kafka is not a known type.
TEST(MetricsBackendTest, ConstructionFailures) {
  struct Case {
    std::string type;
    std::string want;
  } cases[] = {
      {"prometheusRemoteWrite", "failed to create promremote client: http client timeout should be greater than 0: 0"},
      {"gateway", "backend type \"gateway\" needs a connection to the metrics ingester"},
      {"local", "backend type \"local\" needs a connection to the metrics ingester"},
      {"kafka", "unknown backend type \"kafka\": must be one of gateway, local, noop or prometheusRemoteWrite"},
  };
  for (const auto& c : cases) {
    config::Configuration cfg;
    cfg.backend.type = c.type;
    // Only the remote-write row needs the URL: with it filled in, the timeout is the value at
    // fault. No server has to listen there, as construction fails first.
    cfg.backend.prometheus_remote_write.write_url = "http://127.0.0.1:1/write";
    auto backend = MetricsBackend::New(cfg.backend, env::Env{}, Instruments());
    ASSERT_FALSE(backend) << c.type;
    EXPECT_EQ(backend.error().Message(), c.want);
  }
}

TEST(MetricsBackendTest, AnInjectedClientServesEveryComponent) {
  auto injected = std::make_shared<testing::FakeMetrics>();
  config::Configuration cfg;
  cfg.backend.type = "noop";
  cfg.backend.metric_client = std::shared_ptr<clients::Metrics>(injected);
  auto backend = MetricsBackend::New(cfg.backend, env::Env{}, Instruments());
  ASSERT_TRUE(backend);
  for (std::string_view name : {"statsd", "carbon", "remote_write"}) {
    auto c = (*backend)->CreateMetricsClientForTenant(name, {});
    ASSERT_TRUE(c);
    // Comparing the pointers shows that the backend returns the injected object itself, with no
    // wrapper per component.
    EXPECT_EQ(c->get(), injected.get());
  }
}

}  // namespace
}  // namespace quorv::delivery::components

namespace quorv::delivery::components {
namespace {

using std::chrono::seconds;

// A retry buffer that keeps what it is given and tells what happened to it, in order.
class FakeRetryBuffer final : public retry::MetricsRetryBuffer {
 public:
  // State shared by the test, the buffer and its writers. Holding it by shared_ptr lets the test
  // read it after the buffer is closed or gone. The mutex guards events and records, which are
  // also written while sends are in progress; the options and client pointers are set without it
  // while the backend is being built.
  struct Shared {
    std::mutex mu;
    std::vector<std::string> events;
    std::vector<std::pair<bool, std::string>> records;  // meta, data
    retry::MetricsBufferOptions options;
    // The replay clients the buffer was opened with; the buffer owns them (they hold its writers), these only
    // point at them while it lives.
    retry::MetricsClient* tenant = nullptr;
    retry::MetricsClient* meta = nullptr;
    Error open_error;
    // Locks mu itself, so it must not be called with mu held: std::mutex is not recursive and the
    // caller would deadlock.
    void Event(std::string e) {
      std::lock_guard l(mu);
      events.push_back(std::move(e));
    }
  };
  class Writer final : public retry::MetricsBufferWriter {
   public:
    explicit Writer(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    // Copies the record's bytes into a string, so the checks do not depend on how long the
    // record's data stays valid.
    Error Write(const retry::BufferRecord& r) override {
      std::lock_guard l(s_->mu);
      s_->records.emplace_back(r.ForMetaDestination(), std::string(r.Data().begin(), r.Data().end()));
      return {};
    }

   private:
    std::shared_ptr<Shared> s_;
  };

  explicit FakeRetryBuffer(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  Error Close() override {
    s_->Event("close buffer");
    return {};
  }
  // Each call makes a new writer, but they all append to the same Shared, so tenant and
  // self-scrape records land in one list and are told apart by their flag.
  Result<std::shared_ptr<retry::MetricsBufferWriter>> GetWriter() override {
    return std::shared_ptr<retry::MetricsBufferWriter>(std::make_shared<Writer>(s_));
  }
  // Records the clients and the event before returning open_error, so a refused open shows up in
  // the events too. An open_error left at its default means success.
  Error Open(std::shared_ptr<retry::MetricsClient> client, std::shared_ptr<retry::MetricsClient> meta) override {
    tenant_ = std::move(client);
    meta_ = std::move(meta);
    s_->tenant = tenant_.get();
    s_->meta = meta_.get();
    s_->Event("open");
    return s_->open_error;
  }
  void Stop(const Error& err) override { s_->Event("stop: " + err.Message()); }

 private:
  std::shared_ptr<Shared> s_;
  std::shared_ptr<retry::MetricsClient> tenant_, meta_;
};

// The factory captures shared by value and so keeps the state alive by itself. It stores the
// options before building the buffer, which lets a test check the size, the TTL and the error
// callback that the backend chose.
RetryBufferFactory FakeFactory(std::shared_ptr<FakeRetryBuffer::Shared> shared) {
  return [shared](retry::MetricsBufferOptions o) -> Result<std::unique_ptr<retry::MetricsRetryBuffer>> {
    shared->options = o;
    return std::unique_ptr<retry::MetricsRetryBuffer>(std::make_unique<FakeRetryBuffer>(shared));
  };
}

// A local ingester over one connection, as the start-up dials it.
struct LocalBackend {
  LocalBackend() {
    config::BackendConfiguration cfg;
    env::Env env;
    // LocalGRPCOptions needs a token; the last test in the file shows the local type failing
    // without one.
    env.api_token = "token";
    auto o = LocalGRPCOptions(cfg, env, Instruments(), std::nullopt, fake.Address());
    EXPECT_TRUE(o);
    auto md = grpc::ToMetadata(*o);
    auto dial = grpc::ToDialOptions(*o);
    // Changes the dial options in place, so it has to run before Dial uses them.
    grpc::DefaultClientInterceptors(*dial, *md, log::Nop(), std::nullopt);
    auto c = grpc::ClientConn::Dial(fake.Address(), *dial);
    EXPECT_TRUE(c);
    conn = std::move(*c);
  }
  // Members are destroyed in reverse order, so conn goes first and the server it is connected to
  // outlives it.
  testing::FakeBackend fake;
  std::unique_ptr<grpc::ClientConn> conn;
};

// The configuration has a disabled flag, hence the negation. The 50 ms timeout keeps the wait for
// a batch to fill short.
config::BackendConfiguration LocalSection(bool batching) {
  config::BackendConfiguration b;
  b.type = "local";
  b.request_batching.disabled = !batching;
  b.request_batching.batch_timeout = std::chrono::milliseconds(50);
  return b;
}

constexpr auto kSnappy = ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING;

// Sends the same three payloads with and without batching. The type of the component's client
// differs between the runs, but the destinations must not.
TEST(MetricsBackendIngesterTest, ComponentsGetPlainOrBatchingClients) {
  for (bool batching : {false, true}) {
    SCOPED_TRACE(batching);
    LocalBackend local;
    auto reporter = std::make_shared<instrument::testing::CapturingReporter>();
    auto [root, closer] = instrument::scope::NewRootScope({.reporter = reporter}, instrument::scope::Duration::zero());
    instrument::pair::Options iopts = Instruments();
    // The default options count into the root scope and the extended ones into a subscope, so the
    // counters at the end reveal which set a client was given.
    iopts.default_options = iopts.default_options.SetMetricsScope(root);
    iopts.extended_options = iopts.default_options.SetMetricsScope(root.SubScope("extended"));
    config::RetryBufferConfiguration no_buffer;
    // Buffering is switched off explicitly, because an enabled buffer without a factory makes New
    // fail.
    no_buffer.enabled = false;
    auto b = MetricsBackend::New(LocalSection(batching), env::Env{}, iopts,
                                 {.conn = local.conn.get(), .retry_buffer = no_buffer});
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ((*b)->RetryBuffer(), nullptr);
    auto statsd = (*b)->CreateMetricsClientForTenant("statsd", {});
    ASSERT_TRUE(statsd);
    // dynamic_cast gives null for another type, so comparing with batching checks both directions:
    // the batching client must be there when it is on and absent when it is off.
    EXPECT_EQ(dynamic_cast<clients::BufferedMetricsClient*>(statsd->get()) != nullptr, batching);
    EXPECT_EQ(dynamic_cast<clients::PlainMetricsClient*>(statsd->get()) != nullptr, !batching);
    // The self-scrape's client is never batched.
    EXPECT_NE(dynamic_cast<clients::PlainMetricsClient*>((*b)->MetaMetricsClient().get()), nullptr);

    ASSERT_FALSE((*statsd)->Ingest(Context().WithTimeout(seconds(10)), Payload(kSnappy, "from statsd")));
    ASSERT_FALSE((*b)->TenantMetricsClient()->Ingest(Context().WithTimeout(seconds(10)), Payload(kSnappy, "scrape")));
    ASSERT_FALSE((*b)->MetaMetricsClient()->Ingest(Context().WithTimeout(seconds(10)), Payload(kSnappy, "self")));
    (*b)->Close();  // sends what the batching clients hold

    // Keyed by the payload because the order of arrival is not fixed and one batched request may
    // carry several payloads. Each payload takes the destination from the metadata of the call
    // that carried it.
    std::map<std::string, std::string> destination;  // data -> destination
    for (const auto& call : local.fake.Calls()) {
      ::metricsingester::IngestRequest req;
      ASSERT_TRUE(req.ParseFromString(call.request));
      for (const auto& p : req.metrics_payload()) {
        destination[p.data()] = call.metadata.find("quorvant-collector-destination")->second;
      }
    }
    EXPECT_EQ(destination,
              (std::map<std::string, std::string>{{"from statsd", "tenant"}, {"scrape", "tenant"}, {"self", "meta"}}));
    // Each component's metrics carry its name.
    auto counter = [](const instrument::scope::Scope& sc, const std::string& component, const std::string& name) {
      return sc.Tagged({{"component", component}}).Counter(name).Value();
    };
    EXPECT_EQ(counter(root, "statsd", "gateway_push.success"), 1);
    if (batching) {
      EXPECT_EQ(counter(root, "statsd", "buffered_client_payloads_added_total"), 1);
      EXPECT_EQ(counter(root, "scrape_appender", "buffered_client_flushes_total"), 1);
    }
    // scrape_appender is the component name behind TenantMetricsClient. Its pushes count in the
    // extended scope, although its batching counter, checked above, is in the default one.
    EXPECT_EQ(counter(root.SubScope("extended"), "scrape_appender", "gateway_push.success"), 1);
    EXPECT_FALSE(closer());
  }
}

TEST(MetricsBackendIngesterTest, TheRetryBufferIsBuiltOpenedAndFedRetryableFailures) {
  // The expected limit is 95% of the configured size in bytes, cut to a whole number. 100 MB is
  // 104857600 bytes and gives 99614720. Zero selects a default that matches 512 MB: 536870912 *
  // 0.95 = 510027366.4, hence 510027366.
  struct Case {
    int64_t max_mb;
    int64_t want_bytes;
  } cases[] = {{0, 510027366}, {100, 99614720}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_mb);
    LocalBackend local;
    auto shared = std::make_shared<FakeRetryBuffer::Shared>();
    config::RetryBufferConfiguration rb;
    rb.directory = ::testing::TempDir();
    rb.max_buffer_size_mb = c.max_mb;
    config::RetryConfiguration scrape_retry{.ttl_in_seconds = 600};
    auto b = MetricsBackend::New(LocalSection(true), env::Env{}, Instruments(),
                                 {.conn = local.conn.get(),
                                  .scrape_retry = scrape_retry,
                                  .retry_buffer = rb,
                                  .new_retry_buffer = FakeFactory(shared)});
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_NE((*b)->RetryBuffer(), nullptr);
    EXPECT_EQ(shared->options.max_size_in_bytes, c.want_bytes);
    // The default TTL is 90 s even though scrape_retry carries 600 s: the scrape setting does not
    // replace the buffer's default.
    EXPECT_EQ(shared->options.default_ttl, seconds(90));
    EXPECT_EQ(shared->options.directory, rb.directory);
    // Null is ruled out first, so a null result from the casts below can only mean a different
    // client type.
    ASSERT_TRUE(shared->tenant && shared->meta);
    EXPECT_NE(dynamic_cast<clients::PlainMetricsClient*>(shared->tenant), nullptr);
    // Without extended retries the self-scrape's replay client is not a sending one.
    EXPECT_EQ(dynamic_cast<clients::PlainMetricsClient*>(shared->meta), nullptr);

    // Every attempt of the connection is refused: the tenant's payload is spooled, the self-scrape's is not.
    local.fake.PushStatuses(std::vector<::grpc::Status>(4, ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "down")));
    auto tenant = (*b)->CreateMetricsClientForTenant("remote_write", {});
    ASSERT_TRUE(tenant);
    // The tenant's call reports success although the server refuses the payload, whereas the
    // self-scrape's call on the next line returns its error.
    ASSERT_FALSE((*tenant)->Ingest(Context(), Payload(kSnappy, "tenant data")));
    EXPECT_TRUE((*b)->MetaMetricsClient()->Ingest(Context().WithTimeout(seconds(10)), Payload(kSnappy, "self")));
    (*b)->Close();
    {
      // The inner block releases mu before the error callback runs below. The callback ends in
      // Stop, which records an event and locks mu itself, so holding the lock across it would
      // deadlock.
      std::lock_guard l(shared->mu);
      EXPECT_EQ(shared->records, (std::vector<std::pair<bool, std::string>>{{false, "tenant data"}}));
      EXPECT_EQ(shared->events, (std::vector<std::string>{"open", "close buffer"}));
    }
    // The buffer's fatal errors stop it and are handled: the commit log does not end the process.
    EXPECT_TRUE(shared->options.error_callback(errors::New("disk gone")));
    std::lock_guard l(shared->mu);
    EXPECT_EQ(shared->events.back(), "stop: disk gone");
  }
}

// With extended write retries on, the self-scrape gets a sending replay client, and its failed
// payload is spooled with the meta flag set.
TEST(MetricsBackendIngesterTest, ExtendedRetriesSpoolTheSelfScrape) {
  LocalBackend local;
  auto shared = std::make_shared<FakeRetryBuffer::Shared>();
  config::RetryBufferConfiguration rb;
  rb.directory = ::testing::TempDir();
  env::Env env;
  env.enable_extended_writes_retries = true;
  auto b = MetricsBackend::New(LocalSection(false), env, Instruments(),
                               {.conn = local.conn.get(), .retry_buffer = rb, .new_retry_buffer = FakeFactory(shared)});
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_NE(dynamic_cast<clients::PlainMetricsClient*>(shared->meta), nullptr);
  local.fake.PushStatuses(std::vector<::grpc::Status>(2, ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "down")));
  // Ingest still returns the error although the payload has been spooled, so a failure here does
  // not mean that the data is lost.
  EXPECT_TRUE((*b)->MetaMetricsClient()->Ingest(Context().WithTimeout(seconds(10)), Payload(kSnappy, "self")));
  // Batching is off, so the record is written by the time Ingest returns and no Close is needed
  // first. The lock is declared after b and released before b is destroyed, so closing the buffer
  // at that point can still take mu.
  std::lock_guard l(shared->mu);
  EXPECT_EQ(shared->records, (std::vector<std::pair<bool, std::string>>{{true, "self"}}));
}

TEST(MetricsBackendIngesterTest, ConstructionFailures) {
  LocalBackend local;
  config::RetryBufferConfiguration rb;
  rb.directory = ::testing::TempDir();
  auto failing_open = std::make_shared<FakeRetryBuffer::Shared>();
  failing_open->open_error = errors::New("bad file");
  config::BackendConfiguration bad_batching = LocalSection(true);
  // One second is under the 15 s minimum named in the expected message.
  bad_batching.request_batching.ingest_timeout = seconds(1);
  // Used by the batching row, so that a missing buffer factory cannot be the error reported there.
  config::RetryBufferConfiguration off;
  off.enabled = false;

  // Three rows cover the ways a buffer can fail to come up: the factory returns an error, Open
  // refuses, or no factory is given. They leave enabled at its default, which is on, as the
  // expected messages show.
  struct Case {
    const char* name;
    config::BackendConfiguration backend;
    MetricsBackendOptions options;
    std::string want;
  } cases[] = {
      {"buffer fails",
       LocalSection(true),
       {.conn = local.conn.get(),
        .retry_buffer = rb,
        .new_retry_buffer = [](retry::MetricsBufferOptions) -> Result<std::unique_ptr<retry::MetricsRetryBuffer>> {
          return Fail(errors::New("no space"));
        }},
       "ingestion buffering enabled, but unable to create buffer: no space"},
      {"open fails",
       LocalSection(true),
       {.conn = local.conn.get(), .retry_buffer = rb, .new_retry_buffer = FakeFactory(failing_open)},
       "error buffering enabled, but unable to open commit log: bad file"},
      {"no buffer built in",
       LocalSection(true),
       {.conn = local.conn.get(), .retry_buffer = rb},
       "ingestion buffering enabled, but no retry buffer is built in"},
      {"bad batching",
       bad_batching,
       {.conn = local.conn.get(), .retry_buffer = off},
       "ingestTimeout cannot be lower than 15s"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = MetricsBackend::New(c.backend, env::Env{}, Instruments(), c.options);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Message(), c.want);
  }
}

TEST(BackendPoolStepTest, PoolSizes) {
  // An unset switch with size 0 falls back to one connection, and a switch set to false turns a
  // size of 4 into 1. With pooling on, sizes up to 8 are taken as they are, while 9 and -1 are
  // refused rather than clamped.
  struct Case {
    std::optional<bool> enabled;
    int64_t size;
    int64_t want;  // 0: refused
  } cases[] = {{std::nullopt, 0, 1}, {true, 4, 4}, {false, 4, 1}, {true, 8, 8}, {true, 9, 0}, {true, -1, 0}};
  for (const auto& c : cases) {
    config::ConnectionPoolingConfiguration p;
    p.enabled = c.enabled;
    p.pool_size = c.size;
    auto got = PoolSizeFor(p);
    if (c.want == 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), fmt::format("invalid pool size {}, must be between 1 and 8", c.size));
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(BackendPoolStepTest, TheStepsDeliverThroughThePool) {
  testing::FakeBackend fake;
  config::Configuration cfg;
  cfg.backend.type = "local";
  cfg.backend.local_metrics_backend.ingester_address = fake.Address();
  // The enabled switch is left unset: a size of 2 alone is enough to get two connections.
  cfg.backend.connection_pooling.pool_size = 2;
  cfg.ingestion_buffering.retry.enabled = false;
  env::Env env;
  env.api_token = "step-token";
  component::ServerContext ctx;
  ctx.instrument = Instruments();
  // The context keeps a pointer, so env must outlive it, and later changes to env are seen through
  // ctx and its copies.
  ctx.env = &env;
  ctx.logger = log::Nop();
  // The pool step comes first because it puts the pool into ctx, which is then passed to the
  // backend step.
  auto pool = StartBackendPool(cfg.backend, ctx);
  ASSERT_TRUE(pool) << pool.error().Message();
  ASSERT_NE(ctx.backend_pool, nullptr);
  EXPECT_EQ(ctx.backend_pool->PoolSize(), 2u);
  auto backend = StartMetricsBackend(cfg, ctx);
  ASSERT_TRUE(backend) << backend.error().Message();
  ASSERT_NE(ctx.metrics_backend, nullptr);
  auto client = ctx.metrics_backend->CreateMetricsClientForTenant("carbon", {});
  ASSERT_TRUE(client);
  EXPECT_FALSE((*client)->Ingest(Context(), Payload(kSnappy, "carbon")));
  // Stops in the reverse order of the start, since the backend may still have payloads to send
  // over the pool's connections. The server's calls are read after both stops.
  EXPECT_FALSE((*backend)->Stop());
  EXPECT_FALSE((*pool)->Stop());
  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].metadata.find("api-token")->second, "step-token");

  // Other types have no pool.
  component::ServerContext other = ctx;
  // The copy brought the first pool along. Clearing it lets the null check below show that the
  // step set nothing.
  other.backend_pool = nullptr;
  cfg.backend.type = "noop";
  // A type without a pool yields success with a null component, so a caller must check the pointer
  // as well as the result.
  auto none = StartBackendPool(cfg.backend, other);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(other.backend_pool, nullptr);

  // Without a token the local backend's options fail as they are.
  cfg.backend.type = "local";
  // The copied context points at the same env, so clearing the token here reaches the step below.
  env.api_token.clear();
  EXPECT_FALSE(StartBackendPool(cfg.backend, other));
}

}  // namespace
}  // namespace quorv::delivery::components
