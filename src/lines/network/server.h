#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "base/errors/error.h"

// The socket servers of the line protocols: TCP, UDP, and the two together on one address.
namespace quorv::lines::network {

// A bound address: the network ("tcp", "udp", "tcp/udp") and the endpoint.
struct NetAddr {
  std::string network;
  boost::asio::ip::address ip;
  uint16_t port = 0;

  // "127.0.0.1:8125", "[::]:8125"; empty for the zero value.
  std::string String() const;
  bool Empty() const { return network.empty(); }
};

class Server {
 public:
  virtual ~Server() = default;
  // The bound address.
  virtual NetAddr Addr() const = 0;
  // Stops serving; every batch taken from a socket before it returns has reached the sink. Later calls do nothing.
  virtual Error Close() = 0;
  // Starts serving on the server's own tasks and returns at once.
  virtual Error Serve() = 0;
};

// The sender's address as a payload carries it: an IPv4 address written in its IPv6-mapped form is made plain.
boost::asio::ip::address UnmapAddress(const boost::asio::ip::address& ip);

}  // namespace quorv::lines::network
