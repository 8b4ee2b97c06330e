#include "delivery/components/metrics_backend.h"

#include <gtest/gtest.h>

#include "delivery/testing/fakes.h"
#include "delivery/testing/recording_server.h"

namespace quorv::delivery::components {
namespace {

instrument::pair::Options Instruments() {
  instrument::pair::Options o;
  o.default_options = instrument::NewOptions().SetLogger(log::Nop());
  o.extended_options = o.default_options;
  return o;
}

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

clients::MetricsPayload Payload(clients::MetricsEncoding encoding, std::string_view data) {
  clients::MetricsPayload p;
  p.encoding = encoding;
  p.data = Bytes(data);
  return p;
}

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
  EXPECT_FALSE((*client)->Ingest(Context(), Payload(::metricsingester::PROMETHEUS_TEXT_GZIP_METRICS_ENCODING, "x")));
  b.Close();
  b.Close();
}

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
  EXPECT_EQ(b.TenantMetricsClient(), nullptr);
  ASSERT_NE(b.PromRemoteClient(), nullptr);

  auto client = b.CreateMetricsClientForTenant("remote_write", {});
  ASSERT_TRUE(client);
  EXPECT_FALSE((*client)->Ingest(
      Context(), Payload(::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING, "body")));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "body");
  // The section names no user agent: the environment's goes out, and the configuration stays as loaded.
  EXPECT_EQ(reqs[0].headers.Get("User-Agent"), "collector/test");
  EXPECT_EQ(loaded.backend.prometheus_remote_write.user_agent, "");

  Error refused =
      (*client)->Ingest(Context(), Payload(::metricsingester::PROMETHEUS_TEXT_GZIP_METRICS_ENCODING, "text"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(),
            "a Prometheus remote write backend cannot take payloads of encoding PROMETHEUS_TEXT_GZIP_METRICS_ENCODING");
  EXPECT_EQ(server.Requests().size(), 1u);

  server.SetRespond([](const http::Request&, http::Response& r) { r.SetStatus(500); });
  // A 5xx is retried within the call's context; the last answer is the failure.
  Error failed =
      (*client)->Ingest(Context().WithTimeout(std::chrono::milliseconds(300)),
                        Payload(::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING, "body"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(promremote::WriteErrorStatus(failed), 500);
}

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
    EXPECT_EQ(c->get(), injected.get());
  }
}

}  // namespace
}  // namespace quorv::delivery::components
