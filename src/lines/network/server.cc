#include "lines/network/server.h"

#include <fmt/format.h>

namespace quorv::lines::network {

std::string NetAddr::String() const {
  if (Empty()) return {};
  // The brackets keep the colons of the address apart from the one before the port.
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

boost::asio::ip::address UnmapAddress(const boost::asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  return ip;
}

}  // namespace quorv::lines::network
