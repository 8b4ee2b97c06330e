/*
 * Tests the server at three levels: the identity string by itself, StartedComponents with scripted
 * steps, and a real Server on a loopback port. Harness supplies a logger that writes to memory,
 * and the server tests read the order of events back from its lines; Journal records that order
 * directly for the scripted steps. BaseConfig is the working setup from which the server tests
 * start, changing at most the part they are about.
 */
#include "server/server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "core/log/sink.h"
#include "discovery/prometheus/testing/parse_util.h"

namespace quorv::server {
namespace {

namespace asio = boost::asio;

TEST(InstanceIdentityTest, JoinsTheKnownParts) {
  // The host name counts only when the pod name is empty: the first case leaves node1 out, the
  // second uses it.
  struct Case {
    std::string cluster, ns, pod, host, want;
  } cases[] = {
      {"prod", "monitoring", "collector-abc12", "node1", "prod/monitoring/collector-abc12/U"},
      {"", "", "", "node1", "node1/U"},
      {"prod", "", "", "node1", "prod/node1/U"},
      {"", "ns", "pod", "", "ns/pod/U"},
      {"", "", "", "", "U"},
  };
  for (const auto& c : cases) {
    env::Env e;
    e.kubernetes_cluster_name = c.cluster;
    e.kubernetes_namespace_name = c.ns;
    e.kubernetes_pod_name = c.pod;
    e.hostname = c.host;
    EXPECT_EQ(InstanceIdentity(e, "U"), c.want);
  }
}

struct Harness {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::BuiltLogger built;

  Harness() {
    log::BuildOptions options;
    options.stdout_sink = sink;
    log::Configuration cfg;
    // At debug level the sink also keeps lines that a higher level would drop, so the helpers
    // below can find them.
    cfg.level = "debug";
    built = *log::BuildLoggerAndReturnConfig(cfg, options);
  }

  Result<std::unique_ptr<Server>> NewServer(config::Configuration cfg) {
    // The loader answers an empty string whatever the name, so variables set on the test machine
    // do not reach the server through it.
    RunOptions opts = RunOptions{}
                          .WithConfig(std::make_shared<const config::Configuration>(std::move(cfg)), "")
                          .WithEnvVarLoaderFn([](std::string_view) { return std::string(); });
    return Server::New(built.logger, built.config, opts);
  }

  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& line : sink->Lines()) {
      // A plain text search is enough for the message: 7 is the length of the searched key with
      // its opening quote, and the text runs to the next quote. Lines without a message are
      // skipped.
      auto pos = line.find("\"msg\":\"");
      if (pos == std::string::npos) continue;
      pos += 7;
      out.push_back(line.substr(pos, line.find('"', pos) - pos));
    }
    return out;
  }

  // Parses whole lines as JSON, for tests that need the level, error or component next to the
  // message. A line that is not JSON throws and fails the test; an entry without "msg" is treated
  // as having an empty one.
  std::vector<nlohmann::json> Entries(std::string_view msg) const {
    std::vector<nlohmann::json> out;
    for (const auto& line : sink->Lines()) {
      if (line.empty()) continue;
      auto j = nlohmann::json::parse(line);
      if (j.value("msg", "") == msg) out.push_back(std::move(j));
    }
    return out;
  }

  // The components in the order they stopped.
  std::vector<std::string> Stopped() const {
    std::vector<std::string> out;
    for (const auto& j : Entries("stopped")) out.push_back(j.value("component", ""));
    return out;
  }
};

// Records what started and stopped, in order.
struct Journal {
  std::vector<std::string> events;

  // A step that starts a component named name; its stop fails with stop_error when that is not empty.
  Step Starts(std::string_view name, std::string stop_error = "") {
    // The step runs after this call has returned, so the closures copy the name into a string
    // instead of keeping the view. They also hold the journal's address, so the journal has to
    // outlive the components; the tests declare it first.
    return {name,
            [this, name = std::string(name), stop_error](const config::Configuration&, component::ServerContext&) {
              events.push_back("start " + name);
              return Result<component::ComponentPtr>(component::FromStop(name, [this, name, stop_error]() -> Error {
                events.push_back("stop " + name);
                return stop_error.empty() ? Error() : errors::New(stop_error);
              }));
            }};
  }
  Step Fails(std::string_view name, std::string message) {
    return {name,
            [this, name = std::string(name), message](const config::Configuration&,
                                                      component::ServerContext&) -> Result<component::ComponentPtr> {
              // The attempt is recorded before the failure, so a failing step appears in events
              // with a start and no stop.
              events.push_back("start " + name);
              return Fail(errors::New(message));
            }};
  }
  // A step with nothing to stop.
  Step Runs(std::string_view name) {
    return {name, [this, name = std::string(name)](const config::Configuration&, component::ServerContext&) {
              events.push_back("start " + name);
              // An empty ComponentPtr in a successful result says that there is nothing to stop.
              return Result<component::ComponentPtr>(component::ComponentPtr());
            }};
  }
};

TEST(StartedComponentsTest, StopRunsInReverseAndGoesOnAfterAFailure) {
  Journal j;
  Harness h;
  config::Configuration cfg;
  component::ServerContext ctx;
  StartedComponents components(h.built.logger);
  ASSERT_TRUE(components.Start({j.Starts("a"), j.Runs("b"), j.Starts("c", "c is stuck"), j.Starts("d")}, cfg, ctx));
  components.Stop();
  // b returned no component, so four starts are followed by three stops. c fails to stop, yet a
  // still stops after it, and the failure surfaces only as one warning in the log.
  EXPECT_EQ(j.events,
            (std::vector<std::string>{"start a", "start b", "start c", "start d", "stop d", "stop c", "stop a"}));
  auto warned = h.Entries("error during shutdown");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "warn");
  EXPECT_EQ(warned[0]["error"], "c is stuck");
  EXPECT_EQ(warned[0]["component"], "c");

  components.Stop();  // each component stops once
  EXPECT_EQ(j.events.size(), 7u);
}

TEST(StartedComponentsTest, AFailingStepStopsWhatStartedAndEndsTheStartUp) {
  Journal j;
  Harness h;
  config::Configuration cfg;
  component::ServerContext ctx;
  StartedComponents components(h.built.logger);
  auto started = components.Start(
      {j.Starts("a"), j.Starts("b", "b is stuck"), j.Fails("c", "cannot start c"), j.Starts("d")}, cfg, ctx);
  // The returned error is the one that ended the start-up; b's failure to stop is just logged. c
  // has no stop because it did not start, and d is not reached.
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "cannot start c");
  EXPECT_EQ(j.events, (std::vector<std::string>{"start a", "start b", "start c", "stop b", "stop a"}));
  EXPECT_EQ(h.Entries("error during shutdown").size(), 1u);

  // Start has already stopped b and a, so a further Stop adds nothing to the five events.
  components.Stop();
  EXPECT_EQ(j.events.size(), 5u);
}

// Port 0 lets the system choose a free port, so runs do not collide. New fails without the
// Prometheus section, and the noop backend needs no gateway address.
config::Configuration BaseConfig() {
  config::Configuration cfg;
  cfg.listen_address = "127.0.0.1:0";
  cfg.metrics.prometheus.emplace();
  cfg.metrics.sanitization = instrument::MetricSanitizationType{instrument::MetricSanitizationType::kPrometheus};
  cfg.backend.type = "noop";
  return cfg;
}

// Sends one request over a plain socket and returns the whole response, status line and headers
// included. The address has to be a numeric IP and a port, split at the last colon.
std::string Get(const std::string& address, const std::string& path) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  auto colon = address.rfind(':');
  asio::ip::tcp::endpoint ep(asio::ip::make_address(address.substr(0, colon)),
                             static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  socket.connect(ep);
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string response;
  boost::system::error_code ec;
  // Reads until the server closes the connection, which the request's "Connection: close" asks
  // for. The end of the stream arrives as an error in ec; the overload without ec would throw
  // instead.
  asio::read(socket, asio::dynamic_buffer(response), ec);
  return response;
}

TEST(ServerTest, StartsServesAndStopsInReverseOrder) {
  Harness h;
  auto server = h.NewServer(BaseConfig());
  ASSERT_TRUE(server) << server.error().Message();
  // New has set up routes and threads but has run no step, so readiness is still false.
  EXPECT_FALSE((*server)->Ready());
  ASSERT_TRUE((*server)->Start());
  EXPECT_TRUE((*server)->Ready());
  std::string address = (*server)->ListenerAddress();
  ASSERT_FALSE(address.empty());
  // The two requests cover both routing levels: /ready is answered through the router, /metrics by
  // the multiplexer itself.
  EXPECT_NE(Get(address, "/ready").find("{\"status\":\"ready\",\"errors\":null}"), std::string::npos);
  EXPECT_NE(Get(address, "/metrics").find("process_cpu_seconds_total"), std::string::npos);
  // A slash is added only after a non-empty name, so finding one shows that a name precedes the
  // UUID.
  EXPECT_NE((*server)->InstanceIdentity().find('/'), std::string::npos);
  EXPECT_EQ((*server)->ConfigProvider()->ExtraLabelsForScrapeMetrics().Get("quorvcollector_id"),
            (*server)->InstanceIdentity());
  (*server)->Stop();
  auto msgs = h.Messages();
  auto serving = std::find(msgs.begin(), msgs.end(), "serving collector HTTP");
  auto reporter = std::find(msgs.begin(), msgs.end(), "created build reporter");
  auto stopping = std::find(msgs.begin(), msgs.end(), "stopping collector server");
  ASSERT_NE(stopping, msgs.end());
  // Iterators into the message list compare by log position. A missing message would be the end
  // iterator and fail one of the two comparisons, since stopping is known to be found.
  EXPECT_LT(serving, reporter);
  EXPECT_LT(reporter, stopping);
  // The debug pages stop first, before anything they read; the main listener closes last, so /health and /ready
  // answer to the end.
  EXPECT_EQ(h.Stopped(), (std::vector<std::string>{"debug pages", "regex cache", "metrics backend", "build reporter",
                                                   "instrument options", "collector HTTP server"}));
  (*server)->Stop();  // a second stop does nothing
  EXPECT_EQ(h.Messages().size(), msgs.size());
}

TEST(ServerTest, FailedStepStopsWhatWasStarted) {
  // The components running when the memory limit, backend pool or metrics backend step fails, last
  // started first. The memory limit step itself leaves nothing to stop.
  const std::vector<std::string> early = {"build reporter", "instrument options", "collector HTTP server"};
  struct Case {
    std::string name;
    std::function<void(config::Configuration&)> edit;
    std::string error;
    // The encoder and default labels cases expect two names more than early, because the metrics
    // backend and the regex cache are running by then.
    std::vector<std::string> stopped;
  } cases[] = {
      {"memory percent", [](auto& c) { c.performance.reserved_memory_percent = 100; },
       "reservedMemoryPercent limit should be a value in range [0; 100), got: 100", early},
      {"negative memory percent", [](auto& c) { c.performance.reserved_memory_percent = -1; },
       "reservedMemoryPercent limit should be a value in range [0; 100), got: -1", early},
      {"backend pool", [](auto& c) { c.backend.type = "gateway"; },
       "gateway address is required; set backend.type=noop to run in no-op mode without an address", early},
      {"backend", [](auto& c) { c.backend.type = "kafka"; }, "cannot start metrics backend: unknown backend type",
       early},
      {"encoder",
       [](auto& c) { c.backend.zstd.concurrency = -1; },
       "cannot create encoder for metrics: zstd concurrency must be positive",
       {"regex cache", "metrics backend", "build reporter", "instrument options", "collector HTTP server"}},
      {"default labels",
       [](auto& c) { c.labels.file = "/nonexistent/labels.json"; },
       "failed to set default labels: unable to read default labels file",
       {"regex cache", "metrics backend", "build reporter", "instrument options", "collector HTTP server"}},
  };
  for (const auto& c : cases) {
    // A fresh harness per case starts with an empty sink, so Stopped does not pick up lines from
    // the case before.
    Harness h;
    auto cfg = BaseConfig();
    c.edit(cfg);
    auto server = h.NewServer(cfg);
    // The bad values do not fail New; they come to light in the step that uses them.
    ASSERT_TRUE(server) << c.name;
    auto started = (*server)->Start();
    ASSERT_FALSE(started) << c.name;
    EXPECT_NE(started.error().Message().find(c.error), std::string::npos) << started.error().Message();
    EXPECT_FALSE((*server)->Ready());
    EXPECT_EQ(h.Stopped(), c.stopped) << c.name;
  }
}

TEST(ServerTest, DiscoveryStopsBeforeTheServicesItUses) {
  Harness h;
  auto cfg = BaseConfig();
  cfg.discovery.prometheus.enabled = true;
  auto raw =
      discovery::prometheus::testing::RawEntries("[{job_name: x, static_configs: [{targets: ['127.0.0.1:1']}]}]");
  ASSERT_TRUE(raw) << raw.error().Message();
  cfg.discovery.prometheus.scrape_configs = *raw;
  auto server = h.NewServer(cfg);
  ASSERT_TRUE(server) << server.error().Message();
  auto started = (*server)->Start();
  ASSERT_TRUE(started) << started.error().Message();
  (*server)->Stop();
  // The discoverer stops after the debug pages, which show its targets, and before the regex cache
  // and the metrics backend, which it may use until its last scrape.
  EXPECT_EQ(h.Stopped(),
            (std::vector<std::string>{"debug pages", "prometheus discoverer", "regex cache", "metrics backend",
                                      "build reporter", "instrument options", "collector HTTP server"}));
}

TEST(ServerTest, ListenFailureNamesTheAddress) {
  Harness h;
  auto cfg = BaseConfig();
  // The port is not a number, so the very first step fails, with no component started before it.
  cfg.listen_address = "127.0.0.1:notaport";
  auto server = h.NewServer(cfg);
  ASSERT_TRUE(server);
  auto started = (*server)->Start();
  ASSERT_FALSE(started);
  // rfind with position 0 matches only at the start, so the message has to begin with this text;
  // the colon at its end leaves room for the cause.
  EXPECT_EQ(started.error().Message().rfind("could not start collector HTTP listener: 127.0.0.1:notaport: ", 0), 0u)
      << started.error().Message();
}

TEST(ServerTest, MetricsSectionIsRequired) {
  Harness h;
  auto cfg = BaseConfig();
  cfg.metrics.prometheus.reset();
  auto server = h.NewServer(cfg);
  // Instrumentation is built in New, so the missing reporter shows up there and there is no server
  // to start.
  ASSERT_FALSE(server);
  EXPECT_NE(server.error().Message().find("could not connect to metrics: no reporter configured"), std::string::npos);
}

}  // namespace
}  // namespace quorv::server
