/*
 * Tests the PuppetDB mechanism from the configuration up to a running discoverer. The first tests
 * load YAML and build the query URL; the next ones feed bodies and numbers straight to
 * PuppetDBGroup and FormatShortestG, without a network. The last one polls a fake HTTP source
 * whose answers change while the discoverer runs, and checks the request, the failure counter and
 * the targets that remain.
 */
#include "discovery/prometheus/sd/puppetdb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery/prometheus/sd/testing/source_fakes.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using fakes::FakeSource;
using fakes::Metrics;
using fakes::OnlyTarget;
using fakes::RunningDiscoverer;

// An array of one resource, split over two adjacent literals that the compiler joins. It serves
// both as a direct input and as the fake source's answer.
constexpr std::string_view kResource =
    R"([{"certname":"127.0.0.1","resource":"abc","type":"Class","title":"Node","exported":false,"tags":["node","web"],)"
    R"("file":"/x.pp","environment":"prod","parameters":{}}])";

TEST(PuppetDBConfigTest, LoadErrors) {
  // Each pair is a YAML text and the expected error, empty for a text that loads. Validate stops
  // at its first failure, so a bad text has to satisfy the checks that come before the one it aims
  // at.
  fakes::ExpectLoads<PuppetDBSDConfig>({
      {"url: http://puppetdb:8080\nquery: 'resources { type = \"Class\" }'", ""},
      {"query: q", "URL is missing"},
      {"url: puppetdb\nquery: q", "URL scheme must be 'http' or 'https'"},
      {"url: ftp://puppetdb\nquery: q", "URL scheme must be 'http' or 'https'"},
      {"url: http://\nquery: q", "host is missing in URL"},
      {"url: http://puppetdb", "query missing"},
      {"url: http://puppetdb\nquery: q\nrefresh_interval: 0s", "refresh_interval must be greater than 0"},
      {"url: http://puppetdb\nquery: q\nrefresh: 1m", "field refresh not found"},
      {"url: http://puppetdb\nquery: q\nbasic_auth: {username: u}\nauthorization: {credentials: c}",
       "at most one of basic_auth"},
  });
}

TEST(PuppetDBConfigTest, DefaultsAndQueryURL) {
  auto c = fakes::Load<PuppetDBSDConfig>("url: https://puppetserver\nquery: q");
  EXPECT_EQ(c.port, 80);
  EXPECT_EQ(c.refresh_interval.get(), std::chrono::seconds(60));
  EXPECT_FALSE(c.include_parameters);
  // With no slash, one or two at the end, the joined path must come out the same, without a
  // doubled slash.
  for (std::string url : {"https://puppetserver", "https://puppetserver/", "https://puppetserver//"}) {
    c.url = url;
    EXPECT_EQ(c.QueryURL(), "https://puppetserver/pdb/query/v4") << url;
  }
  // A path prefix is kept, and only its trailing slash goes.
  c.url = "http://h:8080/prefix/";
  EXPECT_EQ(c.QueryURL(), "http://h:8080/prefix/pdb/query/v4");
}

TEST(PuppetDBGroupTest, ResourceLabels) {
  PuppetDBSDConfig c;
  c.url = "http://pdb:8080/";
  c.query = "resources { type = \"Class\" }";
  c.port = 9100;
  auto g = PuppetDBGroup(c, kResource);
  ASSERT_TRUE(g) << g.error().Message();
  // The trailing slash of the URL is gone and the query stands unescaped, quotes and spaces
  // included.
  EXPECT_EQ(g->source, "http://pdb:8080/pdb/query/v4?query=resources { type = \"Class\" }");
  // The tags carry a separator at both ends, so a relabelling pattern can look for ",web,"
  // wherever the tag stands in the list. A false "exported" still gives a label.
  EXPECT_EQ(OnlyTarget(*g), (std::map<std::string, std::string>{
                                {"__address__", "127.0.0.1:9100"},
                                {"__meta_puppetdb_query", c.query},
                                {"__meta_puppetdb_certname", "127.0.0.1"},
                                {"__meta_puppetdb_resource", "abc"},
                                {"__meta_puppetdb_type", "Class"},
                                {"__meta_puppetdb_title", "Node"},
                                {"__meta_puppetdb_exported", "false"},
                                {"__meta_puppetdb_tags", ",node,web,"},
                                {"__meta_puppetdb_file", "/x.pp"},
                                {"__meta_puppetdb_environment", "prod"},
                            }));
}

TEST(PuppetDBGroupTest, ParametersOnlyWhenAskedFor) {
  // The key "Exported" differs in case from the one the code asks for, and the parameters cover
  // each kind of JSON value but null, with nested objects and names that need sanitising.
  constexpr std::string_view kBody = R"([{"certname":"::1","Exported":true,"tags":[],"parameters":{
      "access_log": true, "buckets": [0, 2, 5], "coordinates": [60.13464726551357, -2.0513768021728893],
      "options": ["Indexes", "FollowSymLinks", "MultiViews"], "port": 22, "big": 1000000,
      "directoryindex": "", "additional_includes": [], "php_flags": {}, "scriptaliases": [{"a": "b"}],
      "two_objects": [{}, {}], "labels": {"alias": "edinburgh", "x.y": {"z": 1}}, "se.rver-name": "é"}}])";
  PuppetDBSDConfig c;
  c.url = "http://pdb";
  c.query = "q";
  // The first pass keeps the defaults, port 80 and no parameters; the second reads the same body
  // with parameters switched on.
  auto plain = PuppetDBGroup(c, kBody);
  ASSERT_TRUE(plain) << plain.error().Message();
  auto t = OnlyTarget(*plain);
  // An IPv6 certname needs brackets, or its colons would run into the port's.
  EXPECT_EQ(t["__address__"], "[::1]:80");
  EXPECT_EQ(t["__meta_puppetdb_exported"], "true");  // keys match without case
  EXPECT_FALSE(t.contains("__meta_puppetdb_tags"));  // an empty list gives no label
  for (const auto& [k, v] : t) EXPECT_FALSE(k.starts_with("__meta_puppetdb_parameter_")) << k;

  c.include_parameters = true;
  auto full = PuppetDBGroup(c, kBody);
  ASSERT_TRUE(full) << full.error().Message();
  std::map<std::string, std::string> params;
  for (const auto& [k, v] : OnlyTarget(*full)) {
    // 26 is the length of "__meta_puppetdb_parameter_", so the map below holds bare parameter
    // names.
    if (k.starts_with("__meta_puppetdb_parameter_")) params[k.substr(26)] = v;
  }
  // Comparing the whole map also proves what is missing: directoryindex, additional_includes,
  // php_flags and scriptaliases have no text and give no label. two_objects keeps its "," because
  // the separator between two empty elements is text.
  EXPECT_EQ(params, (std::map<std::string, std::string>{
                        {"access_log", "true"},
                        {"buckets", "0,2,5"},
                        {"coordinates", "60.13464726551357,-2.0513768021728893"},
                        {"options", "Indexes,FollowSymLinks,MultiViews"},
                        {"port", "22"},
                        {"big", "1e+06"},
                        {"two_objects", ","},
                        {"labels_alias", "edinburgh"},
                        {"labels_x_y_z", "1"},
                        {"se_rver_name", "é"},
                    }));
}

TEST(PuppetDBGroupTest, MalformedBodiesFail) {
  PuppetDBSDConfig c;
  c.url = "http://pdb";
  c.query = "q";
  // The bodies fail at different steps. The empty text and "{" are no JSON, the lone object is no
  // array, the numeric certname and the string for tags have the wrong type, and 1 is no resource
  // object.
  for (std::string_view body : {"", "{", R"({"certname":"a"})", R"([{"certname":5}])", R"([{"tags":"a"}])", "[1]"}) {
    auto g = PuppetDBGroup(c, body);
    EXPECT_FALSE(g) << body;
  }
}

TEST(FormatShortestGTest, GoForms) {
  // The pairs sit on both sides of the switch in notation: 0.0001 has exponent -4 and 0.00001 has
  // -5, 123456 has 5 and 1e6 has 6.
  const std::pair<double, std::string_view> cases[] = {
      {22, "22"},         {3.141592653589793, "3.141592653589793"},
      {1e6, "1e+06"},     {123456, "123456"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {-2.5, "-2.5"},     {1.5e300, "1.5e+300"},
      {0, "0"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatShortestG(v), want) << v;
}

TEST(PuppetDBDiscovererTest, RequestsAndKeepsTargetsOnFailure) {
  // Atomic because the handler reads it while the test changes it.
  std::atomic<int> mode{0};  // 0: the resource, 1: wrong content type, 2: server error
  FakeSource source([&](const http::Request&, http::Response& res) {
    if (mode == 2) {
      // No content type is needed here, as the status is checked first.
      res.SetStatus(500);
      return;
    }
    res.headers().Set("Content-Type", mode == 1 ? "text/plain; charset=utf-8" : "application/json; charset=utf-8");
    res.Write(kResource);
  });
  Metrics metrics;
  // The short interval lets the failing refreshes follow soon after the good one.
  auto c = fakes::Load<PuppetDBSDConfig>("url: " + source.URL("/") +
                                         "\nquery: 'nodes { }'\nrefresh_interval: 100ms\nport: 9100");
  auto d = c.NewDiscoverer(fakes::Options(metrics));
  ASSERT_TRUE(d) << d.error().Message();
  RunningDiscoverer run(std::move(*d));
  const std::string source_name = source.URL("/pdb/query/v4") + "?query=nodes { }";
  // Once the group has arrived, at least one request has been recorded, which front() below relies
  // on.
  ASSERT_TRUE(run.WaitFor([&](const auto& g) { return g.contains(source_name); }));

  const auto req = source.Requests().front();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/pdb/query/v4");
  EXPECT_EQ(req.body, R"({"query":"nodes { }"})");
  EXPECT_EQ(req.Header("content-type"), "application/json");
  EXPECT_EQ(req.Header("accept"), "application/json");
  EXPECT_EQ(req.Header("user-agent"), "Prometheus/test");

  for (int m : {1, 2}) {
    mode = m;
    // Read anew for each mode, so the second round has to see the counter rise further than the
    // first one left it.
    const int64_t before = metrics.Counter("prometheus_sd_refresh_failures_total", {{"mechanism", "puppetdb"}});
    EXPECT_GT(metrics.Counter("prometheus_sd_refresh_failures_total", {{"mechanism", "puppetdb"}}, before + 1), before);
  }
  // Only a successful refresh calls the sink, so the group sent in mode 0 is still the latest
  // after both kinds of failure.
  EXPECT_EQ(run.Latest().at(source_name).targets.size(), 1u);  // the last targets stand
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
