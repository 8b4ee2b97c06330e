/*
 * Exercises a handler from its configuration to the payloads it pushes. The fixture supplies the
 * options, with a fake metrics client that keeps the payloads and a scope whose counters show when
 * input has arrived. The tests listen on loopback with a free port, feed lines through a socket or
 * straight into the processor, then stop the handler and look at the payloads and the debug JSON.
 * One table-driven test covers sections from which no handler can be built.
 */
#include "lines/handler.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "base/testutil/eventually.h"
#include "core/instrument/testing/capturing_logger.h"
#include "delivery/testing/fakes.h"
#include "lines/testing/fake_kubelet.h"

namespace quorv::lines {
namespace {

using nlohmann::json;

// The options hold raw pointers to env and to the section, so the fixture and the section are
// declared before the handler and destroyed after it.
struct HandlerFixture {
  GraphiteHandlerOptions Options(const config::GraphiteConfig* section, ParserConfig pc) {
    GraphiteHandlerOptions o;
    o.env = &env;
    o.metrics_client = client;
    o.graphite_config = section;
    o.parser_config = std::move(pc);
    o.source_type = metric::MXStatsdSource;
    o.logger = log::Logger(log_core);
    o.scope = scope;
    // The tests search the payload bytes for plain label text, which needs an encoder that leaves
    // that text readable.
    o.encoder = delivery::metricencoding::NewNoopEncoder();
    return o;
  }

  env::Env env;
  std::shared_ptr<delivery::testing::FakeMetrics> client = std::make_shared<delivery::testing::FakeMetrics>();
  std::shared_ptr<instrument::testing::CapturingCore> log_core = std::make_shared<instrument::testing::CapturingCore>();
  instrument::scope::Scope scope = instrument::scope::NewRootScope({}, {}).first;
};

// Lines sent to the handler's server reach its processor, and Stop pushes them: the server is closed before the
// processor's last push.
TEST(GraphiteHandlerTest, ServesStopsAndDescribesItself) {
  HandlerFixture f;
  config::GraphiteConfiguration statsd;
  // Port 0 lets the system pick a free port, so parallel runs do not collide. Addr() then reports
  // the port really bound, while the scope's tag keeps the configured text.
  statsd.listen_address = "127.0.0.1:0";
  statsd.listen_protocol.value = config::ListenProtocol::kTCP;
  // An hour keeps the periodic push out of the test, so the payload found after Stop comes from
  // Stop's own final push.
  statsd.push_interval = std::chrono::hours(1);
  auto h = NewGraphiteHandler(f.Options(&statsd, StatsDParserConfig(false)));
  ASSERT_TRUE(h) << h.error().Message();
  const network::NetAddr addr = (*h)->Addr();
  EXPECT_EQ(addr.network, "tcp");
  ASSERT_NE(addr.port, 0);
  // An Error converts to true when it holds a failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE((*h)->Start());

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({addr.ip, addr.port});
  boost::asio::write(s, boost::asio::buffer(std::string_view("handler.test:1|g\n")));
  s.close();
  // Writing to the socket does not mean that the server has read the line. Waiting for the success
  // counter makes sure the batch was handed on before Stop closes the server.
  ASSERT_TRUE(testutil::Eventually([&] {
    return f.scope.SubScope("graphite_tcp")
               .Tagged({{"listen_address", "127.0.0.1:0"}})
               .Counter("batches_sent_success")
               .Value() == 1;
  }));
  (*h)->Stop();
  ASSERT_EQ(f.client->SentPayloads().size(), 1u);
  EXPECT_NE(f.client->SentPayloads()[0].data.find("handler"), std::string::npos);
  (*h)->Stop();

  const json info = json::parse((*h)->GetDebugInfo().ToJSON());
  // Comparing the whole object also proves that augmentationMetadata is left out when there is
  // nothing to list, and that the address is still known after Stop.
  EXPECT_EQ(info, json({{"listenAddress", addr.String()}, {"listenProtocol", "tcp"}, {"parserType", "statsd"}}));
}

TEST(GraphiteHandlerTest, CreationFailures) {
  HandlerFixture f;
  // Section and parser are factories, so each case gets fresh objects. An empty message checks
  // just that creation fails, without fixing the text.
  struct Case {
    std::string name;
    std::function<std::unique_ptr<config::GraphiteConfig>()> section;
    std::function<ParserConfig()> parser;
    std::string message;
    bool no_env = false;
  };
  auto statsd = [](std::function<void(config::GraphiteConfiguration&)> edit) {
    return [edit] {
      auto c = std::make_unique<config::GraphiteConfiguration>();
      c->listen_address = "127.0.0.1:0";
      edit(*c);
      return std::unique_ptr<config::GraphiteConfig>(std::move(c));
    };
  };
  auto dog = [](std::function<void(config::DogStatsDConfiguration&)> edit) {
    return [edit] {
      auto c = std::make_unique<config::DogStatsDConfiguration>();
      c->listen_address = "127.0.0.1:0";
      edit(*c);
      return std::unique_ptr<config::GraphiteConfig>(std::move(c));
    };
  };
  auto statsd_parser = [] { return StatsDParserConfig(false); };
  // 65535 is one below the smallest accepted buffer, and protocol value 7 lies outside the named
  // ones and prints as "unknown". The last three cases enable augmentation and each lacks a
  // different requirement: the environment, the node metadata provider or the node's address.
  const std::vector<Case> cases = {
      {"small udp buffer", statsd([](auto& c) { c.udp.processor_buffer_size = 65535; }), statsd_parser,
       "buffer size must be >= 65536"},
      {"unknown protocol", statsd([](auto& c) { c.listen_protocol.value = config::ListenProtocol::Value(7); }),
       statsd_parser, "unknown protocol: unknown"},
      {"bad prefix", statsd([](auto& c) { c.prefix = "1app"; }), statsd_parser, ""},
      {"augmentation without env", dog([](auto& c) { c.kubernetes_metadata_augmentation.enabled = true; }),
       DogStatsDParserConfig, "env is required when pod metadata attributes are enabled", true},
      {"node labels without provider", dog([](auto& c) {
         c.kubernetes_metadata_augmentation.enabled = true;
         c.kubernetes_metadata_augmentation.kubelet = config::GraphiteKubernetesPodMetaAttributesConfiguration{};
         // With the node address given, endpoint resolution succeeds and the missing provider is
         // what fails.
         c.kubernetes_metadata_augmentation.kubelet->kubelet_node_ip = "127.0.0.1";
         c.kubernetes_metadata_augmentation.labels_to_augment.node = {{"zone", "zone"}};
       }),
       DogStatsDParserConfig, "node meta provider is required when node metadata attributes are enabled"},
      {"no node address", dog([](auto& c) { c.kubernetes_metadata_augmentation.enabled = true; }),
       DogStatsDParserConfig,
       "failed to resolve node pods endpoint: kubernetes node IP not set by env var KUBERNETES_NODE_IP"},
  };
  for (const auto& c : cases) {
    auto section = c.section();
    GraphiteHandlerOptions o = f.Options(section.get(), c.parser());
    // A ready client keeps the construction of a kubelet client out of the failures under test.
    o.pods_endpoint_client = *kube::HTTPClient::New({});
    if (c.no_env) o.env = nullptr;
    auto h = NewGraphiteHandler(std::move(o));
    ASSERT_FALSE(h) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(h.error().Message(), c.message) << c.name;
    }
  }
}

// DogStatsD with pod labels: the resolver runs over the no-op provider when inode resolution is off, and the debug
// information lists the pod cache's entries, by container identifier or by address.
TEST(GraphiteHandlerTest, DogStatsDAugmentationAndItsDebugInfo) {
  testing::FakeKubelet kubelet(json::array({testing::WebPod({{"tier", "front"}})}));
  HandlerFixture f;
  config::DogStatsDConfiguration dog;
  dog.listen_address = "127.0.0.1:0";
  dog.push_interval = std::chrono::hours(1);
  auto& aug = dog.kubernetes_metadata_augmentation;
  aug.enabled = true;
  aug.disable_cgroup_inode_resolution = true;
  aug.kubelet = config::GraphiteKubernetesPodMetaAttributesConfiguration{};
  // An explicit endpoint replaces the one derived from the node's address, so KUBERNETES_NODE_IP
  // is not needed here.
  aug.kubelet->kubelet_node_pods_endpoint = kubelet.PodsURL();
  aug.labels_to_augment.pod = {{"tier", "tier"}};
  GraphiteHandlerOptions o = f.Options(&dog, DogStatsDParserConfig());
  o.source_type = metric::MXDogStatsdSource;
  o.pods_endpoint_client = kubelet.Client();
  bool constructor_called = false;
  o.container_id_resolver_fn = [&]() -> Result<std::unique_ptr<cgroups::ContainerIDProvider>> {
    constructor_called = true;
    return cgroups::NewNoopProvider();
  };
  auto h = NewGraphiteHandler(std::move(o));
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_FALSE(constructor_called) << "inode resolution is off";
  ASSERT_FALSE((*h)->Start());
  const std::string line = "a:1|c|c:ci-abc\n";
  // Handing the payload straight to the processor lets the test choose the sender's address; over
  // a loopback socket it would be 127.0.0.1.
  metric::Payload p{line, {boost::asio::ip::make_address("10.1.2.3")}};
  (*h)->processor().SendBatch(std::span<const metric::Payload>(&p, 1));

  const json info = json::parse((*h)->GetDebugInfo().ToJSON());
  EXPECT_EQ(info["listenProtocol"], "udp");
  EXPECT_EQ(info["parserType"], "dogstatsd");
  // One line yields two entries, one for the container named in its c: field and one for the
  // sender's address. Both resolve to the same pod.
  ASSERT_EQ(info["augmentationMetadata"].size(), 2u) << info.dump();
  // The loop accepts the entries in either order and records whether the one keyed by address was
  // seen.
  bool by_ip = false;
  for (const auto& e : info["augmentationMetadata"]) {
    EXPECT_TRUE(e.contains("lastUpdatedAt"));
    EXPECT_EQ(e["resolved"]["Name"], "web-1");
    EXPECT_EQ(e["resolved"]["Labels"], json({{"tier", "front"}}));
    EXPECT_TRUE(e["resolved"]["Annotations"].is_null());
    if (e.contains("ipAddr")) {
      by_ip = true;
      EXPECT_EQ(e["ipAddr"], "10.1.2.3");
      EXPECT_FALSE(e.contains("containerID"));
    }
  }
  EXPECT_TRUE(by_ip);
  (*h)->Stop();
  ASSERT_EQ(f.client->SentPayloads().size(), 1u);
  // "front" does not occur in the line sent, so finding it shows that the pod's label reached the
  // pushed data.
  EXPECT_NE(f.client->SentPayloads()[0].data.find("front"), std::string::npos);
}

}  // namespace
}  // namespace quorv::lines
