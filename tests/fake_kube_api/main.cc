// A stand-in Kubernetes API server for end-to-end tests, over the in-process fake of core/kube/testing: HTTPS with
// a test CA and a bearer token, lists with selectors and paging, watches with bookmarks, 410s after compaction,
// the discovery documents kubectl needs, SPDY/3.1 port forwarding to the pods' loopback addresses, and the node
// proxy path to a fake HTTPS kubelet.
//
//   fake_kube_api --dir DIR [--objects DIR] [--token TOKEN] [--namespace NS] [--kubelet-node NAME]
//
// DIR receives ca.crt, client.crt, client.key, token, kubeconfig (current context "fake": the server, its CA file
// and the token), serviceaccount/{token,ca.crt,namespace} (the in-cluster layout, namespace NS, default "default"),
// and last ready.json: {"api": URL, "control": URL, "kubelet_port": N}. --objects loads every *.json file of a
// directory, in name order: an object, an array of objects or a list with "items"; its "kind" picks the
// collection (Pod, Service, Endpoints, EndpointSlice, Node, Namespace, Secret, ConfigMap, Ingress, ReplicaSet, Job,
// ServiceMonitor). --kubelet-node starts a fake kubelet (HTTPS, same CA and token, or the client certificate) for
// node NAME and records its port in that node's status (the node is made when no file has it, at 127.0.0.1).
//
// The control URL is plain HTTP on loopback; each call answers JSON:
//   POST /objects/create|update [?silent=true]   body: an object, an array or a list
//   POST /objects/delete [?silent=true]          body: {"kind", "namespace", "name"}
//        (silent: no watch sees the change, as while a watch was down and history was lost)
//   POST /compact             the next watch (and exact list) from an older version gets 410 Expired
//   POST /cut-watches         every open watch ends in order
//   POST /bookmark            body: {"kind"}: open watches of that kind that asked for bookmarks get one
//   POST /expire-continue     continue tokens handed out so far expire (410 Expired)
//   POST /hang-lists          body: {"path", "on"}: lists (not watches) of that exact path never answer while on
//   POST /fail                body: {"path", "code", "reason", "message", "count"}: requests whose path starts
//                             with "path" get that Status, "count" times (-1: until cleared with code 0)
//   POST /version             body: fields of the /version answer ("gitVersion": "v1.20.2" also sets
//                             major and minor)
//   POST /token               body: {"token"}: the token the server accepts from now on
//   POST /crd                 body: {"servicemonitors": false}: the ServiceMonitor resource is not installed
//   POST /kubelet             body: {"path", "body"}: the kubelet answers that text at that path
//   GET  /requests[?path=P]   the API server's requests so far (whose path starts with P): method, path, query,
//                             headers
//   GET  /streams             the headers of every port-forwarding stream opened so far
//   GET  /watches             {"open": N}
//   GET  /objects?kind=K      the stored objects of kind K
// SIGTERM or SIGINT stops it.
#include <curl/curl.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/kube/testing/fake_api_server.h"
#include "core/kube/testing/spdy_peer.h"

namespace {

using nlohmann::json;
using quorv::kube::testing::FakeAPIServer;
using quorv::kube::testing::FakeAPIServerOptions;
using quorv::kube::testing::FakeRequest;
using quorv::kube::testing::FakeResponse;
using quorv::kube::testing::RawConn;
using quorv::kube::testing::SharedTestPKI;
using quorv::kube::testing::SpdyPeer;
using quorv::kube::testing::StatusResponse;

// One row for a resource type this server knows. `collection` is the list path across all
// namespaces and doubles as the key under which objects are stored in `api_`; `plural` and
// `short_name` appear in discovery answers only, and an empty `short_name` means none is
// announced.
struct Kind {
  std::string kind, api_version, collection, plural, short_name;
  bool namespaced;
};

// The one table behind storing, the control calls and discovery, so a row added here shows up in
// all of them. `Groups()` announces one version per API group, taken from the first row of that
// group.
const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"Pod", "v1", "/api/v1/pods", "pods", "po", true},
      {"Service", "v1", "/api/v1/services", "services", "svc", true},
      {"Endpoints", "v1", "/api/v1/endpoints", "endpoints", "ep", true},
      {"Node", "v1", "/api/v1/nodes", "nodes", "no", false},
      {"Namespace", "v1", "/api/v1/namespaces", "namespaces", "ns", false},
      {"Secret", "v1", "/api/v1/secrets", "secrets", "", true},
      {"ConfigMap", "v1", "/api/v1/configmaps", "configmaps", "cm", true},
      {"EndpointSlice", "discovery.k8s.io/v1", "/apis/discovery.k8s.io/v1/endpointslices", "endpointslices", "", true},
      {"Ingress", "networking.k8s.io/v1", "/apis/networking.k8s.io/v1/ingresses", "ingresses", "ing", true},
      {"ReplicaSet", "apps/v1", "/apis/apps/v1/replicasets", "replicasets", "rs", true},
      {"Job", "batch/v1", "/apis/batch/v1/jobs", "jobs", "", true},
      {"ServiceMonitor", "monitoring.coreos.com/v1", "/apis/monitoring.coreos.com/v1/servicemonitors",
       "servicemonitors", "smon", true},
  };
  return kinds;
}

// The match is exact and case-sensitive, so "pod" or "pods" finds nothing. The pointer goes into
// the static table and stays valid for the life of the process; null means an unknown kind, which
// callers turn into an error.
const Kind* FindKind(const std::string& kind) {
  for (const auto& k : Kinds()) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

FakeResponse JSONResponse(const json& body, int status = 200) {
  return FakeResponse{status, "application/json", body.dump(), {}};
}

FakeResponse TextResponse(int status, std::string body) {
  return FakeResponse{status, "text/plain; charset=utf-8", std::move(body), {}};
}

// A file that cannot be opened reads as an empty string. For an object file that then fails to
// parse, so `main` reports it as not being JSON.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes to a ".tmp" sibling and renames it into place, so a process polling for the file finds
// either no new file or a whole one. Missing parent directories are made first, which the
// "serviceaccount" files rely on.
void WriteFile(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::filesystem::path tmp = p;
  tmp += ".tmp";
  {
    // The inner block closes, and so flushes, the stream before the rename; otherwise the new name
    // could appear while content is still buffered.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::filesystem::rename(tmp, p);
}

// The objects of a body or file: one object, an array or a list.
std::vector<json> ObjectsOf(const json& doc) {
  if (doc.is_array()) return doc.get<std::vector<json>>();
  // The list's own "kind" (such as "PodList") is dropped, so each item must carry its own "kind"
  // for `Store` to place it. Anything else, null included, is handed on as a single object and
  // left for `Store` to reject.
  if (doc.is_object() && doc.contains("items") && doc["items"].is_array()) return doc["items"].get<std::vector<json>>();
  return {doc};
}

// UTC in whole seconds, such as 2024-01-02T03:04:05Z, the form Kubernetes uses for
// creationTimestamp.
std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool IsLoopback(const std::string& ip) {
  return ip.starts_with("127.") && ip.find_first_not_of("0123456789.") == std::string::npos;
}

// Ties up to three servers to one set of objects, which lives in `api_`. `Control` changes that
// set and the switches guarded by `mu_`, `API` consults the switches before a request is served,
// and `Kubelet` derives its answers from the stored pods. Handlers run on the servers' threads, so
// the switches they share are read and written under `mu_`.
class FakeKubeAPI {
 public:
  // The API server and the kubelet start with the same token over TLS; the control server has
  // neither TLS nor a token. The handlers capture `this`, so the object has to stay at one address
  // while the servers run.
  FakeKubeAPI(std::string token, std::optional<std::string> kubelet_node)
      : kubelet_node_(std::move(kubelet_node)),
        api_(FakeAPIServerOptions{.tls = true, .token = token}),
        control_(FakeAPIServerOptions{.tls = false, .token = ""}) {
    // Tests the member, not the parameter, because the parameter has already been moved from.
    // `Kubelet` is installed only when a node name is set, which is why it may dereference
    // `kubelet_node_` without a check.
    if (kubelet_node_) {
      kubelet_.emplace(FakeAPIServerOptions{.tls = true, .token = token});
      kubelet_->SetHandler([this](const FakeRequest& r) { return Kubelet(r); });
    }
    api_.SetHandler([this](const FakeRequest& r) { return API(r); });
    api_.SetUpgradeHandler([this](const FakeRequest& r, RawConn& c) { PortForward(r, c); });
    control_.SetHandler([this](const FakeRequest& r) { return Control(r); });
  }

  // The body runs before any member is destroyed, so a handler blocked in a hanging list is
  // released before its server is torn down. Calling `Stop` a second time, after `main` already
  // did, changes nothing.
  ~FakeKubeAPI() { Stop(); }

  // Releases requests held by a hanging list, before the servers close their connections.
  void Stop() {
    {
      // The flag is set under the mutex so that a handler which has just tested the wait
      // condition, but is not yet asleep, cannot miss the notification.
      std::lock_guard l(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

  std::string APIURL() const { return api_.URL(); }
  std::string ControlURL() const { return control_.URL(); }
  // 0 stands for "no kubelet" and is what ready.json then shows as kubelet_port.
  int KubeletPort() const { return kubelet_ ? kubelet_->port() : 0; }

  // Stores objs; an error text for the first bad one.
  std::string Store(const std::vector<json>& objs, const std::string& how, bool silent) {
    // Iterates over copies, since missing fields are filled in below. Objects are stored one by
    // one with no rollback: if the second of three is bad, the first stays stored and the third is
    // never looked at.
    for (json obj : objs) {
      if (!obj.is_object()) return "an object must be a JSON object";
      const Kind* k = FindKind(obj.value("kind", ""));
      if (k == nullptr) return "unknown kind \"" + obj.value("kind", "") + "\"";
      if (!obj.contains("metadata") || !obj["metadata"].is_object() || obj["metadata"].value("name", "").empty()) {
        return "an object needs metadata.name";
      }
      // Fills in what a real server would have set, so that test files can stay short.
      if (!obj.contains("apiVersion")) obj["apiVersion"] = k->api_version;
      json& md = obj["metadata"];
      // Applies to namespaced kinds only. The delete call falls back to the same "default", so an
      // object created without a namespace can be deleted without one.
      if (k->namespaced && md.value("namespace", "").empty()) md["namespace"] = "default";
      // The uid is derived from the namespace and name, so it is the same in every run: pod "web"
      // in "default" gets "uid-default-web", and node "n1", having no namespace, gets "uid--n1".
      if (!md.contains("uid")) md["uid"] = "uid-" + md.value("namespace", "") + "-" + md.value("name", "");
      if (!md.contains("creationTimestamp")) md["creationTimestamp"] = Now();
      if (how == "update") {
        api_.Modify(k->collection, obj);
      } else if (silent) {
        api_.AddSilently(k->collection, obj);
      } else {
        api_.Add(k->collection, obj);
      }
    }
    return {};
  }

  // Has to run after the object files are loaded: a node that came from a file keeps all its
  // fields and gets only the port, while a missing one is made from scratch.
  void EnsureKubeletNode() {
    if (!kubelet_node_) return;
    auto node = api_.Object("/api/v1/nodes", "", *kubelet_node_);
    json n = node
                 ? *node
                 : json{{"kind", "Node"},
                        {"apiVersion", "v1"},
                        {"metadata", {{"name", *kubelet_node_}}},
                        {"status", {{"addresses", json::array({{{"type", "InternalIP"}, {"address", "127.0.0.1"}}})}}}};
    // Indexing a non-const json value creates the levels that are missing, so a node with no
    // daemonEndpoints gets them here. `NodeProxy` later reads the port from this same place.
    n["status"]["daemonEndpoints"]["kubeletEndpoint"]["Port"] = kubelet_->port();
    if (node) {
      api_.Modify("/api/v1/nodes", n);
    } else {
      // Goes through `Store` so that the new node also gets a uid and a creation time. The result
      // can be ignored because the object built above has a known kind and a name.
      Store({n}, "create", false);
    }
  }

 private:
  // Answers what needs special treatment and returns nullopt for the rest, such as ordinary lists
  // and watches of the collections. Injected failures come first, so they can also hit discovery
  // and node proxy paths.
  std::optional<FakeResponse> API(const FakeRequest& r) {
    {
      std::unique_lock l(mu_);
      for (auto it = failures_.begin(); it != failures_.end(); ++it) {
        // The first entry whose path is a prefix wins, in the order the entries were added. Since
        // "/api/v1/pods" also matches "/api/v1/pods/web", one entry can cover a collection and its
        // objects.
        if (r.path.starts_with(it->path)) {
          FakeResponse resp = StatusResponse(it->code, it->reason, it->message);
          // Only a positive count is used up: with 2, the first match leaves 1 and the second
          // reaches 0 and removes the entry. A count of -1 is never lowered. The response is built
          // before the erase because erasing invalidates `it`.
          if (it->count > 0 && --it->count == 0) failures_.erase(it);
          return resp;
        }
      }
      const std::string w = r.Query("watch");
      // These are the true values that Go's ParseBool accepts, except that any other text, like a
      // missing parameter, counts as no watch.
      bool watch = w == "1" || w == "t" || w == "T" || w == "true" || w == "True" || w == "TRUE";
      if (!watch && r.method == "GET" && hanging_.count(r.path)) {
        // Waiting releases `mu_`, so control calls and other requests go on meanwhile. Once the
        // path is taken off the hanging set, the request continues below and gets its normal
        // answer; at shutdown it gets a 503 instead.
        cv_.wait(l, [&] { return stopping_ || !hanging_.count(r.path); });
        if (stopping_) return StatusResponse(503, "ServiceUnavailable", "the server is shutting down");
      }
    }
    if (r.path == "/api") {
      return JSONResponse(
          {{"kind", "APIVersions"},
           {"versions", {"v1"}},
           {"serverAddressByClientCIDRs", {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", "127.0.0.1"}}}}});
    }
    if (r.path == "/apis") return JSONResponse(Groups());
    // Three slashes mark a group-version document: "/apis/apps/v1" has three, while
    // "/apis/apps/v1/replicasets" has four and is a collection. The core group has no group part,
    // so it is matched by name.
    if (r.path == "/api/v1" || (r.path.starts_with("/apis/") && std::count(r.path.begin(), r.path.end(), '/') == 3)) {
      return Resources(r.path);
    }
    // Covers the collection and object paths of the resource; the group's discovery document was
    // already dealt with by `Resources` above.
    if (r.path.starts_with("/apis/monitoring.coreos.com/") && !CRDInstalled()) {
      return StatusResponse(404, "NotFound", "the server could not find the requested resource");
    }
    if (r.path.starts_with("/api/v1/nodes/")) {
      // For "/api/v1/nodes/n1/proxy/metrics" the rest is "n1/proxy/metrics", which gives the node
      // part "n1" and the path "/metrics". A plain "/api/v1/nodes/n1" has no further slash and
      // falls through.
      std::string rest = r.path.substr(std::string("/api/v1/nodes/").size());
      auto slash = rest.find('/');
      if (slash != std::string::npos && rest.substr(slash).starts_with("/proxy")) {
        return NodeProxy(r, rest.substr(0, slash), rest.substr(slash + std::string("/proxy").size()));
      }
    }
    return std::nullopt;
  }

  // Takes `mu_`, which is not recursive, so this must not be called with the lock held. `API`
  // reaches its calls only after the block that locks has ended.
  bool CRDInstalled() {
    std::lock_guard l(mu_);
    return crd_installed_;
  }

  json Groups() {
    json groups = json::array();
    std::map<std::string, bool> seen;
    for (const auto& k : Kinds()) {
      auto slash = k.api_version.find('/');
      // An api_version without a slash is the core "v1", which is announced under /api and not as
      // a group.
      if (slash == std::string::npos) continue;
      std::string group = k.api_version.substr(0, slash);
      // Keeps a group from being listed twice when several kinds share it. While the
      // ServiceMonitor resource is switched off its group vanishes altogether, as on a cluster
      // where the definition was never installed.
      if (seen[group] || (group == "monitoring.coreos.com" && !CRDInstalled())) continue;
      seen[group] = true;
      json v = {{"groupVersion", k.api_version}, {"version", k.api_version.substr(slash + 1)}};
      groups.push_back({{"name", group}, {"versions", json::array({v})}, {"preferredVersion", v}});
    }
    return {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}};
  }

  // Turns the path into a group-version ("/apis/apps/v1" becomes "apps/v1") and lists the table
  // rows that carry it.
  FakeResponse Resources(const std::string& path) {
    std::string gv = path == "/api/v1" ? "v1" : path.substr(std::string("/apis/").size());
    if (gv == "monitoring.coreos.com/v1" && !CRDInstalled()) {
      return StatusResponse(404, "NotFound", "the server could not find the requested resource");
    }
    json resources = json::array();
    const std::vector<std::string> verbs = {"create", "delete", "get", "list", "patch", "update", "watch"};
    for (const auto& k : Kinds()) {
      if (k.api_version != gv) continue;
      json res = {
          {"name", k.plural}, {"singularName", ""}, {"namespaced", k.namespaced}, {"kind", k.kind}, {"verbs", verbs}};
      if (!k.short_name.empty()) res["shortNames"] = {k.short_name};
      resources.push_back(res);
      // Subresources have entries of their own in discovery, named "parent/sub". They have no
      // table row because nothing is stored for them.
      if (k.kind == "Pod") {
        resources.push_back({{"name", "pods/portforward"},
                             {"singularName", ""},
                             {"namespaced", true},
                             {"kind", "PodPortForwardOptions"},
                             {"verbs", {"create", "get"}}});
      }
      if (k.kind == "Node") {
        resources.push_back({{"name", "nodes/proxy"},
                             {"singularName", ""},
                             {"namespaced", false},
                             {"kind", "NodeProxyOptions"},
                             {"verbs", {"create", "delete", "get", "patch", "update"}}});
      }
    }
    // An unknown group or version matches no row, so it ends here as a 404 and needs no separate
    // check.
    if (resources.empty()) return StatusResponse(404, "NotFound", "the server could not find the requested resource");
    return JSONResponse(
        {{"kind", "APIResourceList"}, {"apiVersion", "v1"}, {"groupVersion", gv}, {"resources", resources}});
  }

  // GET /api/v1/nodes/[SCHEME:]NAME[:PORT]/proxy/PATH: the node's first address in the API server's preferred
  // order, at the kubelet port unless one is given, over HTTPS with the server's client certificate.
  FakeResponse NodeProxy(const FakeRequest& r, const std::string& node_part, std::string path) {
    std::vector<std::string> parts;
    // Splits at each colon and keeps empty parts: "n1" gives one part, "n1:10250" two and
    // "https:n1:10250" three. With "n1:" the port is empty and is looked up in the node's status
    // below.
    for (size_t s = 0;;) {
      auto c = node_part.find(':', s);
      parts.push_back(node_part.substr(s, c == std::string::npos ? std::string::npos : c - s));
      if (c == std::string::npos) break;
      s = c + 1;
    }
    std::string scheme = "https", name, port;
    if (parts.size() == 1) {
      name = parts[0];
    } else if (parts.size() == 2) {
      name = parts[0];
      port = parts[1];
    } else if (parts.size() == 3) {
      scheme = parts[0];
      name = parts[1];
      port = parts[2];
    } else {
      return StatusResponse(400, "BadRequest", "invalid node request " + node_part);
    }
    auto node = api_.Object("/api/v1/nodes", "", name);
    if (!node) return StatusResponse(404, "NotFound", "nodes \"" + name + "\" not found");
    std::string address;
    const json addresses = (*node)["status"].value("addresses", json::array());
    // The outer loop runs over types, so preference beats the order in the node's status: with an
    // InternalIP listed before a Hostname, the Hostname is still taken. Within one type the first
    // non-empty address wins.
    for (const char* type : {"Hostname", "InternalDNS", "InternalIP", "ExternalDNS", "ExternalIP"}) {
      for (const auto& a : addresses) {
        if (address.empty() && a.value("type", "") == type) address = a.value("address", "");
      }
    }
    if (address.empty()) return StatusResponse(503, "ServiceUnavailable", "no preferred addresses found");
    if (port.empty()) {
      port = std::to_string((*node)["status"]["daemonEndpoints"]["kubeletEndpoint"].value("Port", 10250));
    }
    if (path.empty()) path = "/";
    // The query is cut from the raw target and passed on as the client sent it, question mark
    // included, because `path` carries none.
    auto q = r.target.find('?');
    std::string url = scheme + "://" + address + ":" + port + path + (q == std::string::npos ? "" : r.target.substr(q));

    CURL* curl = curl_easy_init();
    std::string body, content_type = "text/plain";
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // `curl_easy_setopt` needs. Returning anything but the full byte count would make curl abort
    // the transfer.
    auto write = +[](char* p, size_t size, size_t n, void* out) {
      static_cast<std::string*>(out)->append(p, size * n);
      return size * n;
    };
    const auto& pki = SharedTestPKI();
    // `curl_blob` takes a non-const pointer, hence the cast; with CURL_BLOB_COPY curl makes its
    // own copy and leaves the shared PEM text alone.
    curl_blob ca{const_cast<char*>(pki.ca_pem.data()), pki.ca_pem.size(), CURL_BLOB_COPY};
    curl_blob cert{const_cast<char*>(pki.client_cert_pem.data()), pki.client_cert_pem.size(), CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(pki.client_key_pem.data()), pki.client_key_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(curl, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // curl does not copy POSTFIELDS, so `r.body` has to live until the transfer is done, which it
    // does here. The explicit size lets a body contain zero bytes. The method stays the one set by
    // CUSTOMREQUEST above.
    if (!r.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body.size()));
    }
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    char* ct = nullptr;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The pointer belongs to the curl handle, so the text is copied before the cleanup. It is null
    // when the answer has no Content-Type, and then "text/plain" stays.
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &ct);
    if (ct != nullptr) content_type = ct;
    std::string err = curl_easy_strerror(rc);
    curl_easy_cleanup(curl);
    // Only a failed transfer counts here, such as a refused connection, a TLS error or the
    // 30-second timeout. A 404 or 500 from the kubelet is a successful transfer and is passed on
    // with its own status and body.
    if (rc != CURLE_OK) {
      return StatusResponse(503, "ServiceUnavailable", "error trying to reach service: " + err);
    }
    return FakeResponse{static_cast<int>(status), content_type, body, {}};
  }

  // POST /api/v1/namespaces/NS/pods/NAME/portforward with a SPDY upgrade.
  void PortForward(const FakeRequest& r, RawConn& conn) {
    // The handler has the bare connection and no response object, so a refusal is written out as a
    // complete HTTP/1.1 answer and the connection is closed.
    auto fail = [&](const FakeResponse& resp) {
      conn.Write("HTTP/1.1 " + std::to_string(resp.status) + " Error\r\nContent-Type: application/json\r\n" +
                 "Content-Length: " + std::to_string(resp.body.size()) + "\r\nConnection: close\r\n\r\n" + resp.body);
      conn.Close();
    };
    const std::string prefix = "/api/v1/namespaces/";
    if (r.method != "POST" || !r.path.starts_with(prefix) || !r.path.ends_with("/portforward")) {
      return fail(StatusResponse(400, "BadRequest", "upgrade requests go to a pod's portforward"));
    }
    std::string rest = r.path.substr(prefix.size());
    auto s1 = rest.find('/');
    std::string ns = rest.substr(0, s1);
    std::string tail = s1 == std::string::npos ? "" : rest.substr(s1 + 1);  // pods/NAME/portforward
    if (!tail.starts_with("pods/")) return fail(StatusResponse(404, "NotFound", "not found"));
    // Cuts the name out from between the two fixed parts: "pods/web/portforward" has 20
    // characters, less 5 for "pods/" and 12 for "/portforward" leaves the 3 of "web".
    std::string name = tail.substr(5, tail.size() - 5 - std::string("/portforward").size());
    auto pod = api_.Object("/api/v1/pods", ns, name);
    if (!pod) return fail(StatusResponse(404, "NotFound", "pods \"" + name + "\" not found"));
    std::string ip = (*pod)["status"].value("podIP", "");
    peer_.Serve(r, conn, IsLoopback(ip) ? ip : "127.0.0.1");
  }

  std::optional<FakeResponse> Kubelet(const FakeRequest& r) {
    // Built from the API server's objects at each request, so a pod created or deleted through the
    // control URL shows at once. This comes before the texts set by POST /kubelet, which therefore
    // cannot replace /pods.
    if (r.path == "/pods") {
      json items = json::array();
      for (const auto& p : api_.Objects("/api/v1/pods")) {
        if (p["spec"].value("nodeName", "") == *kubelet_node_) items.push_back(p);
      }
      return JSONResponse({{"kind", "PodList"}, {"apiVersion", "v1"}, {"metadata", json::object()}, {"items", items}});
    }
    {
      std::lock_guard l(mu_);
      // Checked before the built-in answers, so a set text replaces /healthz and the metrics paths
      // and can also add new ones.
      if (auto it = kubelet_texts_.find(r.path); it != kubelet_texts_.end()) return TextResponse(200, it->second);
    }
    if (r.path == "/healthz") return TextResponse(200, "ok");
    if (r.path == "/metrics") {
      size_t running = 0;
      // The comparison yields 0 or 1, so the sum is the number of pods whose nodeName is this
      // kubelet's node.
      for (const auto& p : api_.Objects("/api/v1/pods")) running += p["spec"].value("nodeName", "") == *kubelet_node_;
      return TextResponse(200,
                          "# TYPE kubelet_running_pods gauge\nkubelet_running_pods " + std::to_string(running) + "\n");
    }
    // Both paths emit one sample per container of this node's pods, with fixed values (1.5 and 3),
    // so a test can predict the output from the objects alone.
    if (r.path == "/metrics/cadvisor" || r.path == "/metrics/probes") {
      bool cadvisor = r.path == "/metrics/cadvisor";
      std::string out =
          cadvisor ? "# TYPE container_cpu_usage_seconds_total counter\n" : "# TYPE prober_probe_total counter\n";
      for (const auto& p : api_.Objects("/api/v1/pods")) {
        if (p["spec"].value("nodeName", "") != *kubelet_node_) continue;
        std::string ns = p["metadata"].value("namespace", ""), pod = p["metadata"].value("name", "");
        for (const auto& c : p["spec"].value("containers", json::array())) {
          std::string cn = c.value("name", "");
          if (cadvisor) {
            out += "container_cpu_usage_seconds_total{container=\"" + cn + "\",id=\"/kubepods/" + pod + "/" + cn +
                   "\",image=\"" + c.value("image", "") + "\",name=\"" + cn + "\",namespace=\"" + ns + "\",pod=\"" +
                   pod + "\"} 1.5\n";
          } else {
            out += "prober_probe_total{container=\"" + cn + "\",namespace=\"" + ns + "\",pod=\"" + pod +
                   "\",pod_uid=\"" + p["metadata"].value("uid", "") +
                   "\",probe_type=\"Liveness\",result=\"successful\"} 3\n";
          }
        }
      }
      return TextResponse(200, out);
    }
    return TextResponse(404, "404 page not found\n");
  }

  std::optional<FakeResponse> Control(const FakeRequest& r) {
    json body;
    if (!r.body.empty()) {
      // Parsing with exceptions off gives a discarded value for bad JSON, answered with a 400
      // here. With no request body `body` stays null, which is fine for calls that never look at
      // it, such as /compact.
      body = json::parse(r.body, nullptr, false);
      if (body.is_discarded()) return JSONResponse({{"error", "the body is not JSON"}}, 400);
    }
    const bool silent = r.Query("silent") == "true";
    auto ok = [] { return JSONResponse({{"ok", true}}); };
    auto bad = [](const std::string& e) { return JSONResponse({{"error", e}}, 400); };
    // Reading a field of a null or non-object body, or one of the wrong type, throws a json
    // exception; the handler at the end turns it into a 400, so the calls below do not check types
    // themselves.
    try {
      if (r.method == "POST" && (r.path == "/objects/create" || r.path == "/objects/update")) {
        // "/objects/" is 9 characters long, so what remains is "create" or "update", the very
        // words `Store` expects.
        std::string err = Store(ObjectsOf(body), r.path.substr(9), silent);
        return err.empty() ? ok() : bad(err);
      }
      if (r.method == "POST" && r.path == "/objects/delete") {
        const Kind* k = FindKind(body.value("kind", ""));
        if (k == nullptr) return bad("unknown kind");
        // Must match how `Store` files objects: cluster-scoped kinds such as Node are looked up
        // with an empty namespace, whatever the body says.
        std::string ns = k->namespaced ? body.value("namespace", "default") : "";
        if (!api_.Object(k->collection, ns, body.value("name", ""))) return bad("no such object");
        if (silent) {
          api_.DeleteSilently(k->collection, ns, body.value("name", ""));
        } else {
          api_.Delete(k->collection, ns, body.value("name", ""));
        }
        return ok();
      }
      if (r.method == "POST" && r.path == "/compact") {
        api_.Compact();
        return ok();
      }
      if (r.method == "POST" && r.path == "/cut-watches") {
        api_.CutWatches();
        return ok();
      }
      if (r.method == "POST" && r.path == "/expire-continue") {
        api_.ExpireContinueTokens();
        return ok();
      }
      if (r.method == "POST" && r.path == "/bookmark") {
        const Kind* k = FindKind(body.value("kind", ""));
        if (k == nullptr) return bad("unknown kind");
        api_.SendBookmark(k->collection);
        return ok();
      }
      if (r.method == "POST" && r.path == "/hang-lists") {
        {
          std::lock_guard l(mu_);
          // A missing "on" means true, so naming a path is enough to start hanging it.
          if (body.value("on", true)) {
            hanging_.insert(body.value("path", ""));
          } else {
            hanging_.erase(body.value("path", ""));
          }
        }
        // Wakes all waiting lists; each tests its own path again, so those whose path is still in
        // the set go back to sleep.
        cv_.notify_all();
        return ok();
      }
      if (r.method == "POST" && r.path == "/fail") {
        std::lock_guard l(mu_);
        std::string path = body.value("path", "");
        // A new failure replaces an earlier one for exactly the same path, so counts do not add
        // up. Code 0 stops after this removal, which is how a failure is cleared.
        std::erase_if(failures_, [&](const Failure& f) { return f.path == path; });
        int code = body.value("code", 0);
        if (code != 0) {
          failures_.push_back({path, code, body.value("reason", "InternalError"),
                               body.value("message", "an error on the server"), body.value("count", -1)});
        }
        return ok();
      }
      if (r.method == "POST" && r.path == "/version") {
        json v = version_;
        // Merged over the current answer, so fields that are not named keep their values,
        // including those set by earlier calls.
        for (const auto& [k, val] : body.items()) v[k] = val;
        if (body.contains("gitVersion") && !body.contains("major")) {
          // For "v1.20.2" the "v" goes, the text before the first dot gives major "1", and the
          // text up to the next dot gives minor "20". Without a dot, as in "v2", only major
          // changes. A body with its own "major" skips all this.
          std::string g = body["gitVersion"].get<std::string>();
          if (g.starts_with("v")) g.erase(0, 1);
          auto dot = g.find('.');
          v["major"] = g.substr(0, dot);
          if (dot != std::string::npos) {
            std::string minor = g.substr(dot + 1);
            v["minor"] = minor.substr(0, minor.find('.'));
          }
        }
        version_ = v;
        api_.SetVersion(v);
        return ok();
      }
      if (r.method == "POST" && r.path == "/token") {
        api_.SetToken(body.value("token", ""));
        return ok();
      }
      if (r.method == "POST" && r.path == "/crd") {
        std::lock_guard l(mu_);
        crd_installed_ = body.value("servicemonitors", true);
        return ok();
      }
      if (r.method == "POST" && r.path == "/kubelet") {
        std::lock_guard l(mu_);
        kubelet_texts_[body.value("path", "")] = body.value("body", "");
        return ok();
      }
      if (r.method == "GET" && r.path == "/requests") {
        json out = json::array();
        std::string prefix = r.Query("path");
        for (const auto& q : api_.Requests()) {
          // Without a "path" parameter the prefix is empty, which every path starts with, so all
          // requests are returned.
          if (!q.path.starts_with(prefix)) continue;
          out.push_back({{"method", q.method}, {"path", q.path}, {"query", q.query}, {"headers", q.headers}});
        }
        return JSONResponse(out);
      }
      if (r.method == "GET" && r.path == "/streams") return JSONResponse(peer_.Streams());
      if (r.method == "GET" && r.path == "/watches") return JSONResponse({{"open", api_.OpenWatches()}});
      if (r.method == "GET" && r.path == "/objects") {
        const Kind* k = FindKind(r.Query("kind"));
        if (k == nullptr) return bad("unknown kind");
        return JSONResponse(api_.Objects(k->collection));
      }
    } catch (const json::exception& e) {
      return bad(e.what());
    }
    return JSONResponse({{"error", "no such control call"}}, 404);
  }

  struct Failure {
    std::string path;
    int code;
    std::string reason, message;
    // Answers left to give; a negative count never runs out.
    int count;
  };

  // The state the handlers use is declared first: the servers, whose threads run the handlers, go first.
  std::mutex mu_;
  // Used with `mu_`; signalled when `hanging_` or `stopping_` changes.
  std::condition_variable cv_;
  bool stopping_ = false;
  bool crd_installed_ = true;
  std::set<std::string> hanging_;
  std::vector<Failure> failures_;
  // Kubelet path to the text it answers there, filled by POST /kubelet.
  std::map<std::string, std::string> kubelet_texts_;
  // Set in the constructor and not changed afterwards, so the handlers read it without the lock.
  std::optional<std::string> kubelet_node_;
  SpdyPeer peer_;
  json version_ = {{"major", "1"},
                   {"minor", "30"},
                   {"gitVersion", "v1.30.2"},
                   {"gitCommit", "abc"},
                   {"gitTreeState", "clean"},
                   {"buildDate", "2024-06-11T20:20:00Z"},
                   {"goVersion", "go1.22.4"},
                   {"compiler", "gc"},
                   {"platform", "linux/amd64"}};
  FakeAPIServer api_;
  FakeAPIServer control_;
  std::optional<FakeAPIServer> kubelet_;
};

int Usage() {
  std::cerr << "usage: fake_kube_api --dir DIR [--objects DIR] [--token TOKEN] [--namespace NS] "
               "[--kubelet-node NAME]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, objects_dir, token = "test-token", ns = "default";
  std::optional<std::string> kubelet_node;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Every option takes a value, so a last argument standing alone is an error whatever it is.
    // The value is taken as it comes, even if it begins with dashes.
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--dir") {
      dir = v;
    } else if (a == "--objects") {
      objects_dir = v;
    } else if (a == "--token") {
      token = v;
    } else if (a == "--namespace") {
      ns = v;
    } else if (a == "--kubelet-node") {
      kubelet_node = v;
    } else {
      return Usage();
    }
  }
  if (dir.empty()) return Usage();

  // Blocked before the servers below start their threads, which inherit the mask. Otherwise a
  // SIGTERM could be delivered to one of those threads and end the process instead of reaching
  // `sigwait`.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A client that hangs up in the middle of an answer would otherwise kill the process through
  // SIGPIPE; ignored, the write just fails with an error.
  signal(SIGPIPE, SIG_IGN);
  // Done while there are no server threads yet, because curl's global setup is not thread-safe in
  // every build and `NodeProxy` uses curl from a handler.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const auto& pki = SharedTestPKI();
  FakeKubeAPI fake(token, kubelet_node);
  if (!objects_dir.empty()) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(objects_dir)) {
      if (e.path().extension() == ".json") files.push_back(e.path());
    }
    // Directory iteration has no defined order; sorting makes the load order, and with it the
    // history that watches see, the same in every run.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      json doc = json::parse(ReadFile(f), nullptr, false);
      if (doc.is_discarded()) {
        std::cerr << "fake_kube_api: " << f << " is not JSON\n";
        return 1;
      }
      // Any bad file ends the program before ready.json is written, so a script should watch for
      // the exit as well as for that file.
      if (std::string err = fake.Store(ObjectsOf(doc), "create", false); !err.empty()) {
        std::cerr << "fake_kube_api: " << f << ": " << err << "\n";
        return 1;
      }
    }
  }
  fake.EnsureKubeletNode();

  std::filesystem::path d(dir);
  WriteFile(d / "ca.crt", pki.ca_pem);
  WriteFile(d / "client.crt", pki.client_cert_pem);
  WriteFile(d / "client.key", pki.client_key_pem);
  WriteFile(d / "token", token);
  WriteFile(d / "serviceaccount" / "token", token);
  WriteFile(d / "serviceaccount" / "ca.crt", pki.ca_pem);
  WriteFile(d / "serviceaccount" / "namespace", ns);
  // Made absolute because kubeconfig readers resolve a relative path against the kubeconfig's own
  // directory: with "--dir out", "out/ca.crt" would be sought as "out/out/ca.crt".
  std::string ca_path = std::filesystem::absolute(d / "ca.crt").string();
  WriteFile(d / "kubeconfig",
            "apiVersion: v1\nkind: Config\ncurrent-context: fake\nclusters:\n- name: fake\n"
            "  cluster:\n    server: " +
                fake.APIURL() + "\n    certificate-authority: " + ca_path +
                "\nusers:\n- name: fake\n  user:\n    token: " + token +
                "\ncontexts:\n- name: fake\n  context:\n    cluster: fake\n    user: fake\n"
                "    namespace: " +
                ns + "\n");
  // Written last, since its appearance tells a waiting test that the objects are loaded, the
  // servers have their ports and all other files are in place.
  WriteFile(d / "ready.json",
            json{{"api", fake.APIURL()}, {"control", fake.ControlURL()}, {"kubelet_port", fake.KubeletPort()}}.dump());

  int sig = 0;
  sigwait(&signals, &sig);
  // Lets hanging lists finish before `fake` goes out of scope and its servers are destroyed.
  fake.Stop();
  return 0;
}
