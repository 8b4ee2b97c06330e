/*
 * Runs the Kubernetes client code end to end against servers on this machine, with no cluster. A
 * FakeAPIServer plays the API server and a FixtureDir supplies kubeconfig files that lead to it;
 * the tests build providers on them and check both the results and the requests the server
 * recorded. The pod tunnel tests use a RestConfig made in code instead, and the forwarding one
 * adds a second fake as the pod, with SpdyPeer joining streams to it. The last test has an
 * installed kubectl as the client.
 */
#include "core/kube/tunnels.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/env/testing/recording_core.h"
#include "core/kube/access.h"
#include "core/kube/kubeconfig_export.h"
#include "core/kube/node_meta_provider.h"
#include "core/kube/secrets_reader.h"
#include "core/kube/testing/fake_api_server.h"
#include "core/kube/testing/fixture_dir.h"
#include "core/kube/testing/spdy_peer.h"

namespace quorv::kube {
namespace {

using nlohmann::json;
using testing::FakeAPIServer;
using testing::FixtureDir;

// A caller that passes no core still gets a logger with one, which TunnelClient::NewForClientset
// insists on. Tests that look at the log pass their core and keep it.
log::Logger TestLogger(std::shared_ptr<env::testing::RecordingCore> core = nullptr) {
  return log::Logger(core ? core : std::make_shared<env::testing::RecordingCore>());
}

KubeClientProviderOptions KubeconfigOptions(const std::string& file) {
  KubeClientProviderOptions o;
  o.user_agent = "quorvcollector/test";
  o.kubeconfig.files = {file};
  return o;
}

// A Hostname stands before two InternalIP entries, so code that takes the first address of
// whatever type, or the last InternalIP, gives a wrong internal_ip.
json Node(const std::string& name) {
  return {{"metadata", {{"name", name}, {"labels", {{"zone", "z1"}}}, {"annotations", {{"a", "b"}}}}},
          {"status",
           {{"addresses", json::array({{{"type", "Hostname"}, {"address", name}},
                                       {{"type", "InternalIP"}, {"address", "10.1.2.3"}},
                                       {{"type", "InternalIP"}, {"address", "10.9.9.9"}}})}}}};
}

TEST(KubeClientProviderTest, BuildsOnceAndKeepsItsError) {
  FakeAPIServer server;
  FixtureDir dir(server);
  {
    KubeClientProvider p({.out_of_cluster = true}, KubeconfigOptions(dir.KubeConfig("token.yaml")));
    std::vector<std::thread> threads;
    // Sized before the threads start: each writes only its own element, so no lock is needed, and
    // join comes before the reads. A failed Get shows up as nullptr.
    std::vector<Clientset*> got(4);
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        auto c = p.Get();
        got[i] = c ? c->get() : nullptr;
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_NE(got[0], nullptr);
    for (auto* c : got) EXPECT_EQ(c, got[0]);
    auto cfg = p.GetConfig();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->user_agent, "quorvcollector/test");
    ASSERT_TRUE((*p.Get())->Version(core::Context().WithTimeout(std::chrono::seconds(10))));
    EXPECT_EQ(server.RequestsTo("/version").back().headers["user-agent"], "quorvcollector/test");
  }
  // Out of a pod, in cluster: the chain of texts, the same for every later call.
  KubeClientProviderOptions none;
  // Replaces the environment lookup, so variables set on the machine that runs the test do not
  // reach it.
  none.kubeconfig.getenv = [](std::string_view) { return std::string(); };
  KubeClientProvider p({.out_of_cluster = false}, none);
  auto first = p.Get();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Message().starts_with(
      "failed to create kube config: could not create kube cluster config: unable to load in-cluster"));
  auto second = p.GetConfig();
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error() == first.error());
}

TEST(NodeMetaProviderTest, ReadsTheNodeOnce) {
  FakeAPIServer server;
  FixtureDir dir(server);
  server.Add("/api/v1/nodes", Node("n1"));
  KubeClientProvider clients({.out_of_cluster = true}, KubeconfigOptions(dir.KubeConfig("token.yaml")));
  NodeMetaProvider p(&clients, "n1");
  core::Context ctx = core::Context().WithTimeout(std::chrono::seconds(10));
  auto meta = p.Get(ctx);
  ASSERT_TRUE(meta) << meta.error().Message();
  EXPECT_EQ(meta->name, "n1");
  EXPECT_EQ(meta->internal_ip, "10.1.2.3");  // the first InternalIP, after a Hostname
  EXPECT_EQ(meta->labels.at("zone"), "z1");
  EXPECT_EQ(meta->MetadataKey("name"), (std::pair<std::string_view, bool>{"n1", true}));
  // Repeats the lookup with the same provider. The count of one request to the node's URL below
  // shows that this call was answered from memory.
  ASSERT_TRUE(p.Get(ctx));
  EXPECT_EQ(server.RequestsTo("/api/v1/nodes/n1").size(), 1u);

  EXPECT_EQ(NodeMetaProvider(&clients, "").Get(ctx).error().Message(), "node name is not set");
  EXPECT_EQ(NodeMetaProvider(&clients, "gone").Get(ctx).error().Message(), "nodes \"gone\" not found");
  EXPECT_EQ(ValidateNodeMetadataKey("zone").Message(), "invalid key: key=zone, valid_keys=[name]");
}

TEST(TunnelsTest, TargetSetsChooseTheirProviderAndNodeTunnelsUseTheProxy) {
  FakeAPIServer server;
  FixtureDir dir(server);
  KubeClientProvider clients({.out_of_cluster = true}, KubeconfigOptions(dir.KubeConfig("token.yaml")));
  auto providers = NewTunnelProviders(&clients, "n1", TestLogger());
  ASSERT_TRUE(providers) << providers.error().Message();
  std::shared_ptr<TunnelProvider> node = (*providers)->ForTargetSet("kubelet");
  EXPECT_EQ((*providers)->ForTargetSet("cadvisor"), node);
  EXPECT_EQ((*providers)->ForTargetSet("probes"), node);
  // Set names are compared with case, so "Kubelet" is just another name and gets the pod provider,
  // as "kube-state" does.
  std::shared_ptr<TunnelProvider> pod = (*providers)->ForTargetSet("Kubelet");
  EXPECT_NE(pod, node);
  EXPECT_EQ((*providers)->ForTargetSet("kube-state"), pod);

  auto t = node->OpenTunnelForTarget({.path = "/metrics/cadvisor"});
  // A node tunnel ignores this URL: the result comes from the clientset, the node name and
  // target.path, and "whatever" must not turn up in it.
  auto url = t->PortForward("https://10.0.0.1:10250/whatever");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, server.URL() + "/api/v1/nodes/n1/proxy/metrics/cadvisor");
  t->Close();

  // The proxy URL reaches the kubelet through the API server with the client's own credentials.
  server.SetHandler([](const testing::FakeRequest& r) -> std::optional<testing::FakeResponse> {
    if (r.path == "/api/v1/nodes/n1/proxy/metrics/cadvisor")
      return testing::FakeResponse{200, "text/plain", "up 1\n", {}};
    return std::nullopt;
  });
  auto resp = (*clients.Get())->http()->Get(core::Context().WithTimeout(std::chrono::seconds(10)), *url);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "up 1\n");

  // No instance_name: opening still succeeds, and the missing pod name is reported by PortForward
  // before it contacts anything.
  auto unnamed = pod->OpenTunnelForTarget({.namespace_name = "ns", .port = 8080});
  auto refused = unnamed->PortForward("http://10.0.0.5:8080/metrics");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "pod name is required for port forwarding");

  EXPECT_EQ(TunnelClient::NewForClientset(nullptr, nullptr, TestLogger()).error().Message(), "client is required");
  // Client and logger are both missing here; the logger is checked first, so its message wins.
  EXPECT_EQ(TunnelClient::NewForClientset(nullptr, nullptr, log::Logger()).error().Message(), "logger is required");
}

TEST(TunnelsTest, AvailablePortsAreFreeToBind) {
  auto port = GetAvailablePort();
  ASSERT_TRUE(port) << port.error().Message();
  EXPECT_GT(*port, 0);
  boost::asio::io_context io;
  // This constructor binds and listens, and throws if the port is taken, so it is the real check;
  // is_open only confirms it.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::tcp::v4(), static_cast<unsigned short>(*port)});
  EXPECT_TRUE(a.is_open());
}

TEST(SecretsReaderTest, ReadsDataKeysOnly) {
  FakeAPIServer server;
  FixtureDir dir(server);
  // The value expected below shows that ReadSecret returns data base64-decoded with its trailing
  // newline kept. "user" sits only in stringData, where the reader does not look.
  server.Add("/api/v1/secrets", json{{"metadata", {{"namespace", "ns"}, {"name", "creds"}}},
                                     {"data", {{"password", "czNjcjN0Cg=="}}},
                                     {"stringData", {{"user", "admin"}}}});
  KubeClientProvider clients({.out_of_cluster = true}, KubeconfigOptions(dir.KubeConfig("token.yaml")));
  auto reader = NewSecretsReader(*clients.Get());
  auto v = reader->ReadSecret("ns", {.name = "creds", .key = "password"});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, "s3cr3t\n");
  EXPECT_EQ(reader->ReadSecret("ns", {.name = "creds", .key = "user"}).error().Message(),
            "key \"user\" in secret \"creds\" not found");
  EXPECT_EQ(reader->ReadSecret("ns", {.name = "none", .key = "k"}).error().Message(), "secrets \"none\" not found");
}

TEST(KubernetesAccessTest, OutOfClusterOnANamedNodeBuildsTunnels) {
  FakeAPIServer server;
  FixtureDir dir(server);
  server.Add("/api/v1/nodes", Node("n1"));
  auto core = std::make_shared<env::testing::RecordingCore>();
  // One ctx serves all the calls and points at this env, so a node name set here later is what the
  // next StartKubernetesAccess sees. The recording core is shared as well.
  env::Env env;
  component::ServerContext ctx;
  ctx.env = &env;
  ctx.logger = TestLogger(core);

  // In cluster, or without a node name: no tunnels, and nothing is read yet.
  auto in_cluster = StartKubernetesAccess({.out_of_cluster = false}, ctx, KubeconfigOptions("/nonexistent"));
  ASSERT_TRUE(in_cluster);
  EXPECT_EQ(*in_cluster, nullptr);  // no clean-up action: ctx owns the providers
  EXPECT_NE(ctx.kube_client_provider, nullptr);
  EXPECT_NE(ctx.node_meta_provider, nullptr);
  EXPECT_EQ(ctx.tunnel_providers, nullptr);
  EXPECT_TRUE(server.Requests().empty());

  env.kubernetes_node_name = "n1";
  auto access = StartKubernetesAccess({.out_of_cluster = true}, ctx, KubeconfigOptions(dir.KubeConfig("token.yaml")));
  ASSERT_TRUE(access) << access.error().Message();
  ASSERT_NE(ctx.tunnel_providers, nullptr);
  // The path has no leading slash and gives the same form of URL as "/metrics" would. The target
  // URL may be empty, since node tunnels do not read it.
  auto url = ctx.tunnel_providers->ForTargetSet("kubelet")->OpenTunnelForTarget({.path = "metrics"})->PortForward("");
  EXPECT_EQ(*url, server.URL() + "/api/v1/nodes/n1/proxy/metrics");

  // A node that cannot be read: logged, and the tunnels go on without a node name.
  env.kubernetes_node_name = "missing";
  auto unnamed = StartKubernetesAccess({.out_of_cluster = true}, ctx, KubeconfigOptions(dir.KubeConfig("token.yaml")));
  ASSERT_TRUE(unnamed);
  // The core has served all the calls so far, so finding exactly one entry also shows that the two
  // before did not log it.
  auto logged = core->Find("cannot get local node name");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields["error"], "nodes \"missing\" not found");

  // A kubeconfig that cannot be used ends the step.
  auto failed = StartKubernetesAccess({.out_of_cluster = true}, ctx, KubeconfigOptions(dir.KubeConfig("exec.yaml")));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(
      failed.error().Message().starts_with("failed to create kube config: error creating kube client config: "));
}

TEST(KubeConfigExportTest, WritesWhatKubectlPrintsOrItsComplaint) {
  FakeAPIServer server;
  FixtureDir dir(server);
  // Shell scripts take kubectl's place: the first prints its arguments, so the exported file shows
  // which command was run; the second writes to stderr and exits with 1.
  dir.Write("kubectl", "#!/bin/sh\necho \"args: $*\"\n");
  dir.Write("failing", "#!/bin/sh\necho 'error: no config' >&2\nexit 1\n");
  std::filesystem::permissions(dir.File("kubectl"), std::filesystem::perms::owner_all);
  std::filesystem::permissions(dir.File("failing"), std::filesystem::perms::owner_all);

  auto a = ExportKubeConfigFile(dir.File("kubectl"));
  auto b = ExportKubeConfigFile(dir.File("kubectl"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path, b->path);
  EXPECT_TRUE(std::filesystem::path(a->path).filename().string().starts_with("kube_config.yaml"));
  std::ifstream in(a->path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "args: config view --raw --flatten\n");
  a->cleanup();
  b->cleanup();
  EXPECT_FALSE(std::filesystem::exists(a->path));

  auto failed = ExportKubeConfigFile(dir.File("failing"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "error: no config\n: exit status 1");
  auto missing = ExportKubeConfigFile(dir.File("nope"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("exec: "), std::string::npos);
}

}  // namespace
}  // namespace quorv::kube

namespace quorv::kube {
namespace {

TEST(PodTunnelTest, ForwardsAPodPortOverSpdy) {
  // The pod: an HTTP server on loopback. The API server: answers the upgrade and joins streams to the pod.
  FakeAPIServer pod({.tls = false, .token = ""});
  // Echoes the request target, so each body tells which path and query reached the pod through
  // which tunnel.
  pod.SetHandler([](const testing::FakeRequest& r) -> std::optional<testing::FakeResponse> {
    return testing::FakeResponse{200, "text/plain", "up{path=\"" + r.target + "\"} 1\n", {}};
  });
  FakeAPIServer api({.tls = false});
  testing::SpdyPeer peer;
  api.SetUpgradeHandler([&](const testing::FakeRequest& r, testing::RawConn& c) { peer.Serve(r, c); });

  RestConfig cfg;
  cfg.host = api.URL();
  cfg.token = TokenSource::Static(config::Secret("test-token"));
  auto clientset = Clientset::New(cfg);
  ASSERT_TRUE(clientset);
  auto provider = NewPodTunnelProvider(&cfg, *clientset, TestLogger());
  ASSERT_TRUE(provider);
  auto http = HTTPClient::New({});
  ASSERT_TRUE(http);

  // Two tunnels at once get two ports, and each carries its own fetch.
  auto a = (*provider)->OpenTunnelForTarget({.namespace_name = "ns", .instance_name = "web", .port = pod.port()});
  auto b = (*provider)->OpenTunnelForTarget({.namespace_name = "ns", .instance_name = "web", .port = pod.port()});
  auto url_a = a->PortForward("http://10.0.0.5:8080/metrics?x=1");
  auto url_b = b->PortForward("http://10.0.0.5:8080/other");
  ASSERT_TRUE(url_a) << url_a.error().Message();
  ASSERT_TRUE(url_b) << url_b.error().Message();
  EXPECT_TRUE(url_a->starts_with("http://localhost:")) << *url_a;
  EXPECT_TRUE(url_a->ends_with("/metrics?x=1")) << *url_a;
  EXPECT_NE(*url_a, url_b->substr(0, url_a->size()));
  core::Context ctx = core::Context().WithTimeout(std::chrono::seconds(10));
  auto got_a = (*http)->Get(ctx, *url_a);
  auto got_b = (*http)->Get(ctx, *url_b);
  ASSERT_TRUE(got_a) << got_a.error().Message();
  ASSERT_TRUE(got_b) << got_b.error().Message();
  EXPECT_EQ(got_a->body, "up{path=\"/metrics?x=1\"} 1\n");
  EXPECT_EQ(got_b->body, "up{path=\"/other\"} 1\n");
  a->Close();
  b->Close();

  auto upgrades = api.RequestsTo("/api/v1/namespaces/ns/pods/web/portforward");
  // One upgrade for each PortForward; the fetches travel as streams on those connections and add
  // no request here.
  ASSERT_EQ(upgrades.size(), 2u);
  EXPECT_EQ(upgrades[0].method, "POST");
  EXPECT_EQ(upgrades[0].headers["x-stream-protocol-version"], "portforward.k8s.io");
  EXPECT_EQ(upgrades[0].headers["authorization"], "Bearer test-token");
  auto streams = peer.Streams();
  // A forwarded connection opens an error stream, then a data stream, tied together by one
  // requestid. The count is a lower bound, as both fetches add streams to the same peer.
  ASSERT_GE(streams.size(), 2u);
  EXPECT_EQ(streams[0]["streamtype"], "error");
  EXPECT_EQ(streams[1]["streamtype"], "data");
  EXPECT_EQ(streams[1]["port"], std::to_string(pod.port()));
  EXPECT_EQ(streams[0]["requestid"], streams[1]["requestid"]);
}

TEST(PodTunnelTest, RefusedUpgradeFailsThePortForward) {
  FakeAPIServer api({.tls = false});
  api.SetHandler([](const testing::FakeRequest& r) -> std::optional<testing::FakeResponse> {
    return testing::StatusResponse(403, "Forbidden", "pods \"web\" is forbidden: cannot create pods/portforward");
  });
  RestConfig cfg;
  cfg.host = api.URL();
  cfg.token = TokenSource::Static(config::Secret("test-token"));
  auto provider = NewPodTunnelProvider(&cfg, *Clientset::New(cfg), TestLogger());
  ASSERT_TRUE(provider);
  auto t = (*provider)->OpenTunnelForTarget({.namespace_name = "ns", .instance_name = "web", .port = 8080});
  auto url = t->PortForward("http://10.0.0.5:8080/metrics");
  ASSERT_FALSE(url);
  const std::string m = url.error().Message();
  EXPECT_TRUE(m.starts_with("error starting port forwarding tunnel [")) << m;
  // The search starts at ":8080]", the remote port, because the local port before it is chosen at
  // run time.
  EXPECT_NE(m.find(":8080]: unable to upgrade connection (status 403): pods \"web\" is forbidden"), std::string::npos)
      << m;
  // Valid after a failed PortForward: no forwarder was stored, so Close finds nothing to end.
  t->Close();
}

}  // namespace
}  // namespace quorv::kube

namespace quorv::kube {
namespace {

// Runs a command and returns its standard output; the exit status goes to status.
std::string RunCommand(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  // Output is read to its end before pclose, which closes the pipe and waits for the command. What
  // pclose returns is a wait status, where 0 means that the command exited with code 0.
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

// kubectl, a real client, reads the fixtures and trusts the fake; the file it exports reaches the fake again.
TEST(KubectlPeerTest, ReadsTheFakeAndExportsAUsableKubeconfig) {
  if (std::system("command -v kubectl >/dev/null 2>&1") != 0) GTEST_SKIP() << "kubectl is not installed";
  FakeAPIServer server;
  FixtureDir dir(server);
  // Two pods on different nodes: the field selector below must keep "mine" on n1 and drop "other"
  // on n2.
  server.Add("/api/v1/pods",
             json{{"metadata", {{"namespace", "ns"}, {"name", "mine"}}}, {"spec", {{"nodeName", "n1"}}}});
  server.Add("/api/v1/pods",
             json{{"metadata", {{"namespace", "ns"}, {"name", "other"}}}, {"spec", {{"nodeName", "n2"}}}});
  const std::string kubeconfig = dir.KubeConfig("client_cert.yaml");
  int status = -1;
  // The last argument, false, makes parse return a discarded value instead of throwing, so output
  // from a failed kubectl does not end the test before its status is checked.
  auto version = json::parse(
      RunCommand("KUBECONFIG=" + kubeconfig + " kubectl get --raw /version 2>/dev/null", &status), nullptr, false);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(version.value("gitVersion", ""), "v1.30.2");
  // %3D is an encoded equals sign inside the selector's value; the single quotes keep the shell
  // away from the question mark.
  auto pods =
      json::parse(RunCommand("KUBECONFIG=" + kubeconfig +
                                 " kubectl get --raw '/api/v1/pods?fieldSelector=spec.nodeName%3Dn1' 2>/dev/null",
                             &status),
                  nullptr, false);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(pods["items"].size(), 1u);
  EXPECT_EQ(pods["items"][0]["metadata"]["name"], "mine");

  // ExportKubeConfigFile gets no config path, so kubectl learns it from the environment it
  // inherits. The variable is process-wide and is removed straight after the call.
  setenv("KUBECONFIG", kubeconfig.c_str(), 1);
  auto exported = ExportKubeConfigFile();
  unsetenv("KUBECONFIG");
  ASSERT_TRUE(exported) << exported.error().Message();
  // Only the exported file is loaded, so it must by itself carry what the client needs to connect;
  // cleanup waits until after the last use.
  auto cfg = LoadKubeConfig({.files = {exported->path}});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  auto client = Clientset::New(*cfg);
  ASSERT_TRUE(client);
  auto v = (*client)->Version(core::Context().WithTimeout(std::chrono::seconds(10)));
  EXPECT_TRUE(v) << v.error().Message();
  exported->cleanup();
}

}  // namespace
}  // namespace quorv::kube
