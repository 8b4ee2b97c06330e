#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "core/http/headers.h"

namespace quorv::http {

// What a server knows about the connection that carries a request. The remote endpoint is always filled; the
// rest is left to the server's connection hook.
struct ConnContext {
  boost::asio::ip::tcp::endpoint remote;
  // The local IP address of the connection, set by a hook (see handlers::ConnContextWithLocalAddr).
  std::optional<boost::asio::ip::address> local_addr;
};

// Path parameters of a matched route, in the order of the pattern.
class Params {
 public:
  using Param = std::pair<std::string, std::string>;

  // The value of the parameter name, or the empty text.
  std::string_view ByName(std::string_view name) const;
  void Add(std::string name, std::string value) { params_.emplace_back(std::move(name), std::move(value)); }
  const std::vector<Param>& params() const { return params_; }
  size_t size() const { return params_.size(); }
  bool empty() const { return params_.empty(); }

 private:
  std::vector<Param> params_;
};

struct Request {
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // the request target as sent
  std::string path;       // the target's path, percent-decoded
  std::string raw_query;  // the text after '?', undecoded
  int version = 11;       // 10 or 11
  Headers headers;
  std::string body;
  // Requests read by the server always have a body, possibly empty; only requests built in code may lack one.
  bool has_body = true;
  Params params;                            // filled by the router
  std::shared_ptr<const ConnContext> conn;  // null for a request that did not come from a server

  // Sets target, path and raw_query from a request target ("/a%20b?x=1", or "http://host/a?x=1"); fails on a bad
  // escape or a target of another form.
  Result<void> SetTarget(std::string_view target);

  // Decoded query parameters in order ('+' is a blank); pairs with bad escapes are left out.
  std::vector<std::pair<std::string, std::string>> Query() const;
  // The first value of the query parameter key, or the empty text.
  std::string QueryValue(std::string_view key) const;
};

// Percent-decoding; plus_is_space for form values. Nothing on a bad escape.
std::optional<std::string> Unescape(std::string_view text, bool plus_is_space);
// Percent-encodes a path for a header or a link: bytes outside the unreserved set and the path punctuation.
std::string EscapePath(std::string_view path);
// path escaped, followed by the request's query when it has one: the target of a redirect to another path.
std::string PathWithQuery(const Request& request, std::string_view path);

}  // namespace quorv::http
