#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/http/handler.h"

namespace quorv::http {

struct RouterOptions {
  // A path that misses only by a trailing slash is redirected to the form that has a route.
  bool redirect_trailing_slash = true;
  // A path that misses is cleaned (repeated slashes, "." and ".." removed) and looked up ignoring case; a hit is
  // redirected to the route's spelling.
  bool redirect_fixed_path = true;
  // A known path asked with another method gets 405 with an "Allow" header.
  bool handle_method_not_allowed = true;
  // OPTIONS on a known path (or "*") gets 200 with an "Allow" header.
  bool handle_options = true;
};

// A path router. Patterns are split at '/'; a segment ":name" matches one non-empty segment, a last segment
// "*name" matches the rest of the path including its leading slash ("/files/*path" gives path "/a/b" for
// "/files/a/b" and "/" for "/files/"). Static segments win over a parameter, a parameter over a catch-all.
//
// Redirects use 301 for GET and 308 (method and body kept) for any other method. Routes are registered before
// serving starts; lookups may then run from any number of threads.
class Router {
 public:
  explicit Router(RouterOptions options = {});
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Fails on a pattern that does not start with '/', a catch-all that is not last, an empty parameter name, a
  // parameter whose name differs from one registered at the same place, or a second handle for a route.
  Result<void> Handle(std::string_view method, std::string_view pattern, RouterHandle handle);
  Result<void> GET(std::string_view pattern, RouterHandle handle) { return Handle("GET", pattern, std::move(handle)); }
  Result<void> PUT(std::string_view pattern, RouterHandle handle) { return Handle("PUT", pattern, std::move(handle)); }
  Result<void> POST(std::string_view pattern, RouterHandle handle) {
    return Handle("POST", pattern, std::move(handle));
  }

  void ServeHTTP(Request& request, Response& response) const;
  // A plain handler that serves through this router; the router must outlive it.
  Handler AsHandler() const;

  // The handle for method and path and its parameters, or nullptr.
  const RouterHandle* Lookup(std::string_view method, std::string_view path, Params* params) const;
  // The "Allow" value for path: the methods that have a route for it, sorted, then OPTIONS; empty when none.
  std::string Allowed(std::string_view path, std::string_view request_method) const;

  struct Node;

 private:
  RouterOptions options_;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
};

// Cleans a URL path: one leading slash, no repeated slashes, no "." or ".." segments; a trailing slash is kept.
std::string CleanPath(std::string_view path);

}  // namespace quorv::http
