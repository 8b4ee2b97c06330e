/*
 * Tests the Azure configuration's loading, the lookup of cloud names and complete refreshes
 * against in-process handlers instead of a network. One handler plays both the login host and the
 * resource manager and tells them apart by the Host header. It notes malformed requests and
 * unexpected hosts in its fields, which the test reads after the refresh. A second, smaller
 * handler covers managed identity and a list that points to another host.
 */
#include "discovery/prometheus/sd/azure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <map>

#include "discovery/prometheus/sd/testing/cloud_fakes.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using ::testing::HasSubstr;

// Each of the first four inputs adds the field the one before lacked, which pins the order of the
// checks as well as their messages. The lower-case "oauth" shows that the method is matched with
// its case.
TEST(AzureSDConfig, KeysAndLoadErrors) {
  const testing::LoadErrorCase cases[] = {
      {"tenant_id: t\n", "azure SD configuration requires a subscription_id"},
      {"subscription_id: s\n", "azure SD configuration requires a tenant_id"},
      {"subscription_id: s\ntenant_id: t\n", "azure SD configuration requires a client_id"},
      {"subscription_id: s\ntenant_id: t\nclient_id: c\n", "azure SD configuration requires a client_secret"},
      {"subscription_id: s\nauthentication_method: oauth\n",
       R"(unknown authentication_type "oauth". Supported types are "OAuth" or "ManagedIdentity")"},
      {"subscription_id: s\nauthentication_method: ManagedIdentity\nrefresh_interval: 0s\n",
       "azure_sd_configs: refresh_interval must be greater than 0"},
  };
  testing::ExpectLoadErrors<AzureSDConfig>(cases);
  auto ok = ParseSDConfig<AzureSDConfig>(
      YAML::Load("subscription_id: s\ntenant_id: t\nclient_id: c\nclient_secret: very-secret\n"), 0);
  ASSERT_TRUE(ok) << ok.error().Message();
  // The parser returns a general configuration pointer, and the cast reaches the typed one inside.
  // It is valid because the type was named in the call above.
  const auto& c = static_cast<const SDConfigOf<AzureSDConfig>&>(**ok).config();
  EXPECT_EQ(c.refresh_interval.get(), std::chrono::seconds(300));
  EXPECT_EQ(c.environment, "AzurePublicCloud");
  EXPECT_EQ(c.port, 80);
  // Written back as YAML, the secret has to appear as a placeholder and its text nowhere.
  auto yaml = (*ok)->YAML();
  EXPECT_THAT(*yaml, HasSubstr("client_secret: <secret>"));
  EXPECT_THAT(*yaml, ::testing::Not(HasSubstr("very-secret")));
}

TEST(FindAzureCloud, Names) {
  // An empty environment is enough here, since AzureStackCloud is the one name that reads it.
  auto env = [](std::string_view) { return std::string(); };
  EXPECT_EQ(FindAzureCloud("azurechinacloud", env)->resource_manager, "https://management.chinacloudapi.cn/");
  EXPECT_EQ(FindAzureCloud("AzureCloud", env)->active_directory, "https://login.microsoftonline.com/");
  auto bad = FindAzureCloud("Mars", env);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(autorest/azure: There is no cloud environment matching the name "MARS")");
}

// The secondary interface comes first, so the search has to go past it to reach nic1. The tag
// "cost-center" needs its '-' replaced in the label name.
constexpr std::string_view kVM1 =
    R"({"id":"/subscriptions/S/resourceGroups/RG1/providers/Microsoft.Compute/virtualMachines/vm1","name":"vm1","type":"Microsoft.Compute/virtualMachines","location":"westeurope","tags":{"env":"prod","cost-center":"42"},"properties":{"hardwareProfile":{"vmSize":"Standard_B1s"},"storageProfile":{"osDisk":{"osType":"Linux"}},"osProfile":{"computerName":"vm1"},"networkProfile":{"networkInterfaces":[{"id":"/subscriptions/S/resourceGroups/RG1/providers/Microsoft.Network/networkInterfaces/secondary"},{"id":"/subscriptions/S/resourceGroups/RG1/providers/Microsoft.Network/networkInterfaces/nic1"}]}}})";
// Its one interface, "missing", has no branch in the fake and gets a 404, so this machine should
// yield no target.
constexpr std::string_view kVM2 =
    R"({"id":"/subscriptions/S/resourceGroups/RG1/providers/Microsoft.Compute/virtualMachines/gone","name":"gone","type":"t","location":"l","properties":{"networkProfile":{"networkInterfaces":[{"id":"/subscriptions/S/resourceGroups/RG1/providers/Microsoft.Network/networkInterfaces/missing"}]}}})";
// Has the longer ID of a scale-set machine, 11 parts when split at '/', with the group in the same
// place as in a plain machine's.
constexpr std::string_view kSetVM =
    R"({"value":[{"id":"/subscriptions/S/resourceGroups/RG2/providers/Microsoft.Compute/virtualMachineScaleSets/ss/virtualMachines/0","name":"ss_0","instanceId":"0","type":"t","location":"northeurope","properties":{"hardwareProfile":{"vmSize":"Standard_D2"},"storageProfile":{"osDisk":{"osType":"Windows"}},"networkProfile":{"networkInterfaces":[{"id":"/subscriptions/S/resourceGroups/RG2/providers/Microsoft.Compute/virtualMachineScaleSets/ss/virtualMachines/0/networkInterfaces/n0"}]}}}]})";

// problem holds the last malformed request and leaked the last unknown host, so a test can report
// the cause and not just a failed refresh.
struct FakeAzure {
  std::string problem;
  int token_calls = 0;
  std::string leaked;

  void Handle(http::Request& q, http::Response& r) {
    const std::string_view host = q.headers.Get("Host");
    if (host == "login.fake") {
      ++token_calls;
      if (q.method != "POST" || q.path != "/tenant-1/oauth2/token" || q.QueryValue("api-version") != "1.0" ||
          testing::FormValue(q.body, "grant_type") != "client_credentials" ||
          testing::FormValue(q.body, "client_secret") != "s3cr3t" ||
          testing::FormValue(q.body, "resource") != "http://arm.fake/") {
        problem = "bad token request " + q.target + " " + q.body;
        r.SetStatus(401);
        r.Write(R"({"error":"invalid_client"})");
        return;
      }
      r.Write(R"({"token_type":"Bearer","access_token":"arm-token","expires_in":"3599","expires_on":"4070908800"})");
      return;
    }
    // Any host besides the two known ones is recorded, which would reveal a request sent
    // elsewhere.
    if (host != "arm.fake") {
      leaked = std::string(host);
      r.SetStatus(500);
      return;
    }
    // Applies to every resource manager request, lists and interfaces alike, so a call that forgot
    // the token or the version would be refused.
    if (q.headers.Get("Authorization") != "Bearer arm-token" || q.QueryValue("api-version") != "2018-10-01") {
      problem = "bad ARM request " + q.target;
      r.SetStatus(401);
      return;
    }
    const std::string& p = q.path;
    if (p == "/subscriptions/S/providers/Microsoft.Compute/virtualMachines") {
      // The first page links to page=2 and the second has no nextLink, so the second machine is
      // seen only if the link is followed and the list then ends.
      if (q.QueryValue("page") == "2") {
        r.Write(fmt::format(R"({{"value":[{}]}})", kVM2));
      } else {
        r.Write(fmt::format(
            R"({{"value":[{}],"nextLink":"http://arm.fake/subscriptions/S/providers/Microsoft.Compute/virtualMachines?api-version=2018-10-01&page=2"}})",
            kVM1));
      }
    } else if (p == "/subscriptions/S/providers/Microsoft.Compute/virtualMachineScaleSets") {
      // The ID says RG2 while the next branch answers for rg2 alone, so the group has to be
      // lower-cased before it goes into the path.
      r.Write(
          R"({"value":[{"id":"/subscriptions/S/resourceGroups/RG2/providers/Microsoft.Compute/virtualMachineScaleSets/ss","name":"ss"}]})");
    } else if (p ==
               "/subscriptions/S/resourceGroups/rg2/providers/Microsoft.Compute/virtualMachineScaleSets/ss/"
               "virtualMachines") {
      r.Write(kSetVM);
    } else if (p.ends_with("/networkInterfaces/secondary")) {
      r.Write(
          R"({"properties":{"primary":false,"ipConfigurations":[{"properties":{"privateIPAddress":"10.9.9.9"}}]}})");
    } else if (p.ends_with("/networkInterfaces/nic1")) {
      // The answer is still given in full; the omission shows up through problem, which the test
      // expects to be empty.
      if (q.QueryValue("$expand") != "IPConfigurations/PublicIPAddress") problem = "NIC without $expand";
      r.Write(
          R"({"id":"nic1","properties":{"primary":true,"ipConfigurations":[{"name":"ipconfig1","properties":{"privateIPAddress":"10.0.0.4","publicIPAddress":{"id":"pip1","properties":{"ipAddress":"20.1.2.3"}}}}]}})");
    } else if (p.ends_with("/virtualMachines/0/networkInterfaces/n0")) {
      // Leaves out the public address, the case in which no public IP label may be set.
      r.Write(R"({"properties":{"primary":true,"ipConfigurations":[{"properties":{"privateIPAddress":"10.1.0.4"}}]}})");
    } else {
      // Serves the "missing" interface. A wrongly built list path would also land here and fail
      // the refresh, as lists accept only status 200.
      r.SetStatus(404);
      r.Write(R"({"error":{"code":"NotFound","message":"no"}})");
    }
  }
};

TEST(AzureDiscovery, ClientCredentialsListsPagesScaleSetsAndNICs) {
  const std::string env_file = ::testing::TempDir() + "/azure_env.json";
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before Refresh opens it.
  std::ofstream(env_file)
      << R"({"name":"stack","resourceManagerEndpoint":"http://arm.fake","activeDirectoryEndpoint":"http://login.fake/"})";
  FakeAzure fake;
  auto request = testing::InProcess([&](http::Request& q, http::Response& r) { fake.Handle(q, r); });
  AzureSDConfig config;
  config.environment = "AzureStackCloud";
  config.subscription_id = "S";
  config.tenant_id = "tenant-1";
  config.client_id = "app";
  config.client_secret = config::Secret("s3cr3t");
  config.port = 9100;
  // One fake serves both transports. The environment function holds env_file by reference, so the
  // string has to live as long as d is used.
  AzureDiscovery d(config, {.arm = request, .token = request, .env = [&](std::string_view n) {
                              return n == "AZURE_ENVIRONMENT_FILEPATH" ? env_file : std::string();
                            }});
  core::Context ctx;
  auto groups = d.Refresh(ctx);
  ASSERT_TRUE(groups) << groups.error().Message();
  EXPECT_EQ(fake.problem, "");
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].source, "");
  // Three machines are listed but "gone" is dropped for its missing interface, which leaves two
  // targets in list order.
  ASSERT_EQ((*groups)[0].targets.size(), 2u);
  // The whole map is compared, so an extra label fails too, for example a scale set label on this
  // plain machine.
  EXPECT_EQ(testing::LabelMap((*groups)[0].targets[0]),
            (std::map<std::string, std::string>{
                {"__address__", "10.0.0.4:9100"},
                {"__meta_azure_machine_computer_name", "vm1"},
                {"__meta_azure_machine_id",
                 "/subscriptions/S/resourceGroups/RG1/providers/Microsoft.Compute/virtualMachines/vm1"},
                {"__meta_azure_machine_location", "westeurope"},
                {"__meta_azure_machine_name", "vm1"},
                {"__meta_azure_machine_os_type", "Linux"},
                {"__meta_azure_machine_private_ip", "10.0.0.4"},
                {"__meta_azure_machine_public_ip", "20.1.2.3"},
                {"__meta_azure_machine_resource_group", "rg1"},
                {"__meta_azure_machine_size", "Standard_B1s"},
                {"__meta_azure_machine_tag_cost_center", "42"},
                {"__meta_azure_machine_tag_env", "prod"},
                {"__meta_azure_subscription_id", "S"},
                {"__meta_azure_tenant_id", "tenant-1"},
            }));
  // The set's name comes from the list of sets, and port 9100 from the configuration in place of
  // the default 80.
  const auto set_vm = testing::LabelMap((*groups)[0].targets[1]);
  EXPECT_EQ(set_vm.at("__address__"), "10.1.0.4:9100");
  EXPECT_EQ(set_vm.at("__meta_azure_machine_scale_set"), "ss");
  EXPECT_EQ(set_vm.at("__meta_azure_machine_resource_group"), "rg2");
  EXPECT_EQ(set_vm.count("__meta_azure_machine_public_ip"), 0u);
  // A token for every refresh.
  ASSERT_TRUE(d.Refresh(ctx));
  // Two refreshes, two token requests: the first token is not reused even though its answer gives
  // a lifetime of 3599 seconds.
  EXPECT_EQ(fake.token_calls, 2);
  EXPECT_EQ(fake.leaked, "");
}

TEST(AzureDiscovery, FailuresAndManagedIdentity) {
  std::string token_target, metadata;
  auto handler = [&](http::Request& q, http::Response& r) {
    // With an empty environment no other endpoint is named, so the request goes to the fixed
    // metadata address.
    if (q.headers.Get("Host") == "169.254.169.254") {
      token_target = q.target;
      metadata = q.headers.Get("Metadata");
      r.Write(R"({"access_token":"mi-token","expires_in":"3599"})");
      return;
    }
    if (q.headers.Get("Authorization") != "Bearer mi-token") {
      r.SetStatus(401);
      return;
    }
    // A nextLink to another host must not receive the token.
    r.Write(R"({"value":[],"nextLink":"https://elsewhere.example/steal"})");
  };
  auto request = testing::InProcess(handler);
  AzureSDConfig config;
  config.authentication_method = "ManagedIdentity";
  config.client_id = "user-assigned";
  config.subscription_id = "S";
  // Restricts the lists to one group; this handler ignores the path, so the test does not check
  // that part.
  config.resource_group = "RG";
  AzureDiscovery d(config, {.arm = request, .token = request, .env = [](std::string_view) { return std::string(); }});
  core::Context ctx;
  auto r = d.Refresh(ctx);
  ASSERT_FALSE(r);
  // The text "machines: nextLink" tells the two outcomes apart. Had the link been followed, the
  // handler would have given the same link again, and the error would be the one for an answer
  // that names itself.
  EXPECT_THAT(r.error().Message(), HasSubstr("could not get virtual machines: nextLink"));
  EXPECT_EQ(metadata, "true");
  // The whole resource URL is percent-encoded, its closing '/' included, and the configured
  // client_id is appended last.
  EXPECT_EQ(token_target,
            "/metadata/identity/oauth2/token?api-version=2018-02-01&resource=https%3A%2F%2Fmanagement.azure.com%2F"
            "&client_id=user-assigned");
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
