/*
 * Keeps handlers in a list ordered from longest pattern to shortest, so the first entry that
 * matches a path is also the longest match. A request is checked for a missing trailing slash,
 * then looked up, then answered as not found. The list has no lock, so registration must be over
 * before other threads serve requests.
 */
#include "core/http/serve_mux.h"

#include <algorithm>

namespace quorv::http {

Result<void> ServeMux::Handle(std::string_view pattern, Handler handler) {
  if (pattern.empty() || pattern[0] != '/') return Fail(errors::Errorf("invalid pattern '{}'", pattern));
  if (!handler) return Fail(errors::Errorf("nil handler for pattern '{}'", pattern));
  if (HasExact(pattern)) return Fail(errors::Errorf("multiple registrations for {}", pattern));
  Entry entry{std::string(pattern), std::move(handler)};
  // Goes in before the first shorter pattern: with "/debug/" and "/" present, "/api/" lands
  // between them. Find depends on this order.
  auto pos = std::find_if(entries_.begin(), entries_.end(),
                          [&](const Entry& e) { return e.pattern.size() < entry.pattern.size(); });
  entries_.insert(pos, std::move(entry));
  return {};
}

bool ServeMux::HasExact(std::string_view pattern) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.pattern == pattern; });
}

const ServeMux::Entry* ServeMux::Find(std::string_view path) const {
  // "OPTIONS *" asks about the whole server: the root handler answers it.
  if (path == "*") path = "/";
  for (const auto& e : entries_) {
    // back() is valid because Handle refuses empty patterns.
    if (e.pattern.back() == '/' ? path.starts_with(e.pattern) : path == e.pattern) return &e;
  }
  return nullptr;
}

void ServeMux::ServeHTTP(Request& request, Response& response) const {
  const std::string& path = request.path;
  if (request.method != "CONNECT" && !path.empty() && path.back() != '/' && !HasExact(path) && HasExact(path + "/")) {
    Redirect(request, response, PathWithQuery(request, path + "/"), 301);
    return;
  }
  if (const Entry* e = Find(path)) {
    e->handler(request, response);
    return;
  }
  NotFound(response);
}

Handler ServeMux::AsHandler() const {
  return [this](Request& request, Response& response) { ServeHTTP(request, response); };
}

}  // namespace quorv::http
