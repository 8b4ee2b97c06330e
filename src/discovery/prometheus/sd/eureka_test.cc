/*
 * Checks Eureka discovery at three levels: loading and validating the YAML, turning an XML listing
 * into labelled targets, and running the discoverer against a fake HTTP source. The first two look
 * at direct results. The last depends on order: the source gets a good answer before the
 * discoverer runs, the first update is awaited, and the answer is then replaced by failing ones to
 * show that no further update is sent.
 */
#include "discovery/prometheus/sd/eureka.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery/prometheus/sd/testing/fake_source.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using ::testing::HasSubstr;
using testing::LabelMap;

// Errors come back from the loader as well as from Validate, so both kinds can be tested through
// this one call.
Result<EurekaSDConfig> Load(const std::string& yaml) { return testing::LoadSDConfig<EurekaSDConfig>(yaml); }

TEST(EurekaSDConfigTest, LoadErrors) {
  // The server cases follow the order of the checks in Validate: no value, no "://", then an empty
  // host. The zero interval comes with a valid URL, as the URL check would otherwise fail first.
  // The last case is refused for its unknown field, although its server is valid.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "eureka_sd: empty or null eureka server"},
      {"server: localhost:8761", "eureka_sd: invalid eureka server URL"},
      {"server: 'http:///eureka'", "eureka_sd: invalid eureka server URL"},
      {"{server: 'http://h', refresh_interval: 0s}", "eureka_sd_configs: refresh_interval must be greater than 0"},
      {"{server: 'http://h', servers: []}", "field servers not found in type eureka.plain"},
  };
  for (const auto& [yaml, error] : cases) {
    auto r = Load(yaml);
    ASSERT_FALSE(r.has_value()) << yaml;
    // A substring is enough, so the loader may put text around the message.
    EXPECT_THAT(r.error().Message(), HasSubstr(error)) << yaml;
  }
  // A port and a path are both accepted in the URL, and leaving out refresh_interval gives the
  // default of 30 seconds.
  auto d = Load("server: http://h:8761/eureka");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->refresh_interval.get(), std::chrono::seconds(30));
}

TEST(EurekaParseTest, InstancesBecomeTargets) {
  // The first instance covers the special cases: blanks around the port number and its enabled
  // value, dots in metadata names, an entry with an entity and a nested element, and an empty
  // entry. The second has just a host name, to show what is filled in by default.
  auto g = eureka::ParseApplications(
      "<applications><application><name>APP</name>"
      "<instance><instanceId>i1</instanceId><hostName>10.0.0.1</hostName><app>APP</app><ipAddr>10.0.0.1</ipAddr>"
      "<status>UP</status><port enabled=\" true \"> 9100 </port><securePort enabled=\"false\">443</securePort>"
      "<countryId>1</countryId><dataCenterInfo class=\"x\"><name>MyOwn</name><metadata><zone.name>z1</zone.name>"
      "</metadata></dataCenterInfo><metadata><management.port>8081</management.port><raw>a&amp;<b>c</b></raw>"
      "<empty/></metadata><homePageUrl>http://h/</homePageUrl><vipAddress>app</vipAddress></instance>"
      "<instance><hostName>::1</hostName></instance>"
      "</application></applications>");
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  EXPECT_EQ(g->source, "eureka");
  ASSERT_EQ(g->targets.size(), 2u);
  // The whole map is compared, so an extra label fails the test as well as a missing one. The app
  // element is read but gets no label, and the absent status page and health check URLs appear as
  // empty values. The raw entry keeps its entity and inner tags exactly as written.
  EXPECT_EQ(LabelMap(g->targets[0]), (std::map<std::string, std::string>{
                                         {"__address__", "10.0.0.1:9100"},
                                         {"instance", "i1"},
                                         {"__meta_eureka_app_name", "APP"},
                                         {"__meta_eureka_app_instance_id", "i1"},
                                         {"__meta_eureka_app_instance_hostname", "10.0.0.1"},
                                         {"__meta_eureka_app_instance_homepage_url", "http://h/"},
                                         {"__meta_eureka_app_instance_statuspage_url", ""},
                                         {"__meta_eureka_app_instance_healthcheck_url", ""},
                                         {"__meta_eureka_app_instance_ip_addr", "10.0.0.1"},
                                         {"__meta_eureka_app_instance_vip_address", "app"},
                                         {"__meta_eureka_app_instance_secure_vip_address", ""},
                                         {"__meta_eureka_app_instance_status", "UP"},
                                         {"__meta_eureka_app_instance_country_id", "1"},
                                         {"__meta_eureka_app_instance_port", "9100"},
                                         {"__meta_eureka_app_instance_port_enabled", "true"},
                                         {"__meta_eureka_app_instance_secure_port", "443"},
                                         {"__meta_eureka_app_instance_secure_port_enabled", "false"},
                                         {"__meta_eureka_app_instance_datacenterinfo_name", "MyOwn"},
                                         {"__meta_eureka_app_instance_datacenterinfo_metadata_zone_name", "z1"},
                                         {"__meta_eureka_app_instance_metadata_management_port", "8081"},
                                         {"__meta_eureka_app_instance_metadata_raw", "a&amp;<b>c</b>"},
                                         {"__meta_eureka_app_instance_metadata_empty", ""},
                                     }));
  // No port element: port 80 and no port labels.
  const auto second = LabelMap(g->targets[1]);
  // The IPv6 host must be bracketed, or its colons would run into the port.
  EXPECT_EQ(second.at("__address__"), "[::1]:80");
  EXPECT_FALSE(second.contains("__meta_eureka_app_instance_port"));
  EXPECT_FALSE(second.contains("__meta_eureka_app_instance_datacenterinfo_name"));
  EXPECT_EQ(second.at("__meta_eureka_app_instance_country_id"), "0");

  // Children of the root other than application are skipped, so a listing with no applications is
  // valid and gives no targets.
  auto none =
      eureka::ParseApplications("<applications><versions__delta>1</versions__delta><apps__hashcode/></applications>");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->targets.empty());
  // In turn: no root element, an unclosed root, a port that is not a number, an enabled value that
  // is not a boolean, and JSON in place of XML. The root called "a" is not what fails, as the
  // root's name is not checked.
  for (const char* bad : {"", "<applications>", "<a><application><instance><port>x</port></instance></application></a>",
                          "<a><application><instance><port enabled='maybe'>1</port></instance></application></a>",
                          "{\"applications\":[]}"}) {
    EXPECT_FALSE(eureka::ParseApplications(bad).has_value()) << bad;
  }
}

TEST(EurekaDiscoveryTest, RequestsAppsAndKeepsTargetsOnFailure) {
  testing::FakeSource source;
  testing::TestOptions opts;
  // The path is the configured "/eureka" with "/apps" appended, so the request also shows how the
  // URL is put together.
  source.Set("/eureka/apps", {.status = 200,
                              .body = "<applications><application><name>APP</name><instance><instanceId>i1</instanceId>"
                                      "<hostName>127.0.0.1</hostName><port enabled=\"true\">9100</port></instance>"
                                      "</application></applications>",
                              .headers = {}});
  // The short interval lets several refreshes happen within the test.
  auto c = Load("{server: '" + source.URL() + "/eureka', refresh_interval: 20ms}");
  ASSERT_TRUE(c.has_value());
  auto d = c->NewDiscoverer(opts.options);
  ASSERT_TRUE(d.has_value());
  testing::RunningDiscoverer run(std::move(*d));
  // The update and request lists are indexed below, so the first update must have arrived.
  ASSERT_TRUE(run.WaitFor([](const auto& u) { return !u.empty(); }));
  EXPECT_EQ(run.Updates()[0].at(0).targets.at(0).Get("__address__"), "127.0.0.1:9100");
  const auto req = source.RequestsTo("/eureka/apps").at(0);
  EXPECT_EQ(req.headers.at("user-agent"), "Prometheus/2.45.6");
  // The empty Accept value set on the request must lead to no header at all, not to an empty one.
  EXPECT_FALSE(req.headers.contains("accept"));

  source.Set("/eureka/apps", {.status = 503, .body = "", .headers = {}});
  auto failures = opts.scope.Tagged({{"mechanism", "eureka"}}).Counter("prometheus_sd_refresh_failures_total");
  // Waiting for a failure first makes sure the new answer is in effect before the updates are
  // counted.
  ASSERT_TRUE(run.WaitFor([&](const auto&) { return failures.Value() >= 1; }));
  // From now on every refresh fails (a status, then a broken body): nothing is sent, so the last targets stay.
  const size_t sent = run.Updates().size();
  // The status is now good but the elements are left unclosed, so this failure comes from the XML
  // parser and not from the status check.
  source.Set("/eureka/apps", {.status = 200, .body = "<applications><application>", .headers = {}});
  // The counter is a running total, so the failures caused by the 503 answer count towards the
  // four.
  ASSERT_TRUE(run.WaitFor([&](const auto&) { return failures.Value() >= 4; }));
  EXPECT_EQ(run.Updates().size(), sent);
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
