// The receivers against real clients: the OpenTelemetry JavaScript exporters (tests/e2e/node) and the Apache Thrift
// library, each sending one span as its users' applications would. Skipped where a client is not installed.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "traces/receivers/attributes.h"
#include "traces/receivers/inbound.h"
#include "traces/receivers/jaeger_receiver.h"
#include "traces/receivers/otlp_receiver.h"
#include "traces/receivers/testing/recording_consumer.h"
#include "traces/receivers/zipkin_receiver.h"

namespace quorv::traces::receivers {
namespace {

namespace otlp = wire::otlp;

// Built from a compile-time source path, so the tests find the scripts from whatever directory
// they are run in.
const std::string kNodeDir = std::string(QUORV_SOURCE_DIR) + "/tests/e2e/node";

// Looks for the npm package first and starts node only if it is there; both must be present for
// the Node tests to run.
bool ClientsInstalled() {
  return std::filesystem::exists(kNodeDir + "/node_modules/@opentelemetry/sdk-trace-base") &&
         std::system("node --version >/dev/null 2>&1") == 0;
}

// Runs a client; returns its output when it succeeded.
std::optional<std::string> RunCommand(const std::string& cmd) {
  // The deleter closes the pipe if the function is left early, for example by an exception while
  // the output grows.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
  // release() gives up ownership, so that pclose runs exactly once and its result can be read.
  // pclose waits for the process to end and returns its exit status, with zero meaning success.
  const int rc = pclose(pipe.release());
  if (rc != 0) {
    // ADD_FAILURE marks the test as failed and shows the client's output but does not stop it;
    // callers stop by asserting that the optional has a value.
    ADD_FAILURE() << cmd << " failed: " << out;
    return std::nullopt;
  }
  return out;
}

// Standard error is merged into the output so that a failing client's messages appear in the test
// failure. The returned text may therefore hold more than the JSON line with the ids.
std::optional<std::string> RunClient(const std::string& kind, const std::string& address, bool gzip) {
  return RunCommand("node " + kNodeDir + "/trace_clients.js " + kind + " " + address + (gzip ? " gzip" : "") + " 2>&1");
}

// Returns the first span with that name, or nullptr, and sets *resource only on a match. Both
// pointers refer into td, so the request must outlive them.
const otlp::Span* FindSpan(const otlp::ExportTraceServiceRequest& td, const std::string& name,
                           const otlp::ResourceSpans** resource) {
  for (const auto& rs : td.resource_spans) {
    for (const auto& ss : rs.scope_spans) {
      for (const auto& s : ss.spans) {
        if (s.name == name) {
          *resource = &rs;
          return &s;
        }
      }
    }
  }
  return nullptr;
}

// What every client sent: the span's ids as it printed them, its name, and the service of its resource.
void CheckReceived(testing::RecordingConsumer& consumer, const std::string& kind, const std::string& client_out,
                   const std::string& service = "node-svc") {
  ASSERT_TRUE(consumer.WaitFor(1));
  // A named local copy is needed, because span and rs point into it until the end of the function.
  auto got = consumer.requests();
  const otlp::ResourceSpans* rs = nullptr;
  // The span name is derived from the kind: "otlp-grpc" must arrive as "op-otlp-grpc".
  const otlp::Span* span = FindSpan(got.at(0), "op-" + kind, &rs);
  ASSERT_NE(span, nullptr);
  // Skips whatever was printed before the first brace. Parsing then runs to the end of the output,
  // so a client must print nothing but whitespace after its JSON object.
  const auto ids = nlohmann::json::parse(client_out.substr(client_out.find('{')));
  EXPECT_EQ(HexID(span->trace_id), ids["traceId"].get<std::string>());
  EXPECT_EQ(HexID(span->span_id), ids["spanId"].get<std::string>());
  const auto* svc = FindAttr(rs->resource.attributes, "service.name");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->string_value, service);
  EXPECT_EQ(span->kind, otlp::SpanKind::kClient);
  EXPECT_EQ(span->status.code, otlp::StatusCode::kError);
  // Subtracting one makes the strict comparison accept a span whose start and end are equal, as a
  // very short one may be at the clock's resolution.
  EXPECT_GT(span->end_time_unix_nano, span->start_time_unix_nano - 1);
  const auto* method = FindAttr(span->attributes, "http.method");
  ASSERT_NE(method, nullptr);
  EXPECT_EQ(method->string_value, "GET");
}

class RealClientsTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so the tests need no check of their
  // own.
  void SetUp() override {
    if (!ClientsInstalled()) GTEST_SKIP() << "node or the npm clients under tests/e2e/node are not installed";
  }
};

TEST_F(RealClientsTest, OTLPExporters) {
  struct Case {
    std::string kind;
    bool gzip;
  };
  // Every case starts its own receiver and consumer, so the request at index 0 is the one sent by
  // that case's client and nothing is left over from the previous one.
  for (const Case& c : {Case{"otlp-http-json", false}, Case{"otlp-http-json", true}, Case{"otlp-http-proto", true},
                        Case{"otlp-grpc", false}, Case{"otlp-grpc", true}}) {
    SCOPED_TRACE(c.kind + (c.gzip ? " gzip" : ""));
    config::OTelReceiverConfiguration cfg;
    cfg.enabled = true;
    cfg.listen_address = "127.0.0.1:0";
    cfg.http_enabled = true;
    cfg.http_listen_address = "127.0.0.1:0";
    auto setup = inbound::NewOtelReceiverConfig(cfg);
    ASSERT_TRUE(setup.has_value());
    auto consumer = std::make_shared<testing::RecordingConsumer>();
    auto r = setup->factory->CreateTracesReceiver({}, *setup->config, consumer);
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE((*r)->Start(nullptr));
    auto* o = dynamic_cast<OTLPReceiver*>(r->get());
    // Both protocols listen in every case and the kind picks the port: "otlp-grpc" gets the gRPC
    // address, the two HTTP kinds the other.
    const std::string address = c.kind == "otlp-grpc" ? o->GRPCAddress() : o->HTTPAddress();
    auto out = RunClient(c.kind, address, c.gzip);
    ASSERT_TRUE(out.has_value());
    CheckReceived(*consumer, c.kind, *out);
    auto got = consumer->requests();
    const otlp::ResourceSpans* rs = nullptr;
    const otlp::Span* span = FindSpan(got.at(0), "op-" + c.kind, &rs);
    EXPECT_EQ(span->status.message, "boom");
    ASSERT_EQ(span->events.size(), 1u);
    EXPECT_EQ(span->events[0].name, "ev");
    const auto* count = FindAttr(span->attributes, "count");
    ASSERT_NE(count, nullptr);
    // Compares the whole value including its type, so a 7 that arrived as a string or a double
    // would fail.
    EXPECT_EQ(*count, otlp::AnyValue::Int(7));
    EXPECT_EQ(rs->scope_spans.at(0).scope.name, "node-lib");
    EXPECT_FALSE((*r)->Shutdown());
  }
}

TEST_F(RealClientsTest, ZipkinExporter) {
  auto setup = inbound::NewZipkinReceiverConfig("127.0.0.1:0");
  ASSERT_TRUE(setup.has_value());
  auto consumer = std::make_shared<testing::RecordingConsumer>();
  auto r = setup->factory->CreateTracesReceiver({}, *setup->config, consumer);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE((*r)->Start(nullptr));
  // The port was given as 0, so the address to hand to the client is known only after Start.
  auto out = RunClient("zipkin", dynamic_cast<ZipkinReceiver*>(r->get())->Address(), false);
  ASSERT_TRUE(out.has_value());
  CheckReceived(*consumer, "zipkin", *out);
}

// The JavaScript Jaeger exporters speak the binary protocol of port 6832; the compact protocol of 6831 comes from
// the Apache Thrift library's own compact writer.
TEST(JaegerCompactClientTest, ThriftLibraryDatagrams) {
  // Checks the same interpreter by full path that runs the client below; another python3 on the
  // PATH could have different modules installed.
  if (std::system("/usr/bin/python3 -c 'import thrift.protocol.TCompactProtocol' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-thrift is not installed";
  }
  // The empty mode adds no argument to the command line, and the trace message labels it "oneway".
  // Both modes must produce the same span.
  for (const std::string mode : {"", "call"}) {
    SCOPED_TRACE(mode.empty() ? "oneway" : mode);
    auto setup = inbound::NewJaegerReceiverConfig("127.0.0.1:0", 0, 0);
    ASSERT_TRUE(setup.has_value());
    auto consumer = std::make_shared<testing::RecordingConsumer>();
    auto r = setup->factory->CreateTracesReceiver({}, *setup->config, consumer);
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE((*r)->Start(nullptr));
    const std::string cmd = "/usr/bin/python3 " + std::string(QUORV_SOURCE_DIR) +
                            "/src/traces/receivers/testing/jaeger_compact_client.py " +
                            dynamic_cast<JaegerReceiver*>(r->get())->Address() + " " + mode + " 2>&1";
    auto out = RunCommand(cmd);
    ASSERT_TRUE(out.has_value());
    // The service name differs from the default used for the Node clients, and the expected span
    // is "op-jaeger".
    CheckReceived(*consumer, "jaeger", *out, "py-svc");
    const auto got = consumer->requests();
    const auto& rs = got.at(0).resource_spans.at(0);
    EXPECT_EQ(FindAttr(rs.resource.attributes, "host.name")->string_value, "py-host");
    EXPECT_EQ(FindAttr(rs.resource.attributes, "opencensus.exporterversion")->string_value, "Jaeger-Python-4.8.0");
    const otlp::Span& span = rs.scope_spans.at(0).spans.at(0);
    // 1,500,000 ns is 1.5 ms, or 1,500 of the microseconds in which Jaeger's Thrift format carries
    // durations. A missing conversion to nanoseconds would show up here as 1,500.
    EXPECT_EQ(span.end_time_unix_nano - span.start_time_unix_nano, 1'500'000u);
    EXPECT_EQ(*FindAttr(span.attributes, "count"), otlp::AnyValue::Int(7));
    EXPECT_EQ(*FindAttr(span.attributes, "ratio"), otlp::AnyValue::Double(0.5));
    // CheckReceived has already required an error status on this span; the error must be expressed
    // there and not also as an attribute.
    EXPECT_EQ(FindAttr(span.attributes, "error"), nullptr);
    ASSERT_EQ(span.events.size(), 1u);
    EXPECT_EQ(span.events[0].name, "ev");
    EXPECT_FALSE((*r)->Shutdown());
  }
}

}  // namespace
}  // namespace quorv::traces::receivers
