/*
 * Runs the real token source and discovery against in-process handlers that play the token
 * endpoint, the metadata server and the Compute API. GCEFixture writes a service-account key file,
 * answers for both the OAuth and Compute hosts in Handle, and notes in problem what was wrong with
 * a request. The tests cover configuration loading, the path from key file through token and pages
 * to labels, including a key change and a refused grant, and the cases without a usable key file.
 */
#include "discovery/prometheus/sd/gce.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "core/http/testing/test_keys.h"
#include "discovery/prometheus/sd/testing/cloud_fakes.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using ::testing::HasSubstr;

using http::testing::FromBase64URL;
using RSAKey = http::testing::TestKey;

// What a token endpoint checks of a JWT bearer grant: the RS256 signature under the key, and the claims. Empty when
// valid.
std::string CheckAssertion(const RSAKey& key, std::string_view jwt, std::string_view audience) {
  // A JWT has the form header.claims.signature, so the first and last dots bound the claims. If
  // both searches find the same dot, a part is missing.
  const auto dot1 = jwt.find('.');
  const auto dot2 = jwt.rfind('.');
  if (dot1 == std::string_view::npos || dot1 == dot2) return "not a JWT";
  // The signature covers the encoded text before the last dot, not the decoded JSON.
  if (!key.Verifies(EVP_sha256(), jwt.substr(0, dot2), FromBase64URL(std::string(jwt.substr(dot2 + 1)))))
    return "bad signature";
  const auto header = nlohmann::json::parse(FromBase64URL(std::string(jwt.substr(0, dot1))), nullptr, false);
  const auto claims =
      nlohmann::json::parse(FromBase64URL(std::string(jwt.substr(dot1 + 1, dot2 - dot1 - 1))), nullptr, false);
  if (header.value("alg", "") != "RS256" || header.value("kid", "") != "key-1") return "bad header " + header.dump();
  // The lifetime is checked as a difference, so the test does not depend on the clock. If both
  // times were missing, the result would be 0 and the check would fail.
  if (claims.value("iss", "") != "sd@p.iam.gserviceaccount.com" || claims.value("aud", "") != audience ||
      claims.value("scope", "") != "https://www.googleapis.com/auth/compute.readonly" ||
      claims.value("exp", 0L) - claims.value("iat", 0L) != 3600) {
    return "bad claims " + claims.dump();
  }
  return {};
}

// One instance with a second interface, a dot in a metadata key, a dash in an interface name and a
// null metadata value, to exercise label-name cleaning and skipping. Its nextPageToken leads to
// kPage2.
constexpr std::string_view kPage1 =
    R"({"items":[{"id":"1234567890","name":"vm-1","zone":"https://www.googleapis.com/compute/v1/projects/p/zones/z1","status":"RUNNING","machineType":"https://www.googleapis.com/compute/v1/projects/p/zones/z1/machineTypes/e2-small","networkInterfaces":[{"name":"nic0","network":"https://www.googleapis.com/compute/v1/projects/p/global/networks/default","subnetwork":"https://www.googleapis.com/compute/v1/projects/p/regions/r/subnetworks/default","networkIP":"10.132.0.2","accessConfigs":[{"type":"ONE_TO_ONE_NAT","natIP":"34.1.2.3"}]},{"name":"nic-1","networkIP":"10.0.0.9"}],"tags":{"items":["http-server","ssh"]},"metadata":{"items":[{"key":"team.x","value":"sre"},{"key":"nullvalue","value":null}]},"labels":{"env":"prod"}}],"nextPageToken":"p2"})";
// The first instance has an access configuration of another type and so gets no public IP; the
// second has no interface and gives no target. Without a nextPageToken, this page is the last.
constexpr std::string_view kPage2 =
    R"({"items":[{"id":"7","name":"vm-2","zone":"z","status":"TERMINATED","machineType":"m","networkInterfaces":[{"name":"nic0","networkIP":"10.0.0.3","accessConfigs":[{"type":"OTHER","natIP":"1.1.1.1"}]}]},{"id":"8","name":"no-nic"}]})";

// Each case pairs a YAML section with text its load error must contain. The last one shows that a
// key the configuration does not describe, here tls_config, is rejected.
TEST(GCESDConfig, LoadErrors) {
  const testing::LoadErrorCase cases[] = {
      {"zone: z\n", "GCE SD configuration requires a project"},
      {"project: p\n", "GCE SD configuration requires a zone"},
      {"project: p\nzone: z\nrefresh_interval: 0s\n", "gce_sd_configs: refresh_interval must be greater than 0"},
      {"project: p\nzone: z\ntls_config: {}\n", "tls_config"},
  };
  testing::ExpectLoadErrors<GCESDConfig>(cases);
  // Project and zone alone are enough; the checks below pin the defaults for the rest.
  auto ok = ParseSDConfig<GCESDConfig>(YAML::Load("project: p\nzone: z\n"), 0);
  ASSERT_TRUE(ok);
  const auto& c = static_cast<const SDConfigOf<GCESDConfig>&>(**ok).config();
  EXPECT_EQ(c.port, 80);
  EXPECT_EQ(c.tag_separator, ",");
  EXPECT_EQ(c.refresh_interval.get(), std::chrono::seconds(60));
}

struct GCEFixture : ::testing::Test {
  RSAKey key;
  std::string key_file = ::testing::TempDir() + "/gce_key.json";
  std::atomic<int> token_calls{0};
  std::string problem;
  // The key that Handle verifies assertions with. WriteKey keeps it in step with the file, and a
  // test can point it elsewhere to have a grant refused.
  const RSAKey* current = &key;

  // Every key is written with the same id and email, so only the signature tells one key from
  // another. The stream closes on return, so the file is complete before the token source next
  // looks at it.
  void WriteKey(const RSAKey& k) {
    std::ofstream out(key_file, std::ios::trunc);
    out << nlohmann::json{{"type", "service_account"},
                          {"client_email", "sd@p.iam.gserviceaccount.com"},
                          {"private_key_id", "key-1"},
                          {"private_key", k.pem()},
                          {"token_uri", "http://oauth.fake/token"}}
               .dump();
    current = &k;
  }

  void Handle(http::Request& q, http::Response& r) {
    // Token endpoint and Compute API share this handler and are told apart by the Host header.
    if (q.headers.Get("Host") == "oauth.fake") {
      ++token_calls;
      if (testing::FormValue(q.body, "grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer") problem = "grant";
      if (auto why = CheckAssertion(*current, testing::FormValue(q.body, "assertion"), "http://oauth.fake/token");
          !why.empty()) {
        problem = why;
        r.SetStatus(400);
        r.Write(R"({"error":"invalid_grant"})");
        return;
      }
      // The call count is part of the token, giving tok-1, then tok-2. Doubled braces are literal
      // ones for fmt.
      r.Write(
          fmt::format(R"({{"access_token":"tok-{}","token_type":"Bearer","expires_in":3599}})", token_calls.load()));
      return;
    }
    // The filter is compared after decoding, so its spaces and equals sign must have been encoded
    // properly in the URL.
    if (q.path != "/compute/v1/projects/p/zones/z1/instances" || q.QueryValue("alt") != "json" ||
        q.QueryValue("filter") != "status = RUNNING") {
      problem = "bad instances request " + q.target;
      r.SetStatus(404);
      return;
    }
    if (!q.headers.Get("Authorization").starts_with("Bearer tok-")) {
      r.SetStatus(401);
      return;
    }
    // The first request has no pageToken and gets kPage1, whose token p2 then selects kPage2.
    r.Write(q.QueryValue("pageToken") == "p2" ? kPage2 : kPage1);
  }

  EnvFunc Env() {
    return [this](std::string_view n) {
      if (n == "GOOGLE_APPLICATION_CREDENTIALS") return key_file;
      // The trailing slash is deliberate: were it not trimmed, the request path would start with
      // two slashes and Handle would answer 404.
      if (n == "GCE_COMPUTE_ENDPOINT") return std::string("http://compute.fake/");
      return std::string();
    };
  }
};

TEST_F(GCEFixture, ServiceAccountJWTPagesAndMetaLabels) {
  WriteKey(key);
  auto request = testing::InProcess([this](http::Request& q, http::Response& r) { Handle(q, r); });
  auto tokens = GCETokenSource::New({.request = request, .env = Env()});
  ASSERT_TRUE(tokens) << tokens.error().Message();
  GCESDConfig config{.project = "p", .zone = "z1", .filter = "status = RUNNING", .port = 9100, .tag_separator = ";"};
  GCEDiscovery d(config, *tokens, request, Env());
  core::Context ctx;
  auto groups = d.Refresh(ctx);
  ASSERT_TRUE(groups) << groups.error().Message();
  EXPECT_EQ(problem, "");
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].source, "GCE_p_z1");
  // The two pages hold three instances, of which the one without an interface is dropped.
  ASSERT_EQ((*groups)[0].targets.size(), 2u);
  // The whole map is compared, so an unexpected label fails the test as well, for example one made
  // from the metadata entry whose value is null.
  EXPECT_EQ(
      testing::LabelMap((*groups)[0].targets[0]),
      (std::map<std::string, std::string>{
          {"__address__", "10.132.0.2:9100"},
          {"__meta_gce_instance_id", "1234567890"},
          {"__meta_gce_instance_name", "vm-1"},
          {"__meta_gce_instance_status", "RUNNING"},
          {"__meta_gce_interface_ipv4_nic0", "10.132.0.2"},
          {"__meta_gce_interface_ipv4_nic_1", "10.0.0.9"},
          {"__meta_gce_label_env", "prod"},
          {"__meta_gce_machine_type",
           "https://www.googleapis.com/compute/v1/projects/p/zones/z1/machineTypes/e2-small"},
          {"__meta_gce_metadata_team_x", "sre"},
          {"__meta_gce_network", "https://www.googleapis.com/compute/v1/projects/p/global/networks/default"},
          {"__meta_gce_private_ip", "10.132.0.2"},
          {"__meta_gce_project", "p"},
          {"__meta_gce_public_ip", "34.1.2.3"},
          {"__meta_gce_subnetwork", "https://www.googleapis.com/compute/v1/projects/p/regions/r/subnetworks/default"},
          {"__meta_gce_tags", ";http-server;ssh;"},
          {"__meta_gce_zone", "https://www.googleapis.com/compute/v1/projects/p/zones/z1"},
      }));
  const auto second = testing::LabelMap((*groups)[0].targets[1]);
  EXPECT_EQ(second.count("__meta_gce_public_ip"), 0u);  // not a one-to-one NAT
  EXPECT_EQ(second.count("__meta_gce_tags"), 0u);
  // The token is reused across refreshes.
  ASSERT_TRUE(d.Refresh(ctx));
  // Two refreshes of two pages ask for a token four times, yet the endpoint is called once, since
  // the first token lives 3599 seconds.
  EXPECT_EQ(token_calls, 1);

  // A replaced key file is read again and its new key signs: a token from the old key is not reused.
  RSAKey rotated;
  WriteKey(rotated);
  ASSERT_TRUE(d.Refresh(ctx));
  EXPECT_EQ(problem, "");
  EXPECT_EQ(token_calls, 2);

  // A refused grant fails the refresh without showing the key.
  current = &key;
  // The extra space keeps the JSON valid but makes the file one byte longer, so it is loaded again
  // and the cached token dropped. The file still holds the rotated key while Handle now verifies
  // with the first one, hence the bad signature and status 400.
  std::ofstream(key_file, std::ios::app) << " ";
  auto failed = d.Refresh(ctx);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("oauth2: cannot fetch token: status code 400"));
  EXPECT_THAT(failed.error().Message(), ::testing::Not(HasSubstr("PRIVATE KEY")));
}

TEST_F(GCEFixture, MetadataServerAndMissingCredentials) {
  // Holds the header the handler received, or "bad scope" if the query was wrong, so one
  // comparison at the end covers both.
  std::string flavor;
  auto request = testing::InProcess([&](http::Request& q, http::Response& r) {
    if (q.path == "/computeMetadata/v1/instance/service-accounts/default/token") {
      flavor = q.headers.Get("Metadata-Flavor");
      if (q.QueryValue("scopes") != "https://www.googleapis.com/auth/compute.readonly") flavor = "bad scope";
      r.Write(R"({"access_token":"tok-md","expires_in":3599,"token_type":"Bearer"})");
      return;
    }
    r.SetStatus(404);
  });
  // Only GCE_METADATA_HOST is set. An empty HOME keeps the test away from any gcloud credentials
  // on the machine running it, and the set host makes the hardware check unnecessary.
  auto tokens = GCETokenSource::New({.request = request, .env = [](std::string_view n) {
                                       return n == "GCE_METADATA_HOST" ? std::string("md.fake:8080") : std::string();
                                     }});
  ASSERT_TRUE(tokens) << tokens.error().Message();
  core::Context ctx;
  auto token = (*tokens)->Token(ctx);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(*token, "tok-md");
  EXPECT_EQ(flavor, "Google");

  // A named file that does not exist makes New itself fail, with no fallback to the metadata
  // server.
  auto bad_file = GCETokenSource::New({.request = request, .env = [](std::string_view n) {
                                         return n == "GOOGLE_APPLICATION_CREDENTIALS"
                                                    ? std::string("/nonexistent/key.json")
                                                    : std::string();
                                       }});
  ASSERT_FALSE(bad_file);
  EXPECT_THAT(bad_file.error().Message(), HasSubstr("GOOGLE_APPLICATION_CREDENTIALS"));

  const std::string garbage = ::testing::TempDir() + "/gce_garbage.json";
  // The fields are present, so New accepts the file, although the key is not PEM. The temporary
  // stream closes at the end of the statement, which puts the content on disk before New reads it.
  std::ofstream(garbage) << R"({"type":"service_account","client_email":"a","private_key":"not a key"})";
  auto garbage_source = GCETokenSource::New({.request = request, .env = [&](std::string_view n) {
                                               return n == "GOOGLE_APPLICATION_CREDENTIALS" ? garbage : std::string();
                                             }});
  ASSERT_TRUE(garbage_source);
  // The key is first used here, for signing. That fails before any request is sent, so the default
  // token endpoint, which applies as the file names none, is not contacted.
  auto refused = (*garbage_source)->Token(ctx);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("private key should be a PEM"));
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
