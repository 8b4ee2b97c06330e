#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// What the line-protocol front ends hand to the line processor.
namespace quorv::metric {

// Where a batch of bytes came from.
struct SourceMetadata {
  // The peer that sent the bytes (IPv4, or IPv6 with its scope); absent when the front end has none.
  std::optional<boost::asio::ip::address> connection_addr;

  // The address in text form ("10.0.0.7", "fe80::1%eth0"), or the empty text when absent.
  std::string ConnectionAddrString() const { return connection_addr ? connection_addr->to_string() : std::string(); }
};

// Raw protocol text as read from the network: one datagram, or the lines read from a connection or a request;
// it may hold several lines. The bytes are borrowed from the front end's read buffer: they are valid only for
// the SendBatch call that carries them, so a processor that keeps anything copies it.
struct Payload {
  std::string_view data;
  SourceMetadata metadata;
};

// Takes batches of payloads; the whole batch is handled on the calling task before SendBatch returns.
class Processor {
 public:
  virtual ~Processor() = default;
  virtual void SendBatch(std::span<const Payload> batch) = 0;
};

}  // namespace quorv::metric
