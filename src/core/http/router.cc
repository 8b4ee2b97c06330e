/*
 * Routes requests through one tree per method, in which each level stands for one path segment.
 * Handle adds patterns to a tree, and Lookup and ServeHTTP walk it with Match. When nothing
 * matches, ServeHTTP tries a redirect to a near spelling (MatchFold, CleanPath), then the methods
 * that other trees offer for the path (Allowed), and last a 404.
 */
#include "core/http/router.h"

#include <algorithm>

namespace quorv::http {

// A node without a handle is only a prefix of longer routes. The names of the parameter and the
// catch-all are stored in the parent, so all routes through one position share them.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::string param_name;
  std::unique_ptr<Node> param;
  std::string catch_all_name;
  std::unique_ptr<Node> catch_all;  // a leaf
  RouterHandle handle;
};

namespace {

using Node = Router::Node;

// Segments of a path after its leading slash: "/" -> {""}, "/a/" -> {"a", ""}.
std::vector<std::string_view> Split(std::string_view path) {
  // The result is never empty, even for an empty path, and inner empty segments are kept: "/a//b"
  // gives {"a", "", "b"}. The views point into path, which must outlive them.
  std::vector<std::string_view> out;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    if (slash == std::string_view::npos) {
      out.push_back(path);
      return out;
    }
    out.push_back(path.substr(0, slash));
    path.remove_prefix(slash + 1);
  }
}

// The text begins with a slash: for "/files/a/b" from segment 1 it is "/a/b", and for "/files/" it
// is "/".
std::string JoinRest(const std::vector<std::string_view>& segs, size_t from) {
  std::string out;
  for (size_t i = from; i < segs.size(); ++i) {
    out.push_back('/');
    out.append(segs[i]);
  }
  return out;
}

using ParamList = std::vector<Params::Param>;

// Depth-first: static, then parameter, then catch-all; params holds the values along the current try.
const RouterHandle* Match(const Node& node, const std::vector<std::string_view>& segs, size_t i, ParamList* params) {
  if (i == segs.size()) return node.handle ? &node.handle : nullptr;
  std::string_view seg = segs[i];
  if (auto it = node.statics.find(seg); it != node.statics.end()) {
    // A static hit may still fail further down. With "/a/b/c" and "/a/:x/d", the path "/a/b/d"
    // enters "b", finds no "d", and comes back to match with x = "b".
    if (auto* h = Match(*it->second, segs, i + 1, params)) return h;
  }
  // An empty segment never fills a parameter, so "/users/" does not match "/users/:id".
  if (node.param && !seg.empty()) {
    if (params) params->emplace_back(node.param_name, std::string(seg));
    if (auto* h = Match(*node.param, segs, i + 1, params)) return h;
    // Failed deeper calls have removed their own values, so this drops exactly the one added
    // above.
    if (params) params->pop_back();
  }
  if (node.catch_all && node.catch_all->handle) {
    if (params) params->emplace_back(node.catch_all_name, JoinRest(segs, i));
    return &node.catch_all->handle;
  }
  return nullptr;
}

bool LowerEqual(std::string_view a, std::string_view b) { return EqualFold(a, b); }

// Looks path up ignoring the case of static segments; on a hit fills fixed with the route's spelling.
bool MatchFold(const Node& node, const std::vector<std::string_view>& segs, size_t i, std::string& fixed) {
  if (i == segs.size()) return static_cast<bool>(node.handle);
  std::string_view seg = segs[i];
  size_t mark = fixed.size();
  // A scan instead of find, because the keys are ordered by exact case. Siblings that differ only
  // in case are each tried in turn.
  for (const auto& [name, child] : node.statics) {
    if (!LowerEqual(name, seg)) continue;
    fixed.push_back('/');
    fixed.append(name);
    if (MatchFold(*child, segs, i + 1, fixed)) return true;
    fixed.resize(mark);
  }
  if (node.param && !seg.empty()) {
    fixed.push_back('/');
    // Parameter values keep the request's case; only static segments take the route's spelling.
    fixed.append(seg);
    if (MatchFold(*node.param, segs, i + 1, fixed)) return true;
    fixed.resize(mark);
  }
  if (node.catch_all && node.catch_all->handle) {
    fixed.append(JoinRest(segs, i));
    return true;
  }
  return false;
}

std::string ToggleTrailingSlash(std::string_view path) {
  // The size check keeps "/" from turning into an empty path.
  if (path.size() > 1 && path.back() == '/') return std::string(path.substr(0, path.size() - 1));
  return std::string(path) + "/";
}

}  // namespace

Router::Router(RouterOptions options) : options_(options) {}
// Defined here because destroying the trees needs the complete Node type.
Router::~Router() = default;

// Walks the pattern segment by segment and creates the nodes that are missing. Nodes made before a
// failure stay in the tree, but without a handle they match nothing.
Result<void> Router::Handle(std::string_view method, std::string_view pattern, RouterHandle handle) {
  if (pattern.empty() || pattern[0] != '/') {
    return Fail(errors::Errorf("path must begin with '/' in path '{}'", pattern));
  }
  if (!handle) return Fail(errors::Errorf("no handle given for path '{}'", pattern));
  auto& root = trees_[std::string(method)];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();
  auto segs = Split(pattern);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (!seg.empty() && seg[0] == ':') {
      std::string_view name = seg.substr(1);
      if (name.empty())
        return Fail(errors::Errorf("wildcards must be named with a non-empty name in path '{}'", pattern));
      // One position holds one parameter name: after "/users/:id", the pattern "/users/:name/x" is
      // refused. A static "/users/new" may stand beside it, and Match prefers it.
      if (node->param && node->param_name != name) {
        return Fail(errors::Errorf("parameter ':{}' in path '{}' conflicts with existing parameter ':{}'", name,
                                   pattern, node->param_name));
      }
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = std::string(name);
      }
      node = node->param.get();
    } else if (!seg.empty() && seg[0] == '*') {
      std::string_view name = seg.substr(1);
      if (name.empty())
        return Fail(errors::Errorf("wildcards must be named with a non-empty name in path '{}'", pattern));
      // Match hands the whole rest of the path to a catch-all, so nothing could follow it.
      if (i + 1 != segs.size()) {
        return Fail(errors::Errorf("catch-all routes are only allowed at the end of the path in path '{}'", pattern));
      }
      if (node->catch_all && node->catch_all_name != name) {
        return Fail(errors::Errorf("catch-all '*{}' in path '{}' conflicts with existing catch-all '*{}'", name,
                                   pattern, node->catch_all_name));
      }
      if (!node->catch_all) {
        node->catch_all = std::make_unique<Node>();
        node->catch_all_name = std::string(name);
      }
      node = node->catch_all.get();
    } else {
      // The empty segment is a key like any other, which makes "/a" and "/a/" separate routes.
      auto& child = node->statics[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  if (node->handle) return Fail(errors::Errorf("a handle is already registered for {} '{}'", method, pattern));
  node->handle = std::move(handle);
  return {};
}

const RouterHandle* Router::Lookup(std::string_view method, std::string_view path, Params* params) const {
  auto it = trees_.find(method);
  if (it == trees_.end()) return nullptr;
  ParamList list;
  auto* handle = Match(*it->second, Split(path), 0, &list);
  // Values are gathered in a local list first, so a miss leaves params unchanged. On a hit they
  // are appended to what params already holds.
  if (handle && params) {
    for (auto& [k, v] : list) params->Add(std::move(k), std::move(v));
  }
  return handle;
}

std::string Router::Allowed(std::string_view path, std::string_view request_method) const {
  std::vector<std::string_view> methods;
  for (const auto& [method, root] : trees_) {
    // Skipped here so that it cannot appear twice, as it may be added below.
    if (method == "OPTIONS") continue;
    if (path == "*") {
      methods.push_back(method);
      continue;
    }
    if (method == request_method) continue;
    if (Match(*root, Split(path), 0, nullptr)) methods.push_back(method);
  }
  // Tested before "OPTIONS" is added; otherwise an unknown path would yield a non-empty list and
  // ServeHTTP would never reach its 404.
  if (methods.empty()) return {};
  if (options_.handle_options) methods.push_back("OPTIONS");
  // Puts the late "OPTIONS" in its place: "GET, OPTIONS, POST".
  std::sort(methods.begin(), methods.end());
  std::string out;
  for (auto m : methods) {
    if (!out.empty()) out += ", ";
    out.append(m);
  }
  return out;
}

void Router::ServeHTTP(Request& request, Response& response) const {
  const std::string& path = request.path;
  if (auto it = trees_.find(request.method); it != trees_.end()) {
    ParamList list;
    if (auto* handle = Match(*it->second, Split(path), 0, &list)) {
      request.params = Params();
      for (auto& [k, v] : list) request.params.Add(std::move(k), std::move(v));
      (*handle)(request, response, request.params);
      return;
    }
    if (request.method != "CONNECT" && path != "/") {
      // A 308 makes the client repeat the same method and body, which a 301 does not guarantee for
      // a POST.
      int code = request.method == "GET" ? 301 : 308;
      // Returns false when the target is refused, so that the caller goes on to the next step
      // instead of stopping unanswered.
      auto redirect = [&](const std::string& to) {
        // A target starting with "//" would read as another host.
        if (to.size() > 1 && (to[1] == '/' || to[1] == '\\')) return false;
        Redirect(request, response, PathWithQuery(request, to), code);
        return true;
      };
      if (options_.redirect_trailing_slash) {
        std::string other = ToggleTrailingSlash(path);
        if (Match(*it->second, Split(other), 0, nullptr) && redirect(other)) return;
      }
      if (options_.redirect_fixed_path) {
        // With a route "/users", the path "/x/../USERS" is cleaned to "/USERS" and then matched as
        // "/users".
        std::string clean = CleanPath(path);
        std::string fixed;
        bool found = MatchFold(*it->second, Split(clean), 0, fixed);
        if (!found && options_.redirect_trailing_slash) {
          fixed.clear();
          found = MatchFold(*it->second, Split(ToggleTrailingSlash(clean)), 0, fixed);
        }
        if (found && fixed.empty()) fixed = "/";
        if (found && fixed != path && redirect(fixed)) return;
      }
    }
  }
  // Reached for OPTIONS only when no registered handle matched, so an explicit OPTIONS route wins.
  // If no method fits, control falls to the 404, not to the 405 branch.
  if (request.method == "OPTIONS" && options_.handle_options) {
    if (std::string allow = Allowed(path, "OPTIONS"); !allow.empty()) {
      response.headers().Set("Allow", allow);
      return;
    }
  } else if (options_.handle_method_not_allowed) {
    if (std::string allow = Allowed(path, request.method); !allow.empty()) {
      response.headers().Set("Allow", allow);
      PlainTextError(response, "Method Not Allowed", 405);
      return;
    }
  }
  NotFound(response);
}

// The handler keeps a bare pointer to this router, which must outlive it and stay at the same
// address.
Handler Router::AsHandler() const {
  return [this](Request& request, Response& response) { ServeHTTP(request, response); };
}

// Resolves the path on a stack of segments: "/a//./b/../c/" becomes "/a/c/". A ".." at the root is
// dropped, so "/../a" gives "/a", and a missing leading slash is added.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  bool trailing = path.size() > 1 && path.back() == '/';
  std::vector<std::string_view> out;
  for (auto seg : Split(path)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string result;
  for (auto seg : out) {
    result.push_back('/');
    result.append(seg);
  }
  if (result.empty()) return "/";
  if (trailing) result.push_back('/');
  return result;
}

}  // namespace quorv::http
