/*
 * Checks the three configuration builders without starting a receiver: each test builds a setup,
 * casts its configuration to the concrete type and compares the fields. The OTLP and Jaeger tests
 * run through tables of cases, while the Zipkin one checks a single setup and its printed form.
 */
#include "traces/receivers/inbound.h"

#include <gtest/gtest.h>

namespace quorv::traces::receivers::inbound {
namespace {

TEST(InboundTest, OtelProtocolsAndAddresses) {
  struct Case {
    const char* name;
    config::OTelReceiverConfiguration otel;
    // An empty optional means the protocol must be absent from the configuration, not merely have
    // an empty address.
    std::optional<std::string> grpc, http;
    uint32_t streams;
  };
  // Takes the gRPC switch, address and stream limit, then the HTTP switch and address. An empty
  // address asks for the default one.
  auto otel = [](bool g, std::string ga, uint32_t streams, bool h, std::string ha) {
    config::OTelReceiverConfiguration c;
    c.enabled = g;
    c.listen_address = std::move(ga);
    c.max_streams = streams;
    c.http_enabled = h;
    c.http_listen_address = std::move(ha);
    return c;
  };
  const std::vector<Case> cases = {
      {"HTTP only, default address", otel(false, "", 0, true, ""), std::nullopt, "0.0.0.0:4318", 0},
      {"gRPC only, default address", otel(true, "", 0, false, ""), "0.0.0.0:4317", std::nullopt, 0},
      {"both, given addresses and streams", otel(true, "127.0.0.1:1", 7, true, ":2"), "127.0.0.1:1", ":2", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto setup = NewOtelReceiverConfig(c.otel);
    ASSERT_TRUE(setup.has_value());
    EXPECT_EQ(setup->pipeline_id.signal, "traces");
    EXPECT_EQ(setup->pipeline_id.name, "otlp");
    EXPECT_EQ(setup->factory->Type(), "otlp");
    // A cast to a reference throws on a mismatch, so a configuration of another type fails the
    // test here.
    const auto& cfg = dynamic_cast<const OTLPReceiverConfig&>(*setup->config);
    // ASSERT rather than EXPECT: the block below dereferences cfg.grpc whenever the case expects
    // gRPC.
    ASSERT_EQ(cfg.grpc.has_value(), c.grpc.has_value());
    if (c.grpc) {
      EXPECT_EQ(cfg.grpc->net_addr.endpoint, *c.grpc);
      EXPECT_EQ(cfg.grpc->net_addr.transport, "tcp");
      EXPECT_EQ(cfg.grpc->read_buffer_size, 512 * 1024);
      // In the cases with streams 0 the builder leaves the limit alone, so this also checks that
      // its default is 0.
      EXPECT_EQ(cfg.grpc->max_concurrent_streams, c.streams);
      EXPECT_EQ(cfg.grpc->max_recv_msg_size_mib, 0u);  // gRPC's 4 MiB
    }
    ASSERT_EQ(cfg.http.has_value(), c.http.has_value());
    if (c.http) {
      EXPECT_EQ(cfg.http->server.endpoint, *c.http);
      EXPECT_EQ(cfg.http->traces_url_path, "/v1/traces");
      // The builder clears the server timeouts, so no idle timeout is set and the write timeout is
      // zero.
      EXPECT_FALSE(cfg.http->server.idle_timeout.has_value());
      EXPECT_EQ(cfg.http->server.write_timeout.count(), 0);
    }
  }
}

TEST(InboundTest, JaegerQueueAndWorkers) {
  struct Case {
    int64_t queue, workers, want_queue, want_workers;
  };
  // Zero and negative counts both leave the defaults: -3 and -1 end as 1000 and 10, while 5000 and
  // 4 are taken as given.
  for (const Case& c : {Case{0, 0, 1000, 10}, Case{-3, -1, 1000, 10}, Case{5000, 4, 5000, 4}}) {
    auto setup = NewJaegerReceiverConfig("127.0.0.1:6831", c.queue, c.workers);
    ASSERT_TRUE(setup.has_value());
    EXPECT_EQ(setup->pipeline_id.name, "jaeger");
    const auto& cfg = dynamic_cast<const JaegerReceiverConfig&>(*setup->config);
    ASSERT_TRUE(cfg.thrift_compact.has_value());
    EXPECT_EQ(cfg.thrift_compact->endpoint, "127.0.0.1:6831");
    EXPECT_EQ(cfg.thrift_compact->queue_size, c.want_queue);
    EXPECT_EQ(cfg.thrift_compact->workers, c.want_workers);
    // The builder never sets the packet size, so this value comes from the defaults.
    EXPECT_EQ(cfg.thrift_compact->max_packet_size, 65000);
  }
}

TEST(InboundTest, ZipkinServerDefaults) {
  auto setup = NewZipkinReceiverConfig(DefaultZipkinTraceListenAddress);
  ASSERT_TRUE(setup.has_value());
  EXPECT_EQ(setup->pipeline_id.String(), "traces/zipkin");
  const auto& cfg = dynamic_cast<const ZipkinReceiverConfig&>(*setup->config);
  EXPECT_EQ(cfg.server.endpoint, "0.0.0.0:9411");
  EXPECT_EQ(cfg.server.read_header_timeout, std::chrono::seconds(60));
  EXPECT_EQ(cfg.server.write_timeout, std::chrono::seconds(30));
  EXPECT_EQ(cfg.server.idle_timeout, std::chrono::seconds(60));
  EXPECT_FALSE(cfg.parse_string_tags);
  // Pins the exact text, field order and duration format included, so a new or renamed field in
  // the printed form has to be added here too.
  EXPECT_EQ(cfg.String(),
            "{ServerConfig:{Endpoint:0.0.0.0:9411 Transport:tcp ReadTimeout:0s ReadHeaderTimeout:60s WriteTimeout:30s "
            "IdleTimeout:60s MaxRequestBodySize:0} ParseStringTags:false}");
}

}  // namespace
}  // namespace quorv::traces::receivers::inbound
