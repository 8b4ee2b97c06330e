#pragma once

#include <optional>
#include <string>

namespace quorv::http {

// An https URL whose TLS server name is set apart from its host: the request goes to the server name (SNI and
// certificate check), the connection to the URL's host and port, and the Host header keeps the URL's host.
struct ServerNameRoute {
  std::string url;
  std::string connect_to;  // "name:port:host:port", for libcurl's connect-to list
  std::string host;        // the Host header
};

// The route of url for server_name; none when the name is empty or the URL is not https.
std::optional<ServerNameRoute> RouteByServerName(const std::string& url, const std::string& server_name);

}  // namespace quorv::http
