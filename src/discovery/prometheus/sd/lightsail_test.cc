/*
 * Tests the Lightsail config's load errors and LightsailDiscovery's refresh. The refresh test
 * passes an in-process handler as the session's request function, so the signed request, the
 * answer and the resulting labels are checked together. That handler picks its answer by call
 * number, which ties it to the order of the Refresh calls.
 */
#include "discovery/prometheus/sd/lightsail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <map>

#include "discovery/prometheus/sd/testing/cloud_fakes.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using ::testing::HasSubstr;

// The first instance has every field the parser reads, plus a tag without a value. The second has
// no private address and must vanish from the result, and nextPageToken must not lead to another
// call.
constexpr std::string_view kInstances =
    R"({"instances":[{"name":"ls-1","location":{"availabilityZone":"us-east-1a","regionName":"us-east-1"},"blueprintId":"ubuntu_22_04","bundleId":"nano_3_0","state":{"code":16,"name":"running"},"supportCode":"123/i-0ls","privateIpAddress":"172.26.0.10","publicIpAddress":"3.3.3.4","ipv6Addresses":["2600:1f18::10"],"tags":[{"key":"env","value":"prod"},{"key":"only-key"}]},)"
    R"({"name":"no-private","location":{"availabilityZone":"us-east-1a"},"blueprintId":"b","bundleId":"b","state":{"name":"stopped"},"supportCode":"s"}],"nextPageToken":"ignored"})";

TEST(LightsailSDConfig, LoadErrors) {
  // A negative duration already fails to parse, while 0s parses and is refused by the refresh
  // interval check. filters stands for a key that this config does not have.
  const testing::LoadErrorCase cases[] = {
      {"region: r\nrefresh_interval: -1s\n", "not a valid duration"},
      {"region: r\nrefresh_interval: 0s\n", "lightsail_sd_configs: refresh_interval must be greater than 0"},
      {"region: r\nfilters: []\n", "filters"},
  };
  testing::ExpectLoadErrors<LightsailSDConfig>(cases);
  // Printing the loaded config must show the placeholder, not the key's value s.
  auto ok = ParseSDConfig<LightsailSDConfig>(YAML::Load("region: r\nsecret_key: s\naccess_key: a\n"), 0);
  ASSERT_TRUE(ok);
  EXPECT_THAT(*(*ok)->YAML(), HasSubstr("secret_key: <secret>"));
}

TEST(LightsailDiscovery, SignedGetInstancesAndMetaLabels) {
  int calls = 0;
  std::string problem;
  // The first call gets the instances, the second a 400 with an AWS error body, the third a 200
  // whose JSON is cut off. Another Refresh placed between those below would shift these answers.
  auto handler = [&](http::Request& q, http::Response& r) {
    ++calls;
    // The key has to equal the secret_key of the config below, or the signature check reports a
    // problem.
    if (auto why = testing::VerifySigV4(q, "s3cr3t"); !why.empty()) problem = why;
    if (q.headers.Get("X-Amz-Target") != "Lightsail_20161128.GetInstances" ||
        q.headers.Get("Content-Type") != "application/x-amz-json-1.1" || q.body != "{}") {
      problem = "not a GetInstances call";
    }
    if (calls == 2) {
      r.SetStatus(400);
      r.Write(R"({"__type":"InvalidInputException","message":"bad"})");
      return;
    }
    if (calls == 3) {
      r.Write("{\"instances\": [");
      return;
    }
    r.Write(kInstances);
  };
  LightsailSDConfig config;
  config.aws = {
      .region = "us-east-1", .endpoint = "http://ls.fake", .access_key = "AK", .secret_key = config::Secret("s3cr3t")};
  config.port = 9100;
  // The handler refers to calls and problem, so all three are declared before d and outlive it.
  LightsailDiscovery d(config, {.config = config.aws, .service = "lightsail", .request = testing::InProcess(handler)});
  core::Context ctx;
  auto groups = d.Refresh(ctx);
  ASSERT_TRUE(groups) << groups.error().Message();
  EXPECT_EQ(problem, "");
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].source, "us-east-1");
  // Two instances were listed, but no-private is dropped.
  ASSERT_EQ((*groups)[0].targets.size(), 1u);
  // Exact equality shows that only-key made no label. The port comes from config.port, and the
  // region label from the session's region, not from the instance's regionName.
  EXPECT_EQ(testing::LabelMap((*groups)[0].targets[0]), (std::map<std::string, std::string>{
                                                            {"__address__", "172.26.0.10:9100"},
                                                            {"__meta_lightsail_availability_zone", "us-east-1a"},
                                                            {"__meta_lightsail_blueprint_id", "ubuntu_22_04"},
                                                            {"__meta_lightsail_bundle_id", "nano_3_0"},
                                                            {"__meta_lightsail_instance_name", "ls-1"},
                                                            {"__meta_lightsail_instance_state", "running"},
                                                            {"__meta_lightsail_instance_support_code", "123/i-0ls"},
                                                            {"__meta_lightsail_ipv6_addresses", ",2600:1f18::10,"},
                                                            {"__meta_lightsail_private_ip", "172.26.0.10"},
                                                            {"__meta_lightsail_public_ip", "3.3.3.4"},
                                                            {"__meta_lightsail_region", "us-east-1"},
                                                            {"__meta_lightsail_tag_env", "prod"},
                                                        }));
  EXPECT_EQ(calls, 1);  // no paging
  auto failed = d.Refresh(ctx);
  ASSERT_FALSE(failed);
  // The text joins Refresh's own prefix with the __type and message of the error body.
  EXPECT_THAT(failed.error().Message(), HasSubstr("could not get instances: InvalidInputException: bad"));
  failed = d.Refresh(ctx);
  ASSERT_FALSE(failed);
  // The status is 200 this time, so the error comes from the parser and not from the status check.
  EXPECT_THAT(failed.error().Message(), HasSubstr("malformed GetInstances answer"));
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
