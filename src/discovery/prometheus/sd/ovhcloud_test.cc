/*
 * Tests the signing, configuration checks, address selection and a whole poll against a fake API.
 * Serve sets up routes that recompute the signature of each signed request and note the
 * mismatches, and the full discovery test then checks both that list and the resulting labels. The
 * last test covers the opposite path, where the list request itself is refused.
 */
#include "discovery/prometheus/sd/ovhcloud.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery/prometheus/sd/testing/fake_api.h"
#include "discovery/prometheus/sd/testing/load.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using apifakes::FakeAnswer;
using ::testing::HasSubstr;

// Compares against a fixed digest, not one computed by the same code, so a change of field order,
// separator or prefix shows up here. Serve cannot catch that, since it calls the same Signature
// function.
TEST(OVHcloudTest, SignatureKnownAnswer) {
  EXPECT_EQ(
      ovhcloud::Signature("EXAMPLESECRET", "EXAMPLECONSUMER", "GET", "https://eu.api.ovh.com/1.0/vps", "", 1700000000),
      "$1$756c0a29e03f9c6e23252d819574aaffcffa5f8c");
}

// Each case leaves out or spoils one setting more than the checks before it allow, so the table
// also pins the order in which Validate reports problems. An empty expected text stands for a load
// without error.
TEST(OVHcloudTest, LoadChecksAndEndpoints) {
  // The first case also lacks the keys and the service, yet expects the endpoint message, because
  // that check comes first. The second relies on the default endpoint being filled in.
  const std::pair<std::string, std::string> cases[] = {
      {"endpoint: ''", "endpoint can not be empty"},
      {"service: vps", "application key can not be empty"},
      {"application_key: k\nservice: vps", "application secret can not be empty"},
      {"application_key: k\napplication_secret: s\nservice: vps", "consumer key can not be empty"},
      {"application_key: k\napplication_secret: s\nconsumer_key: c\nservice: vm", "unknown service: vm"},
      {"application_key: k\napplication_secret: s\nconsumer_key: c\nservice: vps\nrefresh_interval: 0s",
       "ovhcloud_sd_configs: refresh_interval must be greater than 0"},
      {"application_key: k\napplication_secret: s\nconsumer_key: c\nservice: dedicated_server", ""},
  };
  for (const auto& [yaml, want] : cases) EXPECT_EQ(apifakes::LoadError<OVHcloudSDConfig>(yaml), want) << yaml;
  EXPECT_EQ(*ovhcloud::BaseURL("ovh-ca"), "https://ca.api.ovh.com/1.0");
  // A URL passes through unchanged, port included, which is what lets the later tests point the
  // configuration at the fake API.
  EXPECT_EQ(*ovhcloud::BaseURL("http://127.0.0.1:1"), "http://127.0.0.1:1");
  // The trailing slash has to be refused even though the text also holds inner slashes and would
  // otherwise count as a URL.
  EXPECT_EQ(ovhcloud::BaseURL("http://h/").error().Message(), "endpoint name cannot have a tailing slash");
  EXPECT_THAT(ovhcloud::BaseURL("ovh-mars").error().Message(), HasSubstr("unknown endpoint 'ovh-mars'"));
}

TEST(OVHcloudTest, PickIPsKeepsSingleAddressesAndThirtyTwos) {
  // In turn: a /32 is kept without its suffix while a /64 is dropped; the last address of each
  // family wins; unspecified addresses are ignored, which leaves IPv4 empty without an error.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {R"(["192.0.2.1/32","2001:db8::1/64"])", "192.0.2.1", ""},
      {R"(["192.0.2.1","192.0.2.9","2001:db8::1","2001:db8::2"])", "192.0.2.9", "2001:db8::2"},
      {R"(["0.0.0.0","::","2001:db8::3"])", "", "2001:db8::3"},
  };
  for (const auto& [list, v4, v6] : cases) {
    auto got = ovhcloud::PickIPs(nlohmann::json::parse(list));
    ASSERT_TRUE(got.has_value()) << list;
    EXPECT_EQ(got->first, v4) << list;
    EXPECT_EQ(got->second, v6) << list;
  }
  // Three different ways to fail: an entry that is no address, a list whose only entry is a
  // skipped prefix, and an empty list.
  for (const char* bad : {R"(["nope"])", R"(["2001:db8::1/64"])", "[]"}) {
    auto got = ovhcloud::PickIPs(nlohmann::json::parse(bad));
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_THAT(got.error().Message(), HasSubstr("could not parse IP addresses from list"));
  }
}

// A fake that checks every signed request the way the API does.
void Serve(apifakes::FakeAPI& api, std::vector<std::string>& bad_signatures) {
  // Answers with a fixed time far from the local clock, so the client works with a large offset
  // and stamps its requests close to 1700000000.
  api.Route("GET /auth/time", [](const apifakes::SeenRequest&) { return FakeAnswer{.body = "1700000000"}; });
  // The returned handlers hold references to api and bad_signatures, so both must stay alive for
  // as long as requests can arrive. The body is copied into each handler.
  auto check = [&api, &bad_signatures](std::string body) {
    return [&api, &bad_signatures, body](const apifakes::SeenRequest& r) {
      const int64_t ts = std::stoll(r.Header("X-Ovh-Timestamp"));
      // Signs with the timestamp the client sent, so no clock is involved. The URL is rebuilt from
      // the request target and must equal the one the client signed, character for character.
      const std::string want = ovhcloud::Signature("SECRET", "CONSUMER", "GET", api.URL(r.target), "", ts);
      if (r.Header("X-Ovh-Signature") != want || r.Header("X-Ovh-Application") != "APPKEY" ||
          r.Header("X-Ovh-Consumer") != "CONSUMER") {
        // Recorded as well as answered with 403, because a refusal on a single server's routes
        // would only make the client skip that server.
        bad_signatures.push_back(r.target);
        return FakeAnswer{.status = 403, .body = R"({"message":"Invalid signature"})"};
      }
      return FakeAnswer{.body = body};
    };
  };
  // Lists two names so that one poll exercises both the kept and the skipped server.
  api.Route("GET /vps", check(R"(["vps-1.vps.ovh.net","broken"])"));
  api.Route("GET /vps/vps-1.vps.ovh.net",
            check(R"({"name":"vps-1.vps.ovh.net","displayName":"vps-1","zone":"Region OpenStack: os-gra","cluster":"c1",
              "state":"running","netbootMode":"local","memoryLimit":2048,"offerType":"ssd","vcore":1,
              "model":{"name":"vps-value-1-2-40","offer":"VPS value","datacenter":["gra1","sbg1"],"vcore":1,
              "version":"2019v1","disk":40,"memory":2048,"maximumAdditionnalIp":16}})"));
  // Only the /32 entry survives, so the expected target has an IPv4 address and an empty IPv6
  // label.
  api.Route("GET /vps/vps-1.vps.ovh.net/ips", check(R"(["192.0.2.1/32","2001:db8::1/64"])"));
  api.Route("GET /vps/broken", check(R"({"name":"broken"})"));
  // The details of this server are fine; the failure comes from PickIPs, the last step before a
  // target is built.
  api.Route("GET /vps/broken/ips", check(R"(["not an ip"])"));
}

// Runs the whole chain from loaded YAML to labels: time, list, then details and IPs of both
// servers.
TEST(OVHcloudTest, SignedVPSDiscovery) {
  apifakes::FakeAPI api;
  std::vector<std::string> bad;
  Serve(api, bad);
  auto c = apifakes::Load<OVHcloudSDConfig>(
      fmt::format("endpoint: {}\napplication_key: APPKEY\napplication_secret: SECRET\nconsumer_key: CONSUMER\n"
                  "service: vps\n",
                  api.URL()));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  apifakes::RefreshRunner run;
  auto groups = run.Run(*c);
  ASSERT_TRUE(groups.has_value()) << groups.error().Message();
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(bad.empty()) << bad.front();
  EXPECT_EQ((*groups)[0].source, "ovhcloud_vps");
  // Numbers in the JSON, such as a memoryLimit of 2048, are expected as plain text, the datacenter
  // list in its bracketed form, and the missing IPv6 address as an empty label instead of an
  // absent one.
  const std::map<std::string, std::string> want = {
      {"__address__", "192.0.2.1"},
      {"instance", "vps-1.vps.ovh.net"},
      {"__meta_ovhcloud_vps_offer", "VPS value"},
      {"__meta_ovhcloud_vps_datacenter", "[gra1 sbg1]"},
      {"__meta_ovhcloud_vps_model_vcore", "1"},
      {"__meta_ovhcloud_vps_maximum_additional_ip", "16"},
      {"__meta_ovhcloud_vps_version", "2019v1"},
      {"__meta_ovhcloud_vps_model_name", "vps-value-1-2-40"},
      {"__meta_ovhcloud_vps_disk", "40"},
      {"__meta_ovhcloud_vps_memory", "2048"},
      {"__meta_ovhcloud_vps_zone", "Region OpenStack: os-gra"},
      {"__meta_ovhcloud_vps_display_name", "vps-1"},
      {"__meta_ovhcloud_vps_cluster", "c1"},
      {"__meta_ovhcloud_vps_state", "running"},
      {"__meta_ovhcloud_vps_name", "vps-1.vps.ovh.net"},
      {"__meta_ovhcloud_vps_netboot_mode", "local"},
      {"__meta_ovhcloud_vps_memory_limit", "2048"},
      {"__meta_ovhcloud_vps_offer_type", "ssd"},
      {"__meta_ovhcloud_vps_vcore", "1"},
      {"__meta_ovhcloud_vps_ipv4", "192.0.2.1"},
      {"__meta_ovhcloud_vps_ipv6", ""},
  };
  // The item whose addresses do not parse is skipped; the other stays.
  EXPECT_EQ(apifakes::Targets(*groups), (std::vector{want}));
  const auto time = api.RequestsTo("/auth/time");
  // One time request serves the whole poll, however many signed requests follow. The assertion
  // also guards the index below.
  ASSERT_EQ(time.size(), 1u);
  EXPECT_EQ(time[0].Header("X-Ovh-Application"), "APPKEY");
  // The time request carries the application key but no signature.
  EXPECT_EQ(time[0].Header("X-Ovh-Signature"), "");
  EXPECT_EQ(api.RequestsTo("/vps").at(0).Header("User-Agent"), "github.com/ovh/go-ovh");
}

// Unlike a single broken server, a refused list must fail the poll, so that it is not mistaken for
// an account with no servers.
TEST(OVHcloudTest, AListFailureFailsTheRefresh) {
  apifakes::FakeAPI api;
  api.Route("GET /auth/time", [](const apifakes::SeenRequest&) { return FakeAnswer{.body = "1700000000"}; });
  // No per-server routes are needed, since the poll ends at this answer.
  api.Route("GET /dedicated/server", [](const apifakes::SeenRequest&) {
    return FakeAnswer{
        .status = 403, .body = R"({"message":"This call has not been granted"})", .headers = {{"X-Ovh-QueryID", "q1"}}};
  });
  OVHcloudSDConfig c;
  c.endpoint = api.URL();
  c.application_key = "k";
  c.application_secret = config::Secret("s");
  c.consumer_key = config::Secret("c");
  c.service = "dedicated_server";
  apifakes::RefreshRunner run;
  auto groups = run.Run(c);
  ASSERT_FALSE(groups.has_value());
  EXPECT_THAT(groups.error().Message(), HasSubstr("This call has not been granted"));
  // The query id arrives in a response header, not in the body, so this checks that Get adds it to
  // the error text.
  EXPECT_THAT(groups.error().Message(), HasSubstr("q1"));
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
