/*
 * Runs the Uyuni source against a fake XML-RPC server and tests the decoder on its own. The
 * fixture installs one route that answers by method name and loads a config pointing at it. The
 * route reads fail_method_ at each request, so a test can make one step answer 500 and change that
 * between two refreshes of the same function. The canned answers describe one system with id 1, so
 * the joined result can be compared label by label.
 */
#include "discovery/prometheus/sd/uyuni.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery/prometheus/sd/testing/fake_api.h"
#include "discovery/prometheus/sd/testing/load.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using apifakes::FakeAnswer;
using ::testing::HasSubstr;

// The argument must be a whole value element, since it is placed straight into param.
std::string Response(std::string_view value) {
  return fmt::format(R"(<?xml version="1.0"?><methodResponse><params><param>{}</param></params></methodResponse>)",
                     value);
}

// The opening tag is 12 characters long, so the name begins at start + 12. The result is empty
// when either tag is missing.
std::string MethodOf(std::string_view body) {
  const auto start = body.find("<methodName>");
  const auto end = body.find("</methodName>");
  if (start == std::string_view::npos || end == std::string_view::npos) return {};
  return std::string(body.substr(start + 12, end - start - 12));
}

// Covers both forms of a string: the name g1 is typed, the second one untyped and with an escaped
// ampersand. The line breaks between elements check that text beside a child element is ignored.
constexpr std::string_view kGroups = R"(<value><array><data>
  <value><struct><member><name>id</name><value><int>1</int></value></member>
    <member><name>system_groups</name><value><array><data>
      <value><struct><member><name>id</name><value><int>7</int></value></member><member><name>name</name><value><string>g1</string></value></member></struct></value>
      <value><struct><member><name>name</name><value>g&amp;2</value></member></struct></value>
    </data></array></value></member></struct></value>
</data></array></value>)";

// The boolean 0 must come out as the http scheme, and the empty module as an empty label.
constexpr std::string_view kEndpoints = R"(<value><array><data><value><struct>
  <member><name>system_id</name><value><int>1</int></value></member>
  <member><name>endpoint_name</name><value><string>node_exporter</string></value></member>
  <member><name>port</name><value><int>9100</int></value></member>
  <member><name>path</name><value><string>/metrics</string></value></member>
  <member><name>module</name><value><string></string></value></member>
  <member><name>exporter_name</name><value><string>node_exporter</string></value></member>
  <member><name>tls_enabled</name><value><boolean>0</boolean></value></member>
</struct></value></data></array></value>)";

// Writes the id as i4 where the other answers use int; the join works because both decode to the
// same integer.
constexpr std::string_view kNetwork = R"(<value><array><data><value><struct>
  <member><name>system_id</name><value><i4>1</i4></value></member>
  <member><name>hostname</name><value><string>minion1</string></value></member>
  <member><name>primary_fqdn</name><value><string>minion1.example</string></value></member>
  <member><name>ip</name><value><string>10.0.0.1</string></value></member>
</struct></value></data></array></value>)";

class UyuniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.Route("POST /rpc/api", [this](const apifakes::SeenRequest& r) {
      const std::string method = MethodOf(r.body);
      // Tested before the known methods, so a failing login hands out neither token nor cookie.
      // The empty default matches none of the client's calls, as each names a method.
      if (method == fail_method_) return FakeAnswer{.status = 500, .body = "boom"};
      FakeAnswer a{.headers = {{"Content-Type", "text/xml"}}};
      if (method == "auth.login") {
        a.body = Response("<value><string>tok</string></value>");
        // The Path attribute is there to be stripped: the next request must send back the bare
        // pair.
        a.headers.emplace_back("Set-Cookie", "pxt-session-cookie=c1; Path=/");
      } else if (method == "system.listSystemGroupsForSystemsWithEntitlement") {
        a.body = Response(kGroups);
      } else if (method == "system.monitoring.listEndpoints") {
        a.body = Response(kEndpoints);
      } else if (method == "system.getNetworkForSystems") {
        a.body = Response(kNetwork);
      } else {
        // An unexpected method gets a fault, which the client turns into an error, so a misspelled
        // method name fails the refresh.
        a.body = R"(<?xml version="1.0"?><methodResponse><fault><value><struct>
          <member><name>faultCode</name><value><int>-1</int></value></member>
          <member><name>faultString</name><value><string>no such method</string></value></member></struct></value></fault></methodResponse>)";
      }
      return a;
    });
    // The separator differs from the default comma, so the group label proves that the setting is
    // used.
    auto c = apifakes::Load<UyuniSDConfig>(
        fmt::format("server: {}\nusername: admin\npassword: pw\nseparator: ';'", api_.URL()));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    config_ = *c;
  }

  apifakes::FakeAPI api_;
  std::string fail_method_;
  UyuniSDConfig config_;
};

TEST_F(UyuniTest, LoadChecks) {
  // The bad server is not empty but has no scheme, so it passes the first check and fails the URL
  // pattern.
  const std::pair<std::string, std::string> cases[] = {
      {"username: u\npassword: p", "Uyuni SD configuration requires server host"},
      {"server: '::bad'\nusername: u\npassword: p", "Uyuni Server URL is not valid"},
      {"server: https://u.example\npassword: p", "Uyuni SD configuration requires a username"},
      {"server: https://u.example\nusername: u", "Uyuni SD configuration requires a password"},
      {"server: https://u.example\nusername: u\npassword: p\nrefresh_interval: 0s",
       "uyuni_sd_configs: refresh_interval must be greater than 0"},
  };
  for (const auto& [yaml, want] : cases) EXPECT_THAT(apifakes::LoadError<UyuniSDConfig>(yaml), HasSubstr(want)) << yaml;
  EXPECT_EQ(config_.entitlement, "monitoring_entitled");
  EXPECT_EQ(config_.refresh_interval.get(), std::chrono::minutes(1));
}

TEST_F(UyuniTest, DiscoversEndpointsAndReusesTheLogin) {
  apifakes::RefreshRunner run;
  // This one function is called twice below, because the token lives in it. A second function
  // built from the config would have its own state and log in again.
  auto refresh = run.Refresh(config_);
  auto groups = refresh(run.ctx());
  ASSERT_TRUE(groups.has_value()) << groups.error().Message();
  EXPECT_EQ((*groups)[0].source, api_.URL("/rpc/api"));
  const std::map<std::string, std::string> want = {
      {"__address__", "minion1:9100"},
      {"__meta_uyuni_minion_hostname", "minion1"},
      {"__meta_uyuni_primary_fqdn", "minion1.example"},
      {"__meta_uyuni_system_id", "1"},
      {"__meta_uyuni_groups", "g1;g&2"},
      {"__meta_uyuni_endpoint_name", "node_exporter"},
      {"__meta_uyuni_exporter", "node_exporter"},
      {"__meta_uyuni_proxy_module", ""},
      {"__meta_uyuni_metrics_path", "/metrics"},
      {"__meta_uyuni_scheme", "http"},
  };
  EXPECT_EQ(apifakes::Targets(*groups), (std::vector{want}));
  auto seen = api_.Requests();
  // Login, groups, endpoints and networks; the indexes below rely on this order.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].body,
            R"(<?xml version="1.0" encoding="UTF-8"?><methodCall><methodName>auth.login</methodName><params>)"
            R"(<param><value><string>admin</string></value></param><param><value><string>pw</string></value></param>)"
            R"(<param><value><int>600</int></value></param></params></methodCall>)");
  EXPECT_EQ(seen[0].Header("Content-Type"), "text/xml");
  // The id list of the endpoint call comes from the groups answer and must be sent as integers.
  EXPECT_THAT(seen[2].body,
              HasSubstr("<param><value><array><data><value><int>1</int></value></data></array></value></param>"));
  EXPECT_EQ(seen[1].Header("Cookie"), "pxt-session-cookie=c1");

  ASSERT_TRUE(refresh(run.ctx()).has_value());
  seen = api_.Requests();
  // Four requests from the first refresh and three from the second, whose first call is at index
  // 4.
  ASSERT_EQ(seen.size(), 7u);  // no second login
  EXPECT_EQ(MethodOf(seen[4].body), "system.listSystemGroupsForSystemsWithEntitlement");
}

TEST_F(UyuniTest, FailuresNameTheStepAndForceANewLogin) {
  apifakes::RefreshRunner run;
  auto refresh = run.Refresh(config_);
  fail_method_ = "auth.login";
  auto r = refresh(run.ctx());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unable to login to Uyuni API: request error: bad status code - 500");

  fail_method_ = "system.listSystemGroupsForSystemsWithEntitlement";
  // The failed login left no token, so this refresh logs in again, gets one, and must drop it when
  // the listing fails.
  r = refresh(run.ctx());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().Message(),
      "unable to get the managed system groups information of monitored clients: request error: bad status code - 500");

  fail_method_ = "";
  ASSERT_TRUE(refresh(run.ctx()).has_value());
  size_t logins = 0;
  for (const auto& s : api_.Requests()) logins += MethodOf(s.body) == "auth.login";
  // One login for each refresh: the one answered 500, the one before the failing listing, and the
  // one of the last refresh. A token kept after the failure would make it 2.
  EXPECT_EQ(logins, 3u);  // the failure after the login dropped the token
}

TEST(XMLRPCTest, DecodesValuesAndRefusesBadDocuments) {
  auto v = xmlrpc::DecodeResponse(
      Response("<value><struct><member><name>a</name><value>  untyped  </value></member>"
               "<member><name>b</name><value><i8>-5</i8></value></member>"
               "<member><name>c</name><value><boolean>1</boolean></value></member>"
               "<member><name>d</name><value><string> &#x263A;&lt;x&gt; </string></value></member></struct></value>"));
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  // Untyped text loses its surrounding blanks, while the typed string in d keeps them.
  EXPECT_EQ(v->Member("a")->Text(), "untyped");
  EXPECT_EQ(v->Member("b")->Text(), "-5");
  EXPECT_EQ(v->Member("c")->Text(), "true");
  // The hexadecimal reference becomes U+263A, and the escaped brackets around x become text
  // instead of opening an element.
  EXPECT_EQ(v->Member("d")->Text(), " \u263a<x> ");

  // The unclosed case runs out of input inside params. The hundred brackets have no closing one
  // after them, so they fail at the first start tag and never reach the depth limit.
  const std::pair<std::string, std::string> bad[] = {
      {"<methodResponse><params><param><value><int>x</int></value></param></params></methodResponse>",
       "invalid XML-RPC integer"},
      {"<methodResponse><params>", "is not closed"},
      {"<!DOCTYPE x [<!ENTITY a 'b'>]><methodResponse/>", "document type"},
      {"<methodResponse><fault><value><struct><member><name>faultCode</name><value><int>2</int></value></member>"
       "<member><name>faultString</name><value>nope</value></member></struct></value></fault></methodResponse>",
       "Fault(2): nope"},
      {"<other/>", "root element"},
      {std::string(100, '<'), "invalid XML"},
  };
  for (const auto& [body, want] : bad) {
    auto r = xmlrpc::DecodeResponse(body);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_THAT(r.error().Message(), HasSubstr(want)) << body;
  }
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
