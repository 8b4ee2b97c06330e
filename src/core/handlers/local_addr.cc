/*
 * Carries a connection's local address from the accept hook to its requests and tells whether it
 * is a loopback one.
 */
#include "core/handlers/local_addr.h"

namespace quorv::handlers {

void ConnContextWithLocalAddr(http::ConnContext& context, const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  // The error_code overload reports failure through ec where the other would throw.
  auto endpoint = socket.local_endpoint(ec);
  if (ec) return;
  context.local_addr = endpoint.address();
}

std::optional<boost::asio::ip::address> LocalAddr(const http::Request& request) {
  if (!request.conn) return std::nullopt;
  return request.conn->local_addr;
}

bool IsLoopback(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  auto v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  if (v6.is_v4_mapped()) return v6.to_bytes()[12] == 127;
  return false;
}

bool ArrivedOnLoopback(const http::Request& request) {
  auto addr = LocalAddr(request);
  return addr && IsLoopback(*addr);
}

}  // namespace quorv::handlers
