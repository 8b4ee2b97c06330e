/*
 * Runs OpenStack discovery against a fake Keystone and Nova served by one in-process API, and
 * checks the requests sent as well as the targets produced. A refresh goes from version discovery
 * to a token request, picks the compute endpoint from the catalog in the token answer, then reads
 * hypervisors, or servers and floating IPs. The fixture's handlers read its fields when a request
 * arrives, so a test can change the login status between refreshes and count logins afterwards.
 * Config loading, token bodies and the environment fallback are also checked directly, without a
 * refresh.
 */
#include "discovery/prometheus/sd/openstack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery/prometheus/sd/testing/fake_api.h"
#include "discovery/prometheus/sd/testing/load.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using apifakes::FakeAnswer;
using ::testing::HasSubstr;

// Keystone and Nova on one port; the catalog points back at it.
class OpenStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.Route("POST /identity/v3/auth/tokens", [this](const apifakes::SeenRequest& r) {
      // Parsing with exceptions off turns a malformed body into a discarded value, which then
      // fails the comparison in the test instead of throwing inside the handler. The body is
      // recorded before the status check, so refused logins count too.
      token_requests_.push_back(nlohmann::json::parse(r.body, nullptr, false));
      if (auth_status_ != 201) return FakeAnswer{.status = auth_status_, .body = R"({"error":{"code":401}})"};
      // Only the last compute entry fits the default availability "public" and region RegionOne:
      // the first has the wrong interface, the second the wrong region. That last entry has
      // region_id instead of region, so the lookup has to accept either key.
      nlohmann::json catalog = nlohmann::json::array(
          {{{"type", "identity"},
            {"endpoints", {{{"interface", "public"}, {"region", "RegionOne"}, {"url", "http://x"}}}}},
           {{"type", "compute"},
            {"endpoints",
             {{{"interface", "internal"}, {"region", "RegionOne"}, {"url", api_.URL("/internal")}},
              {{"interface", "public"}, {"region", "RegionTwo"}, {"url", api_.URL("/two")}},
              {{"interface", "public"}, {"region_id", "RegionOne"}, {"url", api_.URL("/compute/v2.1")}}}}}});
      // Keystone v3 hands out the token in the X-Subject-Token header, not in the body; "tok" must
      // come back as X-Auth-Token on the Nova calls.
      return FakeAnswer{
          .status = 201,
          .body = nlohmann::json{{"token", {{"catalog", catalog}, {"expires_at", "2099-01-01T00:00:00Z"}}}}.dump(),
          .headers = {{"Content-Type", "application/json"}, {"X-Subject-Token", "tok"}}};
    });
    // The configured identity_endpoint ends in /identity with no version, so the client has to
    // read this list and follow the v3 link to reach /identity/v3/auth/tokens. The answer has
    // status 300, which must not be taken for a failure.
    api_.JSON("GET /identity/",
              nlohmann::json{{"versions",
                              {{"values",
                                {{{"id", "v2.0"},
                                  {"status", "deprecated"},
                                  {"links", {{{"rel", "self"}, {"href", api_.URL("/identity/v2.0/")}}}}},
                                 {{"id", "v3.14"},
                                  {"status", "stable"},
                                  {"links", {{{"rel", "self"}, {"href", api_.URL("/identity/v3/")}}}}}}}}}}
                  .dump(),
              300);
    // Serves two pages: a request without a marker gets hv1 and a "next" link, and the linked
    // request gets hv2 with no further link, which ends the paging. The ids differ in type, the
    // number 1 and then the string "b2c3", and both must become label text.
    api_.Route("GET /compute/v2.1/os-hypervisors/detail", [this](const apifakes::SeenRequest& r) {
      if (r.target.find("marker") == std::string::npos) {
        return FakeAnswer{.body =
                              nlohmann::json{{"hypervisors",
                                              {{{"id", 1},
                                                {"hypervisor_hostname", "hv1"},
                                                {"host_ip", "10.0.0.2"},
                                                {"status", "enabled"},
                                                {"state", "up"},
                                                {"hypervisor_type", "QEMU"},
                                                {"cpu_info", ""}}}},
                                             {"hypervisors_links",
                                              {{{"rel", "next"},
                                                {"href", api_.URL("/compute/v2.1/os-hypervisors/detail?marker=1")}}}}}
                                  .dump()};
      }
      // Status, state and type are left out here, so their labels are expected to be present but
      // empty.
      return FakeAnswer{.body = R"({"hypervisors":[{"id":"b2c3","hypervisor_hostname":"hv2","host_ip":"fd00::2"}]})"};
    });
    api_.JSON(
        "GET /compute/v2.1/os-floating-ips",
        R"({"floating_ips":[{"id":"1","ip":"203.0.113.9","fixed_ip":"10.0.0.5","instance_id":"s1","pool":"public"},
                 {"id":"2","ip":"203.0.113.10","fixed_ip":null,"instance_id":null}]})");
    // s1 lists a fixed IPv4, its own floating address and an IPv6 on one network. s2 has an empty
    // string where s1 has an image object, and no addresses, so it must neither break the refresh
    // nor yield a target.
    api_.JSON("GET /compute/v2.1/servers/detail",
              R"({"servers":[{"id":"s1","name":"web","status":"ACTIVE","tenant_id":"p1","user_id":"u1",
                 "flavor":{"id":"f1"},"image":{"id":"img1"},"metadata":{"role":"web","a.b":"c"},
                 "addresses":{"private":[{"version":4,"addr":"10.0.0.5"},{"version":4,"addr":"203.0.113.9"},{"version":6,"addr":"fd00::5"}]}},
                 {"id":"s2","name":"bfv","flavor":{"original_name":"m1.small","id":"f2"},"image":"","addresses":{}}]})");
  }

  // The extra text is appended as further top-level YAML lines, so it must start at column zero
  // and should not repeat a key already set here.
  OpenStackSDConfig Config(std::string_view role, std::string_view extra = "") {
    auto c = apifakes::Load<OpenStackSDConfig>(fmt::format(
        "role: {}\nregion: RegionOne\nidentity_endpoint: {}\nusername: admin\npassword: pw\ndomain_name: Default\n"
        "project_name: demo\n{}",
        role, api_.URL("/identity"), extra));
    // ASSERT_TRUE cannot be used in a function that returns a value, so a load failure is recorded
    // here and a default config is returned to let the test go on.
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c ? *c : OpenStackSDConfig{};
  }

  apifakes::FakeAPI api_;
  int auth_status_ = 201;
  // One entry per token request, in order of arrival; its size is the number of logins tried.
  std::vector<nlohmann::json> token_requests_;
};

// Several inputs break more than one rule, which pins the order of the checks: the first has a bad
// role and a bad availability and reports the role, the second also lacks a region but reports the
// availability. An empty expected message means the config loads.
TEST_F(OpenStackTest, LoadChecksInOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"role: vm\navailability: nope", R"(unknown OpenStack SD role "vm")"},
      {"role: instance\navailability: private",
       "unknown availability private, must be one of admin, internal or public"},
      {"region: r", "role missing (one of: instance, hypervisor)"},
      {"role: instance", "openstack SD configuration requires a region"},
      {"role: instance\nregion: r\nrefresh_interval: 0s",
       "openstack_sd_configs: refresh_interval must be greater than 0"},
      {"role: hypervisor\nregion: r\navailability: internal\nall_tenants: true", ""},
  };
  for (const auto& [yaml, want] : cases) EXPECT_EQ(apifakes::LoadError<OpenStackSDConfig>(yaml), want) << yaml;
}

TEST_F(OpenStackTest, HypervisorsThroughVersionDiscoveryAndTheCatalog) {
  apifakes::RefreshRunner run;
  auto groups = run.Run(Config("hypervisor", "port: 9100"));
  ASSERT_TRUE(groups.has_value()) << groups.error().Message();
  EXPECT_EQ((*groups)[0].source, "OS_RegionOne");
  // Whole label maps are compared, so an unexpected extra label fails as well. An IPv6 host is
  // bracketed in __address__, as in [fd00::2]:9100, but stays bare in the host_ip label.
  const std::vector<std::map<std::string, std::string>> want = {
      {{"__address__", "10.0.0.2:9100"},
       {"__meta_openstack_hypervisor_id", "1"},
       {"__meta_openstack_hypervisor_hostname", "hv1"},
       {"__meta_openstack_hypervisor_host_ip", "10.0.0.2"},
       {"__meta_openstack_hypervisor_status", "enabled"},
       {"__meta_openstack_hypervisor_state", "up"},
       {"__meta_openstack_hypervisor_type", "QEMU"}},
      {{"__address__", "[fd00::2]:9100"},
       {"__meta_openstack_hypervisor_id", "b2c3"},
       {"__meta_openstack_hypervisor_hostname", "hv2"},
       {"__meta_openstack_hypervisor_host_ip", "fd00::2"},
       {"__meta_openstack_hypervisor_status", ""},
       {"__meta_openstack_hypervisor_state", ""},
       {"__meta_openstack_hypervisor_type", ""}},
  };
  EXPECT_EQ(apifakes::Targets(*groups), want);
  // One login serves the whole refresh, both pages included.
  ASSERT_EQ(token_requests_.size(), 1u);
  // The single configured domain_name appears twice, under the user and under the project, because
  // both are given by name and a name needs its domain. Comparing parsed JSON makes key order
  // irrelevant.
  EXPECT_EQ(token_requests_[0], nlohmann::json::parse(R"({"auth":{"identity":{"methods":["password"],
    "password":{"user":{"name":"admin","password":"pw","domain":{"name":"Default"}}}},
    "scope":{"project":{"name":"demo","domain":{"name":"Default"}}}}})"));
  const auto pages = api_.RequestsTo("/compute/v2.1/os-hypervisors/detail");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1].target, "/compute/v2.1/os-hypervisors/detail?marker=1");
  EXPECT_EQ(pages[0].Header("X-Auth-Token"), "tok");
  EXPECT_EQ(pages[0].Header("Accept"), "application/json");

  // Every refresh logs in again.
  ASSERT_TRUE(run.Run(Config("hypervisor")).has_value());
  // The count goes from 1 to 2 although the first token's expires_at lies far in the future, so
  // the token is not carried over between refreshes.
  EXPECT_EQ(token_requests_.size(), 2u);
}

TEST_F(OpenStackTest, InstancesOnePerFixedAddress) {
  apifakes::RefreshRunner run;
  auto groups = run.Run(Config("instance", "all_tenants: true"));
  ASSERT_TRUE(groups.has_value()) << groups.error().Message();
  // Labels shared by both targets of s1. The metadata key a.b becomes the tag label a_b, since a
  // dot is not allowed in a label name.
  const std::map<std::string, std::string> common = {
      {"__meta_openstack_instance_id", "s1"},      {"__meta_openstack_instance_status", "ACTIVE"},
      {"__meta_openstack_instance_name", "web"},   {"__meta_openstack_project_id", "p1"},
      {"__meta_openstack_user_id", "u1"},          {"__meta_openstack_instance_flavor", "f1"},
      {"__meta_openstack_instance_image", "img1"}, {"__meta_openstack_tag_role", "web"},
      {"__meta_openstack_tag_a_b", "c"},           {"__meta_openstack_address_pool", "private"},
  };
  // Works on a copy, so common stays unchanged for the next call. Map insert keeps existing keys,
  // so extra can add labels but not override them.
  auto with = [&](std::map<std::string, std::string> extra) {
    auto t = common;
    t.insert(extra.begin(), extra.end());
    return t;
  };
  const std::vector<std::map<std::string, std::string>> want = {
      with({{"__address__", "10.0.0.5:80"},
            {"__meta_openstack_private_ip", "10.0.0.5"},
            {"__meta_openstack_public_ip", "203.0.113.9"}}),
      with({{"__address__", "[fd00::5]:80"}, {"__meta_openstack_private_ip", "fd00::5"}}),
  };
  EXPECT_EQ(apifakes::Targets(*groups), want);  // the floating address and the server without addresses give none
  EXPECT_EQ(api_.RequestsTo("/compute/v2.1/servers/detail").at(0).target,
            "/compute/v2.1/servers/detail?all_tenants=true");
}

TEST_F(OpenStackTest, ApplicationCredentialsCarryTheirOwnScope) {
  // A credential given by id stands alone, while one given by name also needs its user and that
  // user's domain. Neither body has a scope, unlike the password login, where user and project ids
  // need no domain.
  const std::pair<openstack::AuthOptions, std::string> cases[] = {
      {{.application_credential_id = "ac1", .application_credential_secret = "s"},
       R"({"auth":{"identity":{"methods":["application_credential"],"application_credential":{"id":"ac1","secret":"s"}}}})"},
      {{.username = "u", .domain_id = "d1", .application_credential_name = "n", .application_credential_secret = "s"},
       R"({"auth":{"identity":{"methods":["application_credential"],"application_credential":{"name":"n","secret":"s",
          "user":{"name":"u","domain":{"id":"d1"}}}}}})"},
      {{.userid = "u1", .password = "pw", .project_id = "p1"},
       R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"id":"u1","password":"pw"}}},
          "scope":{"project":{"id":"p1"}}}})"},
  };
  for (const auto& [auth, want] : cases) {
    auto body = openstack::TokenRequestV3(auth);
    ASSERT_TRUE(body.has_value()) << want;
    EXPECT_EQ(*body, nlohmann::json::parse(want));
  }
  // Refused combinations: a userid already identifies the user, so a domain name beside it is an
  // error, and a username without any domain is ambiguous.
  EXPECT_FALSE(openstack::TokenRequestV3({.userid = "u1", .password = "pw", .domain_name = "D"}).has_value());
  EXPECT_FALSE(openstack::TokenRequestV3({.username = "u", .password = "pw"}).has_value());
}

TEST_F(OpenStackTest, FailuresNameTheirStep) {
  apifakes::RefreshRunner run;
  auth_status_ = 401;
  auto r = run.Run(Config("instance"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("could not authenticate to OpenStack: "));
  EXPECT_THAT(r.error().Message(), HasSubstr("401"));
  // Logins must succeed again, or the next two cases would stop at authentication and never reach
  // the step they test.
  auth_status_ = 201;

  auto other_region = Config("instance");
  // No catalog entry has this region, so login works and the refresh fails at the endpoint lookup.
  other_region.region = "RegionThree";
  r = run.Run(other_region);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "could not create OpenStack compute session: No suitable endpoint could be found in the service catalog.");

  // Replaces the fixture's server list with truncated JSON under status 200, so the failure comes
  // from reading the body and not from the HTTP status.
  api_.JSON("GET /compute/v2.1/servers/detail", "{", 200);
  r = run.Run(Config("instance"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("could not extract instances: "));
}

TEST(OpenStackEnvTest, EnvironmentFallback) {
  using Env = std::map<std::string, std::string>;
  // Checks run in the order URL, user, password, project. A credential id lifts the need for a
  // user but demands its secret. A project name needs a project id or a domain: the fifth case has
  // neither and fails, the last has OS_DOMAIN_NAME and passes.
  const std::pair<Env, std::string> cases[] = {
      {{}, "Missing environment variable [OS_AUTH_URL]"},
      {{{"OS_AUTH_URL", "http://k"}}, "Missing one of the following environment variables [OS_USERID, OS_USERNAME]"},
      {{{"OS_AUTH_URL", "http://k"}, {"OS_USERNAME", "u"}}, "Missing environment variable [OS_PASSWORD]"},
      {{{"OS_AUTH_URL", "http://k"}, {"OS_APPLICATION_CREDENTIAL_ID", "a"}},
       "Missing environment variable [OS_APPLICATION_CREDENTIAL_SECRET]"},
      {{{"OS_AUTH_URL", "http://k"}, {"OS_USERNAME", "u"}, {"OS_PASSWORD", "p"}, {"OS_PROJECT_NAME", "x"}},
       "Missing environment variable [OS_PROJECT_ID]"},
      {{{"OS_AUTH_URL", "http://k"},
        {"OS_USERNAME", "u"},
        {"OS_PASSWORD", "p"},
        {"OS_TENANT_NAME", "x"},
        {"OS_DOMAIN_NAME", "d"}},
       ""},
  };
  for (const auto& [env, want] : cases) {
    // Mirrors getenv by returning null for an unset variable. The pointers refer to strings in
    // env, which outlives the call.
    auto got = openstack::AuthOptionsFromEnv([&env](const char* name) -> const char* {
      auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got ? std::string() : got.error().Message(), want);
    if (got) {
      // Only the last case gets here, and it sets OS_TENANT_NAME, so this shows that variable
      // filling project_name when OS_PROJECT_NAME is unset.
      EXPECT_EQ(got->project_name, "x");
    }
  }
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
