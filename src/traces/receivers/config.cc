/*
 * Renders receiver configurations as one line of nested braces and supplies the HTTP server
 * defaults. Each String method starts an optional block as "<nil>" and replaces that text only
 * when the block is present, so an absent protocol stays distinct from one with zero settings. Dur
 * and Print format the parts that the methods share.
 */
#include "traces/receivers/config.h"

#include <fmt/format.h>

namespace quorv::traces::receivers {
namespace {

// Whole seconds print as seconds, anything else as nanoseconds: 90 s gives "90s", 1.5 s gives
// "1500000000ns".
std::string Dur(std::chrono::nanoseconds d) {
  if (d.count() == 0) return "0s";
  if (d.count() % 1'000'000'000 == 0) return fmt::format("{}s", d.count() / 1'000'000'000);
  return fmt::format("{}ns", d.count());
}

// Doubled braces are fmt's escape for a literal one. An absent idle time-out prints "<nil>", a
// zero one "0s".
std::string Print(const HTTPServerSettings& s) {
  return fmt::format(
      "{{Endpoint:{} Transport:{} ReadTimeout:{} ReadHeaderTimeout:{} WriteTimeout:{} IdleTimeout:{} "
      "MaxRequestBodySize:{}}}",
      s.endpoint, s.transport, Dur(s.read_timeout), Dur(s.read_header_timeout), Dur(s.write_timeout),
      s.idle_timeout ? Dur(*s.idle_timeout) : "<nil>", s.max_request_body_size);
}

}  // namespace

// The endpoint stays empty for the caller to fill, and read_timeout stays zero.
HTTPServerSettings DefaultHTTPServerSettings() {
  HTTPServerSettings s;
  s.transport = "tcp";
  s.read_header_timeout = std::chrono::seconds(60);
  s.write_timeout = std::chrono::seconds(30);
  s.idle_timeout = std::chrono::seconds(60);
  return s;
}

std::string OTLPReceiverConfig::String() const {
  std::string g = "<nil>";
  if (grpc) {
    // Keep-alive shows only whether it is set, not its values.
    g = fmt::format(
        "{{NetAddr:{{Endpoint:{} Transport:{}}} MaxRecvMsgSizeMiB:{} MaxConcurrentStreams:{} ReadBufferSize:{} "
        "WriteBufferSize:{} Keepalive:{}}}",
        grpc->net_addr.endpoint, grpc->net_addr.transport, grpc->max_recv_msg_size_mib, grpc->max_concurrent_streams,
        grpc->read_buffer_size, grpc->write_buffer_size, grpc->keepalive ? "{...}" : "<nil>");
  }
  std::string h = "<nil>";
  if (http) {
    h = fmt::format("{{ServerConfig:{} TracesURLPath:{} MetricsURLPath:{} LogsURLPath:{}}}", Print(http->server),
                    http->traces_url_path, http->metrics_url_path, http->logs_url_path);
  }
  // Of the five closing braces, the first ends the placeholder and the other four print as two.
  return fmt::format("{{Protocols:{{GRPC:{} HTTP:{}}}}}", g, h);
}

std::string JaegerReceiverConfig::String() const {
  std::string c = "<nil>";
  if (thrift_compact) {
    c = fmt::format("{{Endpoint:{} QueueSize:{} MaxPacketSize:{} Workers:{} SocketBufferSize:{}}}",
                    thrift_compact->endpoint, thrift_compact->queue_size, thrift_compact->max_packet_size,
                    thrift_compact->workers, thrift_compact->socket_buffer_size);
  }
  // The other three protocols have no field in the configuration, so their "<nil>" is fixed text.
  return fmt::format("{{Protocols:{{GRPC:<nil> ThriftHTTP:<nil> ThriftBinaryUDP:<nil> ThriftCompactUDP:{}}}}}", c);
}

std::string ZipkinReceiverConfig::String() const {
  return fmt::format("{{ServerConfig:{} ParseStringTags:{}}}", Print(server), parse_string_tags);
}

}  // namespace quorv::traces::receivers
