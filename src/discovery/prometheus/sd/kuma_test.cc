/*
 * Tests how the Kuma config loads, how requests are written and answers parsed, and how the
 * discoverer polls. The parser tests feed literal JSON to ParseKumaResponse, while the last test
 * runs a whole discoverer against a FakeSource whose handler plays the control plane. kAssignments
 * serves both as parser input and as that handler's 200 answer, so a change to its version, nonce
 * or single target touches the checks of both.
 */
#include "discovery/prometheus/sd/kuma.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "discovery/prometheus/sd/testing/source_fakes.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using fakes::FakeSource;
using fakes::Metrics;
using fakes::OnlyTarget;
using fakes::RunningDiscoverer;
using ::testing::HasSubstr;

// The key team stands on the assignment and on the target with different values, to show which one
// wins. The kuma.io keys stand on one level each and hold characters that must be sanitized.
constexpr std::string_view kAssignments =
    R"({"version_info":"1","nonce":"n1","type_url":"type.googleapis.com/kuma.observability.v1.MonitoringAssignment",)"
    R"("resources":[{"@type":"type.googleapis.com/kuma.observability.v1.MonitoringAssignment","mesh":"default",)"
    R"("service":"web","labels":{"kuma.io/zone":"east","team":"a"},"targets":[{"name":"web-1","scheme":"http",)"
    R"("address":"127.0.0.1:9100","metrics_path":"/metrics","labels":{"team":"b","kuma.io/service":"web"}}]}]})";

TEST(KumaConfigTest, LoadErrorsAndDefaults) {
  // An empty second string stands for a config that must load; the others give the expected error.
  fakes::ExpectLoads<KumaSDConfig>({
      {"server: http://kuma:5676", ""},
      {"server: ''", "kuma SD server must not be empty: "},
      {"server: kuma:5676/x", "kuma SD server must not be empty and have a scheme: kuma:5676/x"},
      {"server: http://kuma\nrefresh_interval: 0s", "refresh_interval must be greater than 0"},
      {"server: http://kuma\nfetch: 1m", "field fetch not found"},
  });
  // The path /base survives while its trailing slash and the query go. The 2m in the URL is the
  // default fetch_timeout, as the YAML sets none.
  auto c = fakes::Load<KumaSDConfig>("server: http://kuma:5676/base/?x=1");
  EXPECT_EQ(c.refresh_interval.get(), std::chrono::seconds(15));
  EXPECT_EQ(c.FetchURL(), "http://kuma:5676/base/v3/discovery:monitoringassignments?fetch-timeout=2m");
  // Set after loading, so the refusal has to come from NewDiscoverer itself.
  c.server = "grpc://kuma";
  Metrics m;
  auto d = c.NewDiscoverer(fakes::Options(m));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "kuma_sd: invalid xDS server URL protocol. must be either 'http' or 'https'");
}

TEST(KumaResponseTest, AssignmentLabels) {
  auto r = ParseKumaResponse(kAssignments);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->version, "1");
  EXPECT_EQ(r->nonce, "n1");
  EXPECT_EQ(r->group.source, "kuma");
  // Compares the whole map, so a surplus label fails the test as much as a missing one. instance
  // and __meta_kuma_dataplane both come from the target's name.
  EXPECT_EQ(OnlyTarget(r->group), (std::map<std::string, std::string>{
                                      {"__address__", "127.0.0.1:9100"},
                                      {"instance", "web-1"},
                                      {"__scheme__", "http"},
                                      {"__metrics_path__", "/metrics"},
                                      {"__meta_kuma_mesh", "default"},
                                      {"__meta_kuma_service", "web"},
                                      {"__meta_kuma_dataplane", "web-1"},
                                      {"__meta_kuma_label_kuma_io_zone", "east"},
                                      {"__meta_kuma_label_kuma_io_service", "web"},
                                      {"__meta_kuma_label_team", "a"},  // the assignment's value wins
                                  }));
}

TEST(KumaResponseTest, SpellingsEmptyListsAndErrors) {
  // Uses the lowerCamel spellings throughout and adds an unknown key, extra, which must not fail
  // the parse.
  auto camel = ParseKumaResponse(
      R"({"versionInfo":"7","typeUrl":"type.googleapis.com/kuma.observability.v1.MonitoringAssignment","resources":[)"
      R"({"@type":"type.googleapis.com/kuma.observability.v1.MonitoringAssignment","targets":[{"metricsPath":"/m"}]},)"
      R"({"@type":"type.googleapis.com/kuma.observability.v1.MonitoringAssignment","service":"none"}],"extra":1})");
  ASSERT_TRUE(camel) << camel.error().Message();
  EXPECT_EQ(camel->version, "7");
  EXPECT_EQ(OnlyTarget(camel->group).at("__metrics_path__"), "/m");  // the assignment without targets adds none

  // A missing resources key is a valid, empty answer, unlike the last case of bad, where resources
  // is there but is an object.
  auto empty = ParseKumaResponse(R"({"type_url":"type.googleapis.com/kuma.observability.v1.MonitoringAssignment"})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->group.targets.empty());

  // One case for each stage: a foreign type URL, text that is not complete JSON, and valid JSON of
  // the wrong shape.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {R"({"type_url":"type.googleapis.com/other"})",
       "received invalid typeURL for Kuma MADS v1 Resource: "
       "type.googleapis.com/other"},
      {"[", "error decoding xDS response"},
      {R"({"type_url":"type.googleapis.com/kuma.observability.v1.MonitoringAssignment","resources":{}})",
       "error decoding xDS response"},
  };
  for (const auto& [body, want] : bad) {
    auto r = ParseKumaResponse(body);
    ASSERT_FALSE(r) << body;
    EXPECT_THAT(r.error().Message(), HasSubstr(want));
  }
}

TEST(KumaRequestTest, BodyLeavesOutEmptyFields) {
  // Compared as text, not as parsed JSON, so the order of the fields is checked along with the
  // omissions.
  EXPECT_EQ(KumaRequestBody("", "", "host."),
            R"({"node":{"id":"host."},"type_url":"type.googleapis.com/kuma.observability.v1.MonitoringAssignment"})");
  EXPECT_EQ(KumaRequestBody("1", "n1", "p"),
            R"({"version_info":"1","node":{"id":"p"},"type_url":)"
            R"("type.googleapis.com/kuma.observability.v1.MonitoringAssignment","response_nonce":"n1"})");
  // The name depends on the machine that runs the test, so nothing more exact can be expected.
  EXPECT_FALSE(KumaDefaultClientID().empty());
}

// A control plane that answers 304 while the request carries its version, and fails on demand.
TEST(KumaDiscovererTest, LongPollVersionsAndFailures) {
  // Atomic because the test sets it while the handler may be reading it on another thread.
  std::atomic<bool> failing{false};
  FakeSource source([&](const http::Request& req, http::Response& res) {
    if (failing) {
      res.SetStatus(503);
      return;
    }
    // With exceptions turned off, bad JSON gives a discarded value, for which is_object() is
    // false; the handler then falls through to the 200 answer instead of throwing.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_object() && body.value("version_info", "") == "1") {
      res.SetStatus(304);
      return;
    }
    res.headers().Set("Content-Type", "application/json");
    res.Write(kAssignments);
  });
  Metrics metrics;
  // The fixed client_id keeps the host's name out of the body compared below. The handler answers
  // at once instead of holding the request, so the 50ms interval sets the pace.
  auto c = fakes::Load<KumaSDConfig>("server: " + source.URL() +
                                     "\nrefresh_interval: 50ms\nfetch_timeout: 30s\nclient_id: prom-1");
  auto d = c.NewDiscoverer(fakes::Options(metrics));
  ASSERT_TRUE(d) << d.error().Message();
  RunningDiscoverer run(std::move(*d));
  ASSERT_TRUE(run.WaitFor([](const auto& g) { return g.contains("kuma"); }));
  // A counted 304 means that a second request has already carried version 1, which is why at least
  // two requests can be expected below.
  EXPECT_GE(metrics.Counter("prometheus_sd_kuma_fetch_skipped_updates_total", {}, 1), 1);

  auto reqs = source.Requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v3/discovery:monitoringassignments");
  EXPECT_EQ(reqs[0].query, "fetch-timeout=30s");
  EXPECT_EQ(reqs[0].Header("user-agent"), "Prometheus/test");
  EXPECT_EQ(reqs[0].Header("accept"), "application/json");
  // Equality of the parsed bodies also proves that the first request has neither version_info nor
  // response_nonce.
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body),
            nlohmann::json::parse(R"({"node":{"id":"prom-1"},"type_url":")" + std::string(kKumaMADSTypeURL) + "\"}"));
  // The second request must echo the pair taken from the first answer.
  const auto second = nlohmann::json::parse(reqs[1].body);
  EXPECT_EQ(second["version_info"], "1");
  EXPECT_EQ(second["response_nonce"], "n1");
  EXPECT_EQ(run.Updates(), 1);  // a 304 sends nothing

  // From here on each poll gets a 503. Two counted failures show that the loop goes on after the
  // first.
  failing = true;
  EXPECT_GE(metrics.Counter("prometheus_sd_kuma_fetch_failures_total", {}, 2), 2);
  // Failed polls send no group, so the latest one still holds the target from the first answer.
  EXPECT_EQ(run.Latest().at("kuma").targets.size(), 1u);
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
