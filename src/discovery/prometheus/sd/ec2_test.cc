/*
 * Tests EC2 discovery from the configuration down to where credentials come from. Canned XML pages
 * feed the parser directly and also back FakeEC2, an in-process endpoint that verifies signatures
 * before it answers. The discovery tests run Refresh repeatedly on one object, so later steps rely
 * on what earlier ones left behind, such as the zone map and the credentials. The session tests
 * replace the environment and the HTTP requests with lambdas, so region and credential lookups see
 * just what each case supplies.
 */
#include "discovery/prometheus/sd/ec2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>

#include "discovery/prometheus/sd/testing/cloud_fakes.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using ::testing::HasSubstr;

// Signs the requests in the test with configured keys; FakeEC2 verifies against the same value
// unless a test changes it.
constexpr std::string_view kSecret = "fake-secret";

// Goes through ParseSDConfig, so parsing and validation errors both come back as a failed result.
Result<std::unique_ptr<SDConfig>> Load(std::string_view yaml) {
  return ParseSDConfig<EC2SDConfig>(YAML::Load(std::string(yaml)), 0);
}

TEST(EC2SDConfig, KeysDefaultsAndLoadErrors) {
  auto ok = Load("region: us-east-1\naccess_key: AK\nsecret_key: hidden\nfilters: [{name: tag:Env, values: [prod]}]\n");
  ASSERT_TRUE(ok) << ok.error().Message();
  // The parser returns the general SDConfig; the cast reaches the typed entry, and holds because
  // Load parses an EC2SDConfig.
  const auto& c = static_cast<const SDConfigOf<EC2SDConfig>&>(**ok).config();
  EXPECT_EQ(c.port, 80);
  EXPECT_EQ(c.refresh_interval.get(), std::chrono::seconds(60));
  EXPECT_TRUE(c.http_client_config.follow_redirects);
  auto yaml = (*ok)->YAML();
  ASSERT_TRUE(yaml);
  // Writing the entry out masks the secret: the placeholder must be there and the text "hidden"
  // must not.
  EXPECT_THAT(*yaml, HasSubstr("secret_key: <secret>"));
  EXPECT_THAT(*yaml, ::testing::Not(HasSubstr("hidden")));

  // The second member is a fragment of the expected message, such as the bare unknown key
  // "filterz".
  const testing::LoadErrorCase cases[] = {
      {"region: r\nfilters: [{name: a, values: []}]\n", "EC2 SD configuration filter values cannot be empty"},
      {"region: r\nrefresh_interval: 0s\n", "ec2_sd_configs: refresh_interval must be greater than 0"},
      {"region: r\nfilterz: []\n", "filterz"},
      {"region: r\nport: many\n", "into int"},
      {"region: r\nbearer_token: a\nbearer_token_file: b\n", "bearer_token"},
  };
  testing::ExpectLoadErrors<EC2SDConfig>(cases);
}

// The masked YAML of entries a and b would read the same, so a change of the secret alone has to
// show through Equal.
TEST(EC2SDConfig, EqualityComparesSecrets) {
  auto a = Load("region: r\naccess_key: AK\nsecret_key: one\n");
  auto b = Load("region: r\naccess_key: AK\nsecret_key: two\n");
  auto a2 = Load("region: r\naccess_key: AK\nsecret_key: one\n");
  ASSERT_TRUE(a && b && a2);
  EXPECT_FALSE((*a)->Equal(**b));
  EXPECT_TRUE((*a)->Equal(**a2));
}

constexpr std::string_view kInstancesPage1 =
    R"(<DescribeInstancesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/"><requestId>r2</requestId><reservationSet><item><reservationId>r-1</reservationId><ownerId>123456789012</ownerId><instancesSet><item><instanceId>i-0a1</instanceId><imageId>ami-1</imageId><instanceState><code>16</code><name>running</name></instanceState><privateDnsName>ip-10-0-0-5.ec2.internal</privateDnsName><dnsName>ec2-3-3-3-3.compute-1.amazonaws.com</dnsName><instanceType>t3.micro</instanceType><placement><availabilityZone>us-east-1a</availabilityZone></placement><subnetId>subnet-1</subnetId><vpcId>vpc-1</vpcId><privateIpAddress>10.0.0.5</privateIpAddress><ipAddress>3.3.3.3</ipAddress><architecture>x86_64</architecture><networkInterfaceSet><item><subnetId>subnet-1</subnetId><privateIpAddress>10.9.9.9</privateIpAddress><attachment><deviceIndex>0</deviceIndex></attachment><ipv6AddressesSet><item><ipv6Address>2001:db8::5</ipv6Address><isPrimaryIpv6>true</isPrimaryIpv6></item></ipv6AddressesSet></item></networkInterfaceSet><tagSet><item><key>Name</key><value>web</value></item></tagSet></item></instancesSet></item></reservationSet><nextToken>page2</nextToken></DescribeInstancesResponse>)";

// Second page: one instance without a VPC, one with several interfaces, one without a private address.
constexpr std::string_view kInstancesPage2 =
    R"(<DescribeInstancesResponse><reservationSet><item><instancesSet>)"
    R"(<item><instanceId>i-2</instanceId><imageId>ami-2</imageId><instanceState><name>stopped</name></instanceState><instanceType>m5.large</instanceType><placement><availabilityZone>us-east-1z</availabilityZone></placement><privateIpAddress>10.0.0.6</privateIpAddress><platform>windows</platform><instanceLifecycle>spot</instanceLifecycle><tagSet><item><key>team.name/é</key><value>a &amp; b</value></item><item><key>novalue</key></item><item><key>team_name__</key><value>later</value></item></tagSet></item>)"
    R"(<item><instanceId>i-3</instanceId><imageId>ami-3</imageId><instanceState><name>running</name></instanceState><instanceType>c5</instanceType><placement><availabilityZone>us-east-1a</availabilityZone></placement><privateIpAddress>10.0.0.7</privateIpAddress><vpcId>vpc-2</vpcId><subnetId>subnet-a</subnetId><networkInterfaceSet><item><subnetId>subnet-a</subnetId><ipv6AddressesSet><item><ipv6Address>2001:db8::1</ipv6Address></item></ipv6AddressesSet></item><item><subnetId>subnet-b</subnetId></item><item><subnetId>subnet-a</subnetId><ipv6AddressesSet><item><ipv6Address>2001:db8::2</ipv6Address></item></ipv6AddressesSet></item><item><ipv6AddressesSet><item><ipv6Address>2001:db8::9</ipv6Address></item></ipv6AddressesSet></item></networkInterfaceSet></item>)"
    R"(<item><instanceId>i-4</instanceId><imageId>ami-4</imageId><instanceState><name>pending</name></instanceState><instanceType>c5</instanceType><placement><availabilityZone>us-east-1a</availabilityZone></placement></item>)"
    R"(</instancesSet></item></reservationSet></DescribeInstancesResponse>)";

// Lists us-east-1a but not us-east-1z, where instance i-2 of the second page runs, so that the
// unknown zone is covered.
constexpr std::string_view kZones =
    R"(<DescribeAvailabilityZonesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/"><requestId>r1</requestId><availabilityZoneInfo><item><zoneName>us-east-1a</zoneName><zoneId>use1-az4</zoneId><regionName>us-east-1</regionName><zoneState>available</zoneState></item></availabilityZoneInfo></DescribeAvailabilityZonesResponse>)";

TEST(ParseEC2Instances, MetaLabels) {
  const std::map<std::string, std::string, std::less<>> zones = {{"us-east-1a", "use1-az4"}};
  // Passed to both calls below: parsing appends, so index 0 comes from the first page and indexes
  // 1 and 2 from the second.
  std::vector<labels::Labels> targets;
  auto next = ParseEC2Instances(kInstancesPage1, {.region = "us-east-1", .port = 9100, .zone_ids = &zones}, targets);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(*next, "page2");
  next = ParseEC2Instances(kInstancesPage2, {.region = "us-east-1", .port = 9100, .zone_ids = &zones}, targets);
  ASSERT_TRUE(next) << next.error().Message();
  // The second page has no nextToken element, which is reported as an empty token and ends the
  // paging.
  EXPECT_EQ(*next, "");
  // The pages hold four instances, but i-4 has no private address and yields no target.
  ASSERT_EQ(targets.size(), 3u);
  // Comparing whole maps also proves absences: this instance has no platform or lifecycle, so
  // neither label may appear.
  EXPECT_EQ(testing::LabelMap(targets[0]), (std::map<std::string, std::string>{
                                               {"__address__", "10.0.0.5:9100"},
                                               {"__meta_ec2_ami", "ami-1"},
                                               {"__meta_ec2_architecture", "x86_64"},
                                               {"__meta_ec2_availability_zone", "us-east-1a"},
                                               {"__meta_ec2_availability_zone_id", "use1-az4"},
                                               {"__meta_ec2_instance_id", "i-0a1"},
                                               {"__meta_ec2_instance_state", "running"},
                                               {"__meta_ec2_instance_type", "t3.micro"},
                                               {"__meta_ec2_ipv6_addresses", ",2001:db8::5,"},
                                               {"__meta_ec2_owner_id", "123456789012"},
                                               {"__meta_ec2_primary_subnet_id", "subnet-1"},
                                               {"__meta_ec2_private_dns_name", "ip-10-0-0-5.ec2.internal"},
                                               {"__meta_ec2_private_ip", "10.0.0.5"},
                                               {"__meta_ec2_public_dns_name", "ec2-3-3-3-3.compute-1.amazonaws.com"},
                                               {"__meta_ec2_public_ip", "3.3.3.3"},
                                               {"__meta_ec2_region", "us-east-1"},
                                               {"__meta_ec2_subnet_id", ",subnet-1,"},
                                               {"__meta_ec2_tag_Name", "web"},
                                               {"__meta_ec2_vpc_id", "vpc-1"},
                                           }));
  // No VPC: no subnet or IPv6 labels; an unknown zone gives an empty zone ID; tag names sanitized per code point,
  // a tag without a value skipped, and of two tags with one label name the later wins; the owner is not carried
  // over from another reservation.
  EXPECT_EQ(testing::LabelMap(targets[1]), (std::map<std::string, std::string>{
                                               {"__address__", "10.0.0.6:9100"},
                                               {"__meta_ec2_ami", "ami-2"},
                                               {"__meta_ec2_availability_zone", "us-east-1z"},
                                               {"__meta_ec2_availability_zone_id", ""},
                                               {"__meta_ec2_instance_id", "i-2"},
                                               {"__meta_ec2_instance_lifecycle", "spot"},
                                               {"__meta_ec2_instance_state", "stopped"},
                                               {"__meta_ec2_instance_type", "m5.large"},
                                               {"__meta_ec2_platform", "windows"},
                                               {"__meta_ec2_private_ip", "10.0.0.6"},
                                               {"__meta_ec2_region", "us-east-1"},
                                               {"__meta_ec2_tag_team_name__", "later"},
                                           }));
  const auto third = testing::LabelMap(targets[2]);
  // Of four interfaces, the third repeats subnet-a and the fourth names no subnet, which leaves
  // two entries in first-seen order.
  EXPECT_EQ(third.at("__meta_ec2_subnet_id"), ",subnet-a,subnet-b,");
  // The address 2001:db8::9 belongs to the interface without a subnet and is dropped along with
  // it.
  EXPECT_EQ(third.at("__meta_ec2_ipv6_addresses"), ",2001:db8::1,2001:db8::2,");
  EXPECT_EQ(third.at("__meta_ec2_primary_subnet_id"), "subnet-a");

  // The elements are never closed. This must be an error, as an empty result would look like a
  // region without instances.
  EXPECT_FALSE(ParseEC2Instances("<DescribeInstancesResponse><reservationSet>", {}, targets));
  auto parsed_zones = ParseEC2Zones(kZones);
  ASSERT_TRUE(parsed_zones);
  EXPECT_EQ(*parsed_zones, (std::map<std::string, std::string, std::less<>>{{"us-east-1a", "use1-az4"}}));
}

// A fake EC2 endpoint that checks every request's signature, answers by Action, and pages by NextToken.
struct FakeEC2 {
  std::atomic<int> zones_calls{0};
  // Counted before the fail switch is looked at, so refused pages count as well.
  std::atomic<int> instance_calls{0};
  // Also counts requests whose session token differs from expected_token, not just those with a
  // bad signature.
  std::atomic<int> bad_signatures{0};
  std::atomic<bool> fail{false};
  // The last DescribeInstances body that was answered with a page; a request turned away by the
  // fail switch leaves it alone.
  std::string last_body;
  std::string secret = std::string(kSecret);
  // Left empty, it expects requests to carry no session token.
  std::string expected_token;

  // Checks the signature and token first, then picks the answer by Action, so an unsigned request
  // never reaches a counter of the service calls.
  void Handle(http::Request& req, http::Response& resp) {
    // VerifySigV4 returns the reason for a mismatch, and an empty string means the signature
    // holds. The answer uses the code AuthFailure, one of the two on which Refresh resets its
    // session.
    if (auto why = testing::VerifySigV4(req, secret);
        !why.empty() || req.headers.Get("X-Amz-Security-Token") != expected_token) {
      ++bad_signatures;
      resp.SetStatus(401);
      resp.Write("<Response><Errors><Error><Code>AuthFailure</Code><Message>" + why +
                 "</Message></Error></Errors><RequestID>r3</RequestID></Response>");
      return;
    }
    const std::string action = testing::FormValue(req.body, "Action");
    if (action == "DescribeAvailabilityZones") {
      ++zones_calls;
      resp.Write(kZones);
      return;
    }
    // The content type is part of the contract here: the right action sent with another type gets
    // a 400.
    if (action != "DescribeInstances" ||
        req.headers.Get("Content-Type") != "application/x-www-form-urlencoded; charset=utf-8") {
      resp.SetStatus(400);
      return;
    }
    ++instance_calls;
    if (fail) {
      resp.SetStatus(503);
      resp.Write(
          "<Response><Errors><Error><Code>Unavailable</Code><Message>try later</Message></Error></Errors></Response>");
      return;
    }
    last_body = req.body;
    // Only the token "page2" selects the second page, so a refresh that follows the tokens makes
    // two calls and stops.
    resp.Write(testing::FormValue(req.body, "NextToken") == "page2" ? kInstancesPage2 : kInstancesPage1);
  }
};

TEST(EC2Discovery, SignedPagedRequestsWithFilters) {
  FakeEC2 fake;
  EC2SDConfig config;
  config.aws.region = "us-east-1";
  config.aws.endpoint = "http://ec2.fake:8080";
  config.aws.access_key = "AKID";
  config.aws.secret_key = config::Secret(std::string(kSecret));
  config.filters = {{"tag:Env", {"prod", "a b"}}, {"instance-state-name", {"running"}}};
  // The environment lambda answers empty for each name, so variables of the machine running the
  // test cannot change the outcome.
  EC2Discovery d(config,
                 {.config = config.aws,
                  .service = "ec2",
                  .request = testing::InProcess([&](http::Request& q, http::Response& r) { fake.Handle(q, r); }),
                  .env = [](std::string_view) { return std::string(); }},
                 log::Logger());
  core::Context ctx;
  auto groups = d.Refresh(ctx);
  ASSERT_TRUE(groups) << groups.error().Message();
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].source, "us-east-1");
  // Both pages end up in the one group: one target from the first page and two from the second.
  EXPECT_EQ((*groups)[0].targets.size(), 3u);
  // Shows that the zone map was fetched before the instances were parsed, since the page itself
  // carries just the zone name.
  EXPECT_EQ(testing::LabelMap((*groups)[0].targets[0]).at("__meta_ec2_availability_zone_id"), "use1-az4");
  EXPECT_EQ(fake.bad_signatures, 0);
  // One call per page.
  EXPECT_EQ(fake.instance_calls, 2);
  // The body kept is that of the second page, so finding the filters here shows they are sent
  // again along with the token.
  EXPECT_EQ(testing::FormValue(fake.last_body, "Filter.1.Name"), "tag:Env");
  // The space checks the encoding both ways: "a b" must survive being encoded into the form and
  // decoded again.
  EXPECT_EQ(testing::FormValue(fake.last_body, "Filter.1.Value.2"), "a b");
  EXPECT_EQ(testing::FormValue(fake.last_body, "Filter.2.Value.1"), "running");
  EXPECT_EQ(testing::FormValue(fake.last_body, "Version"), "2016-11-15");

  // The zone map is asked for once; a failing page fails the refresh with the service's error.
  fake.fail = true;
  // Same object as before, so the zone map is already held and the failure comes from
  // DescribeInstances.
  auto failed = d.Refresh(ctx);
  ASSERT_FALSE(failed);
  // The message joins the caller's context with the code and the text taken from the XML error.
  EXPECT_THAT(failed.error().Message(), HasSubstr("could not describe instances: Unavailable: try later"));
  EXPECT_EQ(fake.zones_calls, 1);

  // A wrong secret is refused by the endpoint and reported.
  fake.fail = false;
  // The endpoint now verifies with another secret while the discovery still signs with the
  // configured one.
  fake.secret = "other";
  failed = d.Refresh(ctx);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("AuthFailure"));
}

// The instance role from the metadata service (IMDSv2), then a role assumed through STS on the same endpoint:
// the session token of each step signs the next.
TEST(EC2Discovery, CredentialsFromTheMetadataServiceAndAssumeRole) {
  FakeEC2 fake;
  // The endpoint accepts the assumed credentials only, so a request signed with those of the
  // instance role counts as a bad signature.
  fake.secret = "assumed-secret";
  fake.expected_token = "assumed-token";
  std::atomic<int> imds_calls{0}, sts_calls{0};
  // The handler records trouble here instead of asserting inside the callback, and the test checks
  // it after the refresh.
  std::string imds_problem;
  auto handler = [&](http::Request& q, http::Response& r) {
    const std::string_view host = q.headers.Get("Host");
    // The metadata service is told apart by host. EC2 and STS share the other endpoint and are
    // told apart by Action.
    if (host == "imds.fake") {
      ++imds_calls;
      if (q.method == "PUT" && q.path == "/latest/api/token") {
        // The requested lifetime of the token, 21600 seconds, is six hours.
        if (q.headers.Get("X-aws-ec2-metadata-token-ttl-seconds") != "21600") imds_problem = "no ttl";
        r.Write("imds-token");
        return;
      }
      // Applies to the requests after the token call: role name, role credentials and identity
      // document must each present the token.
      if (q.headers.Get("X-aws-ec2-metadata-token") != "imds-token") {
        imds_problem = "no token on " + q.path;
        r.SetStatus(401);
        return;
      }
      if (q.path == "/latest/meta-data/iam/security-credentials/") {
        // The trailing newline must be trimmed, or the next request would not match the path
        // ending in prom-role.
        r.Write("prom-role\n");
      } else if (q.path == "/latest/meta-data/iam/security-credentials/prom-role") {
        // The expiry lies far ahead, so the second refresh has no reason to renew these
        // credentials.
        r.Write(
            R"({"Code":"Success","Type":"AWS-HMAC","AccessKeyId":"ASIAROLE","SecretAccessKey":"role-secret","Token":"role-token","Expiration":"2099-01-01T00:00:00Z"})");
      } else if (q.path == "/latest/dynamic/instance-identity/document") {
        // The configuration names no region and the environment is silent, so this document
        // decides both the group's source and the region label.
        r.Write(R"({"region":"eu-west-3","availabilityZone":"eu-west-3a"})");
      } else {
        r.SetStatus(404);
      }
      return;
    }
    if (testing::FormValue(q.body, "Action") == "AssumeRole") {
      ++sts_calls;
      // This call must be signed with the role's secret and carry the role's token, which proves
      // the first step feeds the second. The 900 seconds asked for are 15 minutes.
      if (!testing::VerifySigV4(q, "role-secret").empty() || q.headers.Get("X-Amz-Security-Token") != "role-token" ||
          testing::FormValue(q.body, "RoleArn") != "arn:aws:iam::1:role/r" ||
          testing::FormValue(q.body, "DurationSeconds") != "900") {
        r.SetStatus(403);
        r.Write("<ErrorResponse><Error><Code>AccessDenied</Code><Message>no</Message></Error></ErrorResponse>");
        return;
      }
      r.Write(
          R"(<AssumeRoleResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><AssumeRoleResult><Credentials><AccessKeyId>ASIAEXAMPLE</AccessKeyId><SecretAccessKey>assumed-secret</SecretAccessKey><SessionToken>assumed-token</SessionToken><Expiration>2099-01-01T00:00:00Z</Expiration></Credentials></AssumeRoleResult></AssumeRoleResponse>)");
      return;
    }
    // What is neither metadata nor AssumeRole is an EC2 call and goes to the fake with the assumed
    // secret and token.
    fake.Handle(q, r);
  };
  // Neither keys nor a region are configured, which forces the lookup through the metadata
  // service.
  EC2SDConfig config;
  config.aws.endpoint = "http://ec2.fake";
  config.aws.role_arn = "arn:aws:iam::1:role/r";
  EC2Discovery d(config,
                 {.config = config.aws,
                  .service = "ec2",
                  .request = testing::InProcess(handler),
                  .env =
                      [](std::string_view name) {
                        // The configured address ends in a slash while the handler expects paths
                        // such as /latest/api/token, so joining the two must not double it.
                        return name == "AWS_EC2_METADATA_SERVICE_ENDPOINT" ? std::string("http://imds.fake/")
                                                                           : std::string();
                      }},
                 log::Logger());
  core::Context ctx;
  auto groups = d.Refresh(ctx);
  ASSERT_TRUE(groups) << groups.error().Message();
  EXPECT_EQ(imds_problem, "");
  EXPECT_EQ(fake.bad_signatures, 0);
  EXPECT_EQ((*groups)[0].source, "eu-west-3");
  EXPECT_EQ(testing::LabelMap((*groups)[0].targets[0]).at("__meta_ec2_region"), "eu-west-3");
  // Temporary credentials are kept until they near their expiry.
  const int imds_before = imds_calls;
  ASSERT_TRUE(d.Refresh(ctx));
  // An unchanged count covers the region as well as the credentials: the identity document is not
  // fetched again either.
  EXPECT_EQ(imds_calls, imds_before);
  // One AssumeRole call serves both refreshes.
  EXPECT_EQ(sts_calls, 1);
}

// The region: configured, else AWS_REGION, else the instance identity document, over IMDSv1 where the token call
// is refused (403, 404, 405) and failing on any other answer to it.
TEST(AWSSession, RegionSources) {
  struct Case {
    std::string name;
    std::string configured, env_region;
    // Status of the answer to the token request. In the first two cases the 500 would fail the
    // lookup, so their success shows that a configured or environment region is taken without the
    // metadata service.
    int token_status;
    std::string region;  // expected, or
    std::string error;
  };
  const Case cases[] = {
      {"configured", "eu-west-1", "us-west-2", 500, "eu-west-1", ""},
      {"environment", "", "us-west-2", 500, "us-west-2", ""},
      {"IMDSv2", "", "", 200, "ap-south-1", ""},
      {"IMDSv1 after a refused token", "", "", 405, "ap-south-1", ""},
      {"token call failing", "", "", 400, "", "EC2 IMDS token: status code 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string problem;
    AWSSession s({.config = {.region = c.configured},
                  .service = "ec2",
                  .request = testing::InProcess([&](http::Request& q, http::Response& r) {
                    // PUT is the token request, answered with the status of the case; later
                    // requests ask for the identity document.
                    if (q.method == "PUT") {
                      r.SetStatus(c.token_status);
                      r.Write("t0k");
                      return;
                    }
                    const bool v2 = c.token_status == 200;
                    // With IMDSv2 the header must be there and hold the token. After a refusal it
                    // must be missing altogether, even though the refusing answer had a body.
                    if (q.headers.Has("X-aws-ec2-metadata-token") != v2 ||
                        (v2 && q.headers.Get("X-aws-ec2-metadata-token") != "t0k")) {
                      problem = "wrong token header";
                    }
                    r.Write(R"({"region":"ap-south-1"})");
                  }),
                  .env = [&](std::string_view n) { return n == "AWS_REGION" ? c.env_region : std::string(); }});
    core::Context ctx;
    auto region = s.Region(ctx);
    // Checked before the error branch, so it covers the failing case too.
    EXPECT_EQ(problem, "");
    // Status 400 is not among those that allow the older protocol, so the lookup stops with the
    // error of the token call.
    if (!c.error.empty()) {
      ASSERT_FALSE(region);
      EXPECT_THAT(region.error().Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(region) << region.error().Message();
    EXPECT_EQ(*region, c.region);
  }
}

TEST(AWSSession, CredentialSources) {
  const std::string dir = ::testing::TempDir();
  const std::string file = dir + "/aws_credentials_test";
  {
    std::ofstream out(file);
    // Keys are written both with and without spaces around "=" to cover the two spellings. The
    // profile "half" has an access key but no secret.
    out << "[default]\naws_access_key_id = DEFAULTKEY\naws_secret_access_key = defaultsecret\n\n"
           "[other]\naws_access_key_id=OTHERKEY\naws_secret_access_key=othersecret\naws_session_token = othertoken\n"
           "[half]\naws_access_key_id=HALF\n";
  }
  struct Case {
    // A case sets either key or error: a filled error means the lookup must fail, and key is then
    // not compared.
    std::string name;
    AWSConfig config;
    std::map<std::string, std::string> env;
    std::string key;    // expected access key id, or
    std::string error;  // the expected error
    std::string token = "";
  };
  // Points each case at the test's own file and turns the metadata service off, so a lookup that
  // finds nothing ends in an error.
  const std::map<std::string, std::string> with_file = {{"AWS_SHARED_CREDENTIALS_FILE", file},
                                                        {"AWS_EC2_METADATA_DISABLED", "true"}};
  // Inserting into a map does not overwrite, so a variable given by a case would win over the
  // shared ones.
  auto env = [&](std::map<std::string, std::string> extra) {
    extra.insert(with_file.begin(), with_file.end());
    return extra;
  };
  // The order of sources is pinned by supplying several at once: configured keys beat the
  // environment, and a configured profile beats it too. Half a configured pair is an error,
  // although the default profile in the file would have served. AWS_ACCESS_KEY and AWS_SECRET_KEY
  // are accepted as other names for the variables.
  const Case cases[] = {
      {"configured keys win",
       {.access_key = "CFG", .secret_key = config::Secret("s")},
       env({{"AWS_ACCESS_KEY_ID", "ENV"}, {"AWS_SECRET_ACCESS_KEY", "e"}}),
       "CFG",
       ""},
      {"half a configured pair", {.access_key = "CFG"}, env({}), "", "EmptyStaticCreds: static credentials are empty"},
      {"environment",
       {},
       env({{"AWS_ACCESS_KEY", "ENV"}, {"AWS_SECRET_KEY", "e"}, {"AWS_SESSION_TOKEN", "t"}}),
       "ENV",
       "",
       "t"},
      {"default profile", {}, env({}), "DEFAULTKEY", ""},
      {"AWS_PROFILE", {}, env({{"AWS_PROFILE", "other"}}), "OTHERKEY", "", "othertoken"},
      {"configured profile skips the environment",
       {.profile = "other"},
       env({{"AWS_ACCESS_KEY_ID", "ENV"}, {"AWS_SECRET_ACCESS_KEY", "e"}}),
       "OTHERKEY",
       "",
       "othertoken"},
      {"profile lacking a secret", {.profile = "half"}, env({}), "", "lacks a key"},
      {"nothing anywhere", {.profile = "missing"}, env({}), "", "NoCredentialProviders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AWSSession s({.config = c.config,
                  .service = "ec2",
                  .request = testing::InProcess([](http::Request&, http::Response& r) { r.SetStatus(500); }),
                  .env = [&](std::string_view n) {
                    // Names that the case does not list read as empty, which stands for an unset
                    // variable.
                    auto it = c.env.find(std::string(n));
                    return it == c.env.end() ? std::string() : it->second;
                  }});
    core::Context ctx;
    auto creds = s.Credentials(ctx);
    if (!c.error.empty()) {
      ASSERT_FALSE(creds);
      EXPECT_THAT(creds.error().Message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(creds) << creds.error().Message();
    EXPECT_EQ(creds->access_key_id, c.key);
    // Compared in each successful case, so credentials without a token must give an empty one.
    EXPECT_EQ(creds->session_token, c.token);
  }
  // A changed file is read again at the next lookup.
  AWSSession s({.config = {.profile = "other"},
                .service = "ec2",
                .request = testing::InProcess([](http::Request&, http::Response& r) { r.SetStatus(500); }),
                .env = [&](std::string_view n) { return n == "AWS_SHARED_CREDENTIALS_FILE" ? file : std::string(); }});
  core::Context ctx;
  // A first lookup with the old file, so that the second one has earlier credentials it could
  // wrongly return.
  ASSERT_TRUE(s.Credentials(ctx));
  {
    // Opening for output truncates the file, and the end of the scope closes and flushes it before
    // the next lookup.
    std::ofstream out(file);
    out << "[other]\naws_access_key_id=ROTATED\naws_secret_access_key=new\n";
  }
  auto rotated = s.Credentials(ctx);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->access_key_id, "ROTATED");
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
