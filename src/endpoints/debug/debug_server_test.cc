#include "endpoints/debug/debug_server.h"

#include <gtest/gtest.h>

#include "core/handlers/local_addr.h"
#include "endpoints/debug/json_answer.h"
#include "endpoints/debug/testing/fakes.h"

namespace quorv::endpoints::debug {
namespace {

using nlohmann::ordered_json;
using testing::Harness;

TEST(Options, ValidateNamesTheFirstMissingOption) {
  Harness h;
  struct Case {
    std::function<void(Options&)> change;
    std::string want;
  };
  const Case cases[] = {
      {[](Options& o) { o = Options{}; }, "router is required"},
      {[](Options& o) {
         o.env = nullptr;
         o.i_opts.reset();
       },
       "environment is required"},
      {[](Options& o) { o.i_opts.reset(); }, "instrumentation options are required"},
      {[](Options& o) { o.raw_cfg.reset(); }, "raw config is required"},
      {[](Options& o) { o.config = nullptr; }, "config is required"},
  };
  for (const auto& c : cases) {
    Options o = h.MakeOptions();
    c.change(o);
    auto started = StartDebugServer(o);
    ASSERT_FALSE(started) << c.want;
    EXPECT_EQ(started.error().Message(), c.want);
  }
  Options empty_raw = h.MakeOptions();
  empty_raw.raw_cfg = "";
  EXPECT_TRUE(StartDebugServer(empty_raw));
}

TEST(JSONAnswer, IndentsEscapesAndCountsItsLength) {
  http::Response r;
  ordered_json v = {{"empty", ordered_json::array()},
                    {"absent", nullptr},
                    {"obj", ordered_json::object()},
                    {"text", "<a&b>"},
                    {"list", {1, 2}}};
  WriteJSONResponse(v, r);
  const std::string want =
      "{\n \"empty\": [],\n \"absent\": null,\n \"obj\": {},\n \"text\": \"\\u003ca\\u0026b\\u003e\",\n \"list\": [\n  "
      "1,\n  2\n ]\n}";
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.body(), want);
  EXPECT_EQ(r.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(r.headers().Get("Content-Length"), std::to_string(want.size()));
}

// Which local addresses pass the loopback gate, and which message each gate gives.
TEST(Gates, LoopbackAndRawConfigGates) {
  const std::string loopback_msg = std::string(handlers::kLoopbackOnlyMessage) + "\n";
  const std::string raw_msg = std::string(kRawConfigMessage) + "\n";
  struct Case {
    std::string local;
    bool expose = false;
    bool enable_raw = false;
    std::string path;
    int want_status;
    std::string want_body;  // empty: not checked
  };
  const Case cases[] = {
      {"127.0.0.1", false, false, "/debug/targets", 200, ""},
      {"127.3.4.5", false, false, "/debug/targets", 200, ""},
      {"::1", false, false, "/debug/targets", 200, ""},
      {"::ffff:127.0.0.1", false, false, "/debug/targets", 200, ""},
      {"10.1.2.3", false, false, "/debug/targets", 403, loopback_msg},
      {"::ffff:10.1.2.3", false, false, "/debug/", 403, loopback_msg},
      {"", false, false, "/debug/version", 403, loopback_msg},
      {"10.1.2.3", false, false, "/debug/raw_config", 403, loopback_msg},
      {"10.1.2.3", true, false, "/debug/raw_config", 403, raw_msg},
      {"10.1.2.3", true, false, "/debug/targets", 200, ""},
      {"", true, false, "/debug/config_dump", 403, raw_msg},
      {"10.1.2.3", true, true, "/debug/raw_config", 200, "listenAddress: 127.0.0.1:0\n"},
      {"127.0.0.1", false, false, "/debug/raw_config", 200, "listenAddress: 127.0.0.1:0\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.cfg.debug.expose_debug_pages_on_all_interfaces = c.expose;
    h.cfg.debug.enable_raw_config = c.enable_raw;
    h.Start();
    http::Response r = h.Get(c.path, c.local);
    EXPECT_EQ(r.status(), c.want_status) << c.local << " " << c.path;
    if (!c.want_body.empty()) {
      EXPECT_EQ(r.body(), c.want_body) << c.local << " " << c.path;
    }
  }
  // A listener of their own lifts the loopback gate, not the raw configuration's.
  Harness own;
  own.cfg.debug.listen_address = "127.0.0.1:0";
  own.Start();
  EXPECT_EQ(own.Get("/debug/targets", "10.1.2.3").status(), 200);
  EXPECT_EQ(own.Get("/debug/config_dump", "10.1.2.3").body(), raw_msg);
}

TEST(Registration, KubernetesAndPushHandlerRoutesFollowTheirInputs) {
  Harness bare;
  bare.Start();
  for (const char* path : {"/debug/pods", "/debug/services", "/debug/endpoint_slices", "/debug/service_monitors",
                           "/debug/quorvdiscovery/snapshot", "/debug/push_handlers"}) {
    EXPECT_EQ(bare.Get(path).status(), 404) << path;
  }
  const auto& p = bare.server->Patterns();
  for (const char* path : {"/debug/pods", "/debug/services", "/debug/endpoint_slices", "/debug/service_monitors",
                           "/debug/push_handlers"}) {
    EXPECT_TRUE(p.at(path).disabled) << path;
  }

  Harness null_processor;
  null_processor.kube = std::make_shared<testing::FakeKubernetesView>();
  null_processor.kube->has_processor = false;
  null_processor.Start();
  EXPECT_EQ(null_processor.Get("/debug/pods").status(), 404);

  Harness full;
  full.kube = std::make_shared<testing::FakeKubernetesView>();
  full.handlers.push_back([] {
    lines::DebugInfo info;
    info.listen_address = "127.0.0.1:8125";
    info.listen_protocol = "udp";
    info.parser_type = "statsd";
    return info;
  });
  full.Start();
  EXPECT_FALSE(full.server->Patterns().at("/debug/push_handlers").disabled);
  EXPECT_FALSE(full.server->Patterns().at("/debug/pods").disabled);
  EXPECT_EQ(full.GetJSON("/debug/push_handlers"),
            ordered_json::parse(R"({"handlers":[{"listenAddress":"127.0.0.1:8125","listenProtocol":"udp",)"
                                R"("parserType":"statsd"}]})"));
  EXPECT_EQ(full.Get("/debug/pods").status(), 200);
}

TEST(Stop, PagesAnswer503AfterStop) {
  Harness h;
  h.AddViewer().AddJob("a", {"x"});
  h.Start();
  EXPECT_EQ(h.Get("/debug/targets").status(), 200);
  h.server->Stop();
  h.viewers.clear();  // what the pages read is gone
  http::Response r = h.Get("/debug/targets");
  EXPECT_EQ(r.status(), 503);
}

TEST(KubernetesPages, KeysAndEmptyForms) {
  Harness h;
  h.kube = std::make_shared<testing::FakeKubernetesView>();
  h.kube->services = {testing::FakeKubernetesView::Named("Service", "s1")};
  h.kube->pods = {testing::FakeKubernetesView::Named("Pod", "p1")};
  h.Start();
  EXPECT_EQ(h.GetJSON("/debug/services")["Services"][0]["metadata"]["name"], "s1");
  EXPECT_EQ(h.GetJSON("/debug/pods")["pods"][0]["metadata"]["name"], "p1");
  EXPECT_EQ(h.GetJSON("/debug/endpoint_slices")["endpoint_slices"], ordered_json::array());
  EXPECT_TRUE(h.GetJSON("/debug/service_monitors")["service_monitors"].is_null());
  auto snapshot = h.GetJSON("/debug/quorvdiscovery/snapshot");
  std::vector<std::string> keys;
  for (auto& [k, v] : snapshot.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"service_monitors", "services", "endpoint_slices", "pods", "result"}));
  EXPECT_EQ(snapshot["services"][0]["metadata"]["name"], "s1");

  // Without Kubernetes resources the bundle still calls these pages: they answer their empty forms.
  Harness bare;
  bare.Start();
  http::Request r;
  http::Response services, pods, snap;
  bare.server->ListServicesHandler(r, services);
  bare.server->ListPodsHandler(r, pods);
  bare.server->QuorvdiscoverySnapshotHandler(r, snap);
  EXPECT_EQ(ordered_json::parse(services.body()), ordered_json::parse(R"({"Services": []})"));
  EXPECT_EQ(ordered_json::parse(pods.body()), ordered_json::parse(R"({"pods": null})"));
  EXPECT_EQ(ordered_json::parse(snap.body())["result"],
            ordered_json::parse(R"({"ScrapeJobs": null, "AllJobConfigurations": null})"));
}

TEST(Version, ListsTheBuildFields) {
  Harness h;
  h.Start();
  auto v = h.GetJSON("/debug/version");
  EXPECT_TRUE(v.contains("compiler_version"));
  for (auto& [k, value] : v.items()) EXPECT_FALSE(value.get<std::string>().empty()) << k;
}

}  // namespace
}  // namespace quorv::endpoints::debug
