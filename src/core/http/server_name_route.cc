#include "core/http/server_name_route.h"

#include <curl/curl.h>

#include <string_view>

namespace quorv::http {

std::optional<ServerNameRoute> RouteByServerName(const std::string& url, const std::string& server_name) {
  if (server_name.empty()) return std::nullopt;
  CURLU* u = curl_url();
  std::optional<ServerNameRoute> out;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  char* written_port = nullptr;
  char* rewritten = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && std::string_view(scheme) == "https" &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    std::string host_header = host;
    // With no flag this fails unless the URL spells out a port, so a defaulted 443 stays out of
    // the Host header.
    if (curl_url_get(u, CURLUPART_PORT, &written_port, 0) == CURLUE_OK) host_header += std::string(":") + written_port;
    if (curl_url_set(u, CURLUPART_HOST, server_name.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &rewritten, 0) == CURLUE_OK) {
      out = ServerNameRoute{.url = rewritten,
                            .connect_to = server_name + ":" + port + ":" + host + ":" + port,
                            .host = std::move(host_header)};
    }
  }
  // The strings belong to the caller even when a later step failed; those never filled are null,
  // which curl_free ignores.
  for (char* p : {scheme, host, port, written_port, rewritten}) curl_free(p);
  curl_url_cleanup(u);
  return out;
}

}  // namespace quorv::http
