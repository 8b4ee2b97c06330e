#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string_view>

#include "core/http/request.h"

namespace quorv::handlers {

// The connection hook of the main and debug servers: stores the local IP address (no port) of the connection
// in the context that every request on it carries. A socket without a local endpoint leaves the context as is.
void ConnContextWithLocalAddr(http::ConnContext& context, const boost::asio::ip::tcp::socket& socket);

// The local IP address on which the request's connection was accepted, as the hook stored it; nothing for a
// request that did not pass through the hook.
std::optional<boost::asio::ip::address> LocalAddr(const http::Request& request);

// 127.0.0.0/8, ::1, and IPv4-mapped IPv6 addresses of 127.0.0.0/8.
bool IsLoopback(const boost::asio::ip::address& address);

// True when the request arrived on a loopback local address; a request without one never does.
bool ArrivedOnLoopback(const http::Request& request);

// The answer (403) of debug endpoints to a request that did not arrive on a loopback address.
inline constexpr std::string_view kLoopbackOnlyMessage =
    "debug endpoints are only available via loopback/localhost (e.g. kubectl port-forward); set "
    "debug.listenAddress or debug.exposeDebugPagesOnAllInterfaces=true to expose remotely";

}  // namespace quorv::handlers
