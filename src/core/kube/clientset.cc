#include "core/kube/clientset.h"

#include <charconv>

#include "base/encoding/base64.h"
#include "core/kube/api_error.h"

namespace quorv::kube {

using nlohmann::json;

std::string Resource::CollectionPath(std::string_view ns) const {
  if (namespaced && !ns.empty()) return fmt::format("{}/namespaces/{}/{}", prefix, ns, plural);
  return fmt::format("{}/{}", prefix, plural);
}

std::string Resource::ObjectPath(std::string_view ns, std::string_view name) const {
  return fmt::format("{}/{}", CollectionPath(ns), name);
}

namespace resources {
Resource Pods() { return {"/api/v1", "pods", true}; }
Resource Services() { return {"/api/v1", "services", true}; }
Resource Nodes() { return {"/api/v1", "nodes", false}; }
Resource Secrets() { return {"/api/v1", "secrets", true}; }
Resource EndpointSlices() { return {"/apis/discovery.k8s.io/v1", "endpointslices", true}; }
Resource ServiceMonitors() { return {"/apis/monitoring.coreos.com/v1", "servicemonitors", true}; }
}  // namespace resources

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string ListOptions::Query(bool watch) const {
  std::string q;
  auto add = [&q](std::string_view k, std::string_view v) {
    if (!q.empty()) q.push_back('&');
    q.append(k);
    q.push_back('=');
    q.append(QueryEscape(v));
  };
  if (!label_selector.empty()) add("labelSelector", label_selector);
  if (!field_selector.empty()) add("fieldSelector", field_selector);
  if (watch) add("watch", "1");
  if (!resource_version.empty()) add("resourceVersion", resource_version);
  if (!resource_version_match.empty()) add("resourceVersionMatch", resource_version_match);
  if (!watch && limit > 0) add("limit", std::to_string(limit));
  if (!watch && !continue_token.empty()) add("continue", continue_token);
  if (watch && allow_watch_bookmarks) add("allowWatchBookmarks", "true");
  if (timeout_seconds > 0) add("timeoutSeconds", std::to_string(timeout_seconds));
  return q;
}

namespace {

int Leading(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

int ServerVersion::Major() const {
  std::string_view v = git_version;
  if (v.starts_with('v')) v.remove_prefix(1);
  return Leading(v);
}

int ServerVersion::Minor() const {
  std::string_view v = git_version;
  auto dot = v.find('.');
  if (dot == std::string_view::npos) return 0;
  return Leading(v.substr(dot + 1));
}

int ServerVersion::Patch() const {
  std::string_view v = git_version;
  auto dot = v.find('.');
  if (dot == std::string_view::npos) return 0;
  auto dot2 = v.find('.', dot + 1);
  if (dot2 == std::string_view::npos) return 0;
  return Leading(v.substr(dot2 + 1));
}

std::string ObjectName(const json& obj) {
  auto md = obj.find("metadata");
  if (md == obj.end() || !md->is_object()) return {};
  auto n = md->find("name");
  return n != md->end() && n->is_string() ? n->get<std::string>() : std::string();
}

std::string ObjectNamespace(const json& obj) {
  auto md = obj.find("metadata");
  if (md == obj.end() || !md->is_object()) return {};
  auto n = md->find("namespace");
  return n != md->end() && n->is_string() ? n->get<std::string>() : std::string();
}

std::string ObjectResourceVersion(const json& obj) {
  auto md = obj.find("metadata");
  if (md == obj.end() || !md->is_object()) return {};
  auto n = md->find("resourceVersion");
  return n != md->end() && n->is_string() ? n->get<std::string>() : std::string();
}

std::string ObjectKey(const json& obj) {
  std::string ns = ObjectNamespace(obj);
  return ns.empty() ? ObjectName(obj) : ns + "/" + ObjectName(obj);
}

std::map<std::string, std::string> StringMapAt(const json& obj, std::string_view key) {
  std::map<std::string, std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    if (v.is_string()) out.emplace(k, v.get<std::string>());
  }
  return out;
}

Result<std::shared_ptr<Clientset>> Clientset::New(RestConfig config, std::shared_ptr<http::Client> client) {
  if (config.host.empty()) return Fail(errors::New("host must be a URL or a host:port pair"));
  HTTPClientOptions o = config.ClientOptions();
  o.client = std::move(client);
  auto http = HTTPClient::New(std::move(o));
  if (!http) return Fail(http.error());
  return std::shared_ptr<Clientset>(new Clientset(std::move(config), std::move(*http)));
}

std::string Clientset::URL(std::string_view path) const { return config_.host + std::string(path); }

Result<json> Clientset::GetJSON(const core::Context& ctx, const std::string& path) {
  auto resp = http_->Get(ctx, URL(path));
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return Fail(StatusError(resp->status, resp->body));
  if (resp->truncated) return Fail(errors::Errorf("the answer to GET {} is too large", path));
  try {
    return json::parse(resp->body);
  } catch (const json::exception& e) {
    return Fail(errors::Errorf("unable to decode the answer to GET {}: {}", path, e.what()));
  }
}

Result<ListPage> Clientset::List(const core::Context& ctx, const Resource& r, std::string_view ns,
                                 const ListOptions& opts) {
  std::string path = r.CollectionPath(ns);
  std::string q = opts.Query(false);
  if (!q.empty()) path += "?" + q;
  auto doc = GetJSON(ctx, path);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(errors::Errorf("unable to decode the list of {}: not an object", r.plural));
  ListPage page;
  if (auto md = doc->find("metadata"); md != doc->end() && md->is_object()) {
    page.resource_version = md->value("resourceVersion", "");
    page.continue_token = md->value("continue", "");
  }
  if (auto items = doc->find("items"); items != doc->end() && items->is_array()) page.items = std::move(*items);
  return page;
}

Error Clientset::Watch(const core::Context& ctx, const Resource& r, std::string_view ns, const ListOptions& opts,
                       const std::function<bool(WatchEvent)>& on_event) {
  std::string path = r.CollectionPath(ns) + "?" + opts.Query(true);
  WatchDecoder decoder;
  Error failure;
  bool stopped = false;
  auto resp = http_->Stream(ctx, URL(path), [&](std::string_view data) {
    if (stopped) return false;
    Error err = decoder.Feed(data, [&](WatchEvent ev) {
      if (stopped) return;
      if (!on_event(std::move(ev))) stopped = true;
    });
    if (err) {
      failure = err;
      return false;
    }
    return !stopped;
  });
  if (!resp) return resp.error();
  if (resp->status < 200 || resp->status > 299) return StatusError(resp->status, resp->body);
  return failure;
}

Result<ServerVersion> Clientset::Version(const core::Context& ctx) {
  auto doc = GetJSON(ctx, "/version");
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(errors::New("unable to decode the server version: not an object"));
  ServerVersion v;
  v.major = doc->value("major", "");
  v.minor = doc->value("minor", "");
  v.git_version = doc->value("gitVersion", "");
  v.platform = doc->value("platform", "");
  return v;
}

Result<Node> Clientset::GetNode(const core::Context& ctx, std::string_view name) {
  auto doc = GetJSON(ctx, resources::Nodes().ObjectPath("", name));
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(errors::New("unable to decode the node: not an object"));
  Node n;
  n.name = ObjectName(*doc);
  if (auto md = doc->find("metadata"); md != doc->end() && md->is_object()) {
    n.labels = StringMapAt(*md, "labels");
    n.annotations = StringMapAt(*md, "annotations");
  }
  if (auto st = doc->find("status"); st != doc->end() && st->is_object()) {
    if (auto a = st->find("addresses"); a != st->end() && a->is_array()) {
      for (const auto& e : *a) {
        if (e.is_object()) n.addresses.push_back({e.value("type", ""), e.value("address", "")});
      }
    }
  }
  return n;
}

Result<Secret> Clientset::GetSecret(const core::Context& ctx, std::string_view ns, std::string_view name) {
  auto doc = GetJSON(ctx, resources::Secrets().ObjectPath(ns, name));
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(errors::New("unable to decode the secret: not an object"));
  Secret s;
  s.name = ObjectName(*doc);
  s.namespace_name = ObjectNamespace(*doc);
  s.type = doc->value("type", "");
  for (const auto& [k, v] : StringMapAt(*doc, "data")) {
    auto decoded = encoding::Base64Decode(v, {.skip_space = true});
    if (!decoded)
      return Fail(errors::Errorf("unable to decode key \"{}\" of secret \"{}\": illegal base64 data", k, name));
    s.data.emplace(k, std::move(*decoded));
  }
  return s;
}

}  // namespace quorv::kube
