#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "core/context.h"
#include "core/kube/http_client.h"
#include "core/kube/rest_config.h"
#include "core/kube/watch_decoder.h"

// A thin typed client of the Kubernetes API: lists (paged), watches, reads of single objects, and the server's
// version, over the HTTP client with the configuration's credentials.
namespace quorv::kube {

// A kind of resource: its API prefix ("/api/v1", "/apis/discovery.k8s.io/v1"), plural name and scope.
struct Resource {
  std::string prefix;
  std::string plural;
  bool namespaced = true;

  // The collection path, in one namespace or (ns empty) across all.
  std::string CollectionPath(std::string_view ns) const;
  // The path of one object.
  std::string ObjectPath(std::string_view ns, std::string_view name) const;
};

namespace resources {
Resource Pods();
Resource Services();
Resource Nodes();
Resource Secrets();
Resource EndpointSlices();
Resource ServiceMonitors();
}  // namespace resources

struct ListOptions {
  std::string label_selector;
  std::string field_selector;
  std::string resource_version;
  std::string resource_version_match;
  int64_t limit = 0;
  std::string continue_token;
  // Watches only.
  bool allow_watch_bookmarks = false;
  int64_t timeout_seconds = 0;

  // The query string ("labelSelector=...&limit=500"), escaped, without the "?".
  std::string Query(bool watch) const;
};

struct ListPage {
  std::string resource_version;
  std::string continue_token;
  nlohmann::json items = nlohmann::json::array();
};

struct ServerVersion {
  std::string major;
  std::string minor;
  std::string git_version;
  std::string platform;
  // gitVersion without its "v" and any suffix, as numbers; 0 for parts that do not parse.
  int Major() const;
  int Minor() const;
  int Patch() const;
};

struct NodeAddress {
  std::string type;
  std::string address;
};

struct Node {
  std::string name;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::vector<NodeAddress> addresses;
};

struct Secret {
  std::string name;
  std::string namespace_name;
  std::string type;
  std::map<std::string, std::string> data;  // decoded
};

// Percent-encodes a query component.
std::string QueryEscape(std::string_view s);

class Clientset {
 public:
  static Result<std::shared_ptr<Clientset>> New(RestConfig config, std::shared_ptr<http::Client> client = nullptr);

  // GET of an API path ("/api/v1/nodes/n1"); a non-2xx answer is the Status's error.
  Result<nlohmann::json> GetJSON(const core::Context& ctx, const std::string& path);
  // One page of a list.
  Result<ListPage> List(const core::Context& ctx, const Resource& r, std::string_view ns, const ListOptions& opts);
  // A watch: on_event gets each event until the stream ends (no error), on_event returns false (no error), ctx
  // ends (no error), or the stream fails. A refused watch is the Status's error.
  Error Watch(const core::Context& ctx, const Resource& r, std::string_view ns, const ListOptions& opts,
              const std::function<bool(WatchEvent)>& on_event);

  Result<ServerVersion> Version(const core::Context& ctx);
  Result<Node> GetNode(const core::Context& ctx, std::string_view name);
  Result<Secret> GetSecret(const core::Context& ctx, std::string_view ns, std::string_view name);

  // The full URL of an API path (the configuration's host and prefix joined).
  std::string URL(std::string_view path) const;
  const RestConfig& config() const { return config_; }
  const std::shared_ptr<HTTPClient>& http() const { return http_; }

 private:
  Clientset(RestConfig config, std::shared_ptr<HTTPClient> http) : config_(std::move(config)), http_(std::move(http)) {}
  RestConfig config_;
  std::shared_ptr<HTTPClient> http_;
};

// Metadata helpers over decoded objects.
std::string ObjectName(const nlohmann::json& obj);
std::string ObjectNamespace(const nlohmann::json& obj);
std::string ObjectResourceVersion(const nlohmann::json& obj);
// "namespace/name", or "name" for a cluster-scoped object.
std::string ObjectKey(const nlohmann::json& obj);
std::map<std::string, std::string> StringMapAt(const nlohmann::json& obj, std::string_view key);

}  // namespace quorv::kube
