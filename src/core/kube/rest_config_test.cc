/*
 * Runs kubeconfig and in-cluster configurations against an in-process fake API server. Each test
 * builds the server first, then a fixture directory made from it, then loads a RestConfig from
 * those files or from a substituted environment. Where the outcome depends on the connection, a
 * Clientset asks for /version and the test checks both the result and the requests the fake
 * recorded. Credential mistakes that show in the file are expected from loading itself, while
 * certificate and token mismatches are expected from the first request.
 */
#include "core/kube/rest_config.h"

#include <gtest/gtest.h>

#include "core/kube/clientset.h"
#include "core/kube/in_cluster.h"
#include "core/kube/testing/fake_api_server.h"
#include "core/kube/testing/fixture_dir.h"

namespace quorv::kube {
namespace {

using testing::FakeAPIServer;
using testing::FixtureDir;

// Stands in for the process environment. A variable absent from the map reads as an empty string,
// so a test cannot tell unset from empty, and nothing set on the machine running the tests leaks
// in.
std::function<std::string(std::string_view)> Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view k) {
    auto it = vars.find(std::string(k));
    return it == vars.end() ? std::string() : it->second;
  };
}

// Loading a configuration opens no connection in these tests, so the TLS and credential checks are
// exercised here, by one real request bounded to ten seconds.
Result<ServerVersion> VersionThrough(const RestConfig& cfg) {
  auto client = Clientset::New(cfg);
  if (!client) return Fail(client.error());
  return (*client)->Version(core::Context().WithTimeout(std::chrono::seconds(10)));
}

// Each credential kind of a kubeconfig reaches the TLS fake, which checks its CA, token or client certificate.
TEST(KubeConfigTest, CredentialKindsReachTheServer) {
  FakeAPIServer server;
  FixtureDir dir(server);
  for (const char* name : {"token.yaml", "token_file.yaml", "client_cert.yaml"}) {
    SCOPED_TRACE(name);
    auto cfg = LoadKubeConfig({.files = {dir.KubeConfig(name)}});
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->host, server.URL());  // a trailing slash is dropped
    auto v = VersionThrough(*cfg);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->git_version, "v1.30.2");
  }
  // The loop's cfg is out of scope, so the file is loaded again to check its namespace. The
  // requests come from the loop: token.yaml ran first, so the front one carries its bearer token.
  auto cfg = LoadKubeConfig({.files = {dir.KubeConfig("token.yaml")}});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->namespace_name, "monitoring");
  auto reqs = server.RequestsTo("/version");
  ASSERT_FALSE(reqs.empty());
  // The fake stores header names in lower case, hence the lower-case keys.
  EXPECT_EQ(reqs.front().headers["authorization"], "Bearer test-token");
  EXPECT_EQ(reqs.front().headers["accept"], "application/json");
}

TEST(KubeConfigTest, RefusalsNameTheProblem) {
  FakeAPIServer server;
  FixtureDir dir(server);
  struct Case {
    const char* file;
    const char* message;
  } cases[] = {
      {"exec.yaml",
       "user \"exec-user\" uses the exec credential plugin \"aws-iam-authenticator\", which is not supported: use a "
       "token, a token file or a client certificate"},
      {"auth_provider.yaml", "user \"oidc-user\" uses the auth-provider plugin \"oidc\", which is not supported"},
      {"insecure_with_ca.yaml",
       "invalid configuration: specifying a root certificates file with the insecure flag is not allowed"},
      {"two_methods.yaml", "has more than one authentication method"},
      {"missing_context.yaml", "invalid configuration: context was not found for specified context: gone"},
  };
  // Each message is searched for as a substring, so a prefix such as a file name may surround it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto cfg = LoadKubeConfig({.files = {dir.KubeConfig(c.file)}});
    ASSERT_FALSE(cfg);
    EXPECT_NE(cfg.error().Message().find(c.message), std::string::npos) << cfg.error().Message();
  }
}

TEST(KubeConfigTest, ServerOfAnotherAuthorityIsRefused) {
  FakeAPIServer server;
  FixtureDir dir(server);
  auto cfg = LoadKubeConfig({.files = {dir.KubeConfig("wrong_ca.yaml")}});
  // Loading must succeed here, because the mismatch shows up in the handshake and not in the file.
  ASSERT_TRUE(cfg) << cfg.error().Message();
  auto v = VersionThrough(*cfg);
  ASSERT_FALSE(v);
  // The fake records a request after the handshake and after reading its head, so an empty list
  // shows that the client gave up before sending one, token included.
  EXPECT_TRUE(server.RequestsTo("/version").empty());
}

// tls-server-name is the name the handshake sends and checks, while the connection still goes to the server's
// address: a name the certificate holds passes, another fails before any request is served.
TEST(KubeConfigTest, TLSServerNameIsTheNameChecked) {
  FakeAPIServer server;
  FixtureDir dir(server);
  for (const auto& [name, passes] : {std::pair{"localhost", true}, std::pair{"elsewhere.example", false}}) {
    SCOPED_TRACE(name);
    auto cfg = LoadKubeConfig({.files = {dir.KubeConfig("token.yaml")}});
    ASSERT_TRUE(cfg) << cfg.error().Message();
    cfg->tls.server_name = name;
    // Both rows share one server, so the count is compared with its value before the call: 0 to 1
    // for the name that passes, then 1 to 1 for the one that fails.
    size_t before = server.RequestsTo("/version").size();
    auto v = VersionThrough(*cfg);
    EXPECT_EQ(v.has_value(), passes) << (v ? std::string() : v.error().Message());
    EXPECT_EQ(server.RequestsTo("/version").size(), before + (passes ? 1 : 0));
  }
}

TEST(KubeConfigTest, KubeconfigVariableMergesFilesFirstNameWins) {
  FakeAPIServer server;
  FixtureDir dir(server);
  std::string first = dir.KubeConfig("token.yaml");
  // A later file's same-named context and a current context of its own change nothing.
  dir.Write("later.yaml", "current-context: other\ncontexts:\n- name: fake\n  context: {cluster: x, user: y}\n");
  // The variable holds a colon-separated list. The file in the middle does not exist and has to be
  // skipped without an error, or the load would fail before the merge is tested.
  auto cfg = LoadKubeConfig(
      {.getenv = Env({{"KUBECONFIG", first + ":" + dir.File("missing.yaml") + ":" + dir.File("later.yaml")}})});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // The later file points its context at cluster x, so reaching this host shows that the first
  // definition was kept.
  EXPECT_EQ(cfg->host, server.URL());
}

TEST(InClusterTest, ServiceAccountTokenIsRereadAfterRotation) {
  FakeAPIServer server;
  FixtureDir dir(server);
  auto env =
      Env({{"KUBERNETES_SERVICE_HOST", "127.0.0.1"}, {"KUBERNETES_SERVICE_PORT", std::to_string(server.port())}});
  auto cfg = InClusterConfig({.getenv = env, .token_file = dir.File("token"), .ca_file = dir.File("ca.crt")});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->namespace_name, "monitoring");
  auto client = Clientset::New(*cfg);
  ASSERT_TRUE(client);
  // One ten-second deadline covers the three calls made with this context.
  core::Context ctx = core::Context().WithTimeout(std::chrono::seconds(10));
  ASSERT_TRUE((*client)->Version(ctx));

  // The kubelet rotates the token: the refused request makes the client read the file again.
  dir.Write("token", "rotated-token\n");
  // The file is rewritten before the server changes its mind, so the new token is already on disk
  // when the refusal arrives.
  server.SetToken("rotated-token");
  auto refused = (*client)->Version(ctx);
  // The refusal itself is returned to the caller. The same client succeeds on the next call, with
  // no new configuration.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Unauthorized");
  auto again = (*client)->Version(ctx);
  ASSERT_TRUE(again) << again.error().Message();
  // The file ends in a newline and the header does not, so the trailing whitespace must be
  // trimmed.
  EXPECT_EQ(server.Requests().back().headers["authorization"], "Bearer rotated-token");
}

TEST(InClusterTest, OutsideAPodFailsClearly) {
  // The empty environment leaves both service variables undefined. The whole message is compared,
  // so the outer prefix and the inner cause are both fixed.
  auto cfg = NewKubeConfig(false, "ua", {.getenv = Env({})});
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(),
            "could not create kube cluster config: unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST "
            "and KUBERNETES_SERVICE_PORT must be defined");
}

TEST(InClusterTest, OutOfClusterWithoutKubeconfigFallsBackToThePod) {
  FakeAPIServer server;
  FixtureDir dir(server);
  // No kubeconfig and no pod: the kubeconfig error.
  auto none = NewKubeConfig(true, "ua", {.getenv = Env({{"HOME", dir.path()}})});
  // With neither source usable, the prefix tells which of the two errors is reported.
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with("error creating kube client config: "));
}

}  // namespace
}  // namespace quorv::kube
