/*
 * Asks one Marathon server, drawn at random for each refresh, for its apps with their tasks and
 * makes one target group per app. ParseApps walks the JSON and calls AppGroup, which settles the
 * app's list of ports first and then makes a target for each task and port. The callback built in
 * NewDiscoverer compares the app ids with those of the previous successful refresh and adds an
 * empty group for each one that is gone. An error in any app fails the whole refresh and leaves
 * the remembered ids as they were.
 */
#include "discovery/prometheus/sd/marathon.h"

#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "discovery/prometheus/sd/go_json.h"
#include "discovery/prometheus/sd/http_client.h"
#include "discovery/prometheus/sd/refresh.h"
#include "discovery/prometheus/sd/values.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using gojson::Element;

// Reads a signed 64-bit number first, so that a negative or too large value is reported instead of
// wrapping around. The limits are those of uint32: -1 is an error, 4294967295 passes.
Result<uint32_t> Port(Element obj, std::string_view key) {
  int64_t v = 0;
  if (auto ok = gojson::Member(obj, key, v); !ok) return Fail(ok.error());
  if (v < 0 || v > int64_t(UINT32_MAX)) {
    return Fail(errors::Errorf("json: cannot unmarshal number {} into Go struct field {} of type uint32", v, key));
  }
  return uint32_t(v);
}

// Each element of the array at obj[key] (absent or null: none).
template <class F>
Result<void> Each(Element obj, std::string_view key, F&& f) {
  // The first error, from a type check or from f, ends the walk and is returned; elements before
  // it have already been handed to f.
  auto a = gojson::Field(obj, key);
  if (!a) return {};
  if (auto ok = gojson::ExpectArray(*a, key); !ok) return ok;
  simdjson::dom::array arr;
  // get returns an error code, so a true result means there is no array to walk.
  if (a->get_array().get(arr)) return {};
  for (Element e : arr) {
    if (auto ok = gojson::ExpectObject(e, key); !ok) return ok;
    if (auto ok = f(e); !ok) return ok;
  }
  return {};
}

// ports[i] and labels[i] belong to the same mapping. Labels may be the shorter list: ports
// borrowed from a task come without any, so check the size before indexing.
struct PortList {
  std::vector<uint32_t> ports;
  std::vector<gojson::StringPairs> labels;
};

// Takes containerPort on a container network and hostPort otherwise. For hostPort 0 and
// containerPort 8080 that gives 8080 or 0, and AppGroup can later replace the 0 with the task's
// own port. Both numbers are read in either case, so a malformed one is an error even when it is
// not used.
Result<PortList> Mappings(Element obj, std::string_view key, bool container_net) {
  PortList out;
  auto ok = Each(obj, key, [&](Element m) -> Result<void> {
    auto host = Port(m, "hostPort");
    if (!host) return Fail(host.error());
    auto cont = Port(m, "containerPort");
    if (!cont) return Fail(cont.error());
    gojson::StringPairs ls;
    if (auto l = gojson::Member(m, "labels", ls); !l) return l;
    out.ports.push_back(container_net ? *cont : *host);
    out.labels.push_back(std::move(ls));
    return {};
  });
  if (!ok) return Fail(ok.error());
  return out;
}

// The id, image and app labels go on the group, while address, task, port index and port labels go
// on each target. An app without tasks gives a group without targets.
Result<TargetGroup> AppGroup(Element app) {
  std::string id, image;
  gojson::StringPairs app_labels;
  bool require_ports = false;
  // All three members are read when the list is built; the loop then returns the first error in
  // this order.
  for (auto ok : {gojson::Member(app, "id", id), gojson::Member(app, "labels", app_labels),
                  gojson::Member(app, "requirePorts", require_ports)}) {
    if (!ok) return Fail(ok.error());
  }
  bool container_net = false;
  bool first_network = true;
  auto nets = Each(app, "networks", [&](Element n) -> Result<void> {
    std::string mode;
    if (auto ok = gojson::Member(n, "mode", mode); !ok) return ok;
    // Only the first network decides. The others are still read, so a mode of the wrong type among
    // them is an error. Without networks container_net stays false.
    if (first_network) container_net = mode == "container";
    first_network = false;
    return {};
  });
  if (!nets) return Fail(nets.error());

  // Filled by the first source that has any ports: container.portMappings, docker.portMappings,
  // then portDefinitions. The prefix must be set together with it, because it names the labels
  // after the source they came from.
  PortList list;
  std::string prefix;
  auto container = gojson::Field(app, "container");
  std::optional<Element> docker;
  if (container) {
    if (auto ok = gojson::ExpectObject(*container, "container"); !ok) return Fail(ok.error());
    docker = gojson::Field(*container, "docker");
    if (docker) {
      if (auto ok = gojson::ExpectObject(*docker, "docker"); !ok) return Fail(ok.error());
      if (auto ok = gojson::Member(*docker, "image", image); !ok) return Fail(ok.error());
    }
  }
  // Marathon 1.5 moved the mappings from container.docker to container; port definitions serve apps without any.
  if (container) {
    auto m = Mappings(*container, "portMappings", container_net);
    if (!m) return Fail(m.error());
    // The comma makes this one statement, so both assignments depend on the if. An empty mapping
    // list leaves the choice to the next source.
    if (!m->ports.empty()) list = std::move(*m), prefix = "__meta_marathon_port_mapping_label_";
  }
  if (list.ports.empty() && docker) {
    auto m = Mappings(*docker, "portMappings", container_net);
    if (!m) return Fail(m.error());
    if (!m->ports.empty()) list = std::move(*m), prefix = "__meta_marathon_port_mapping_label_";
  }
  if (list.ports.empty()) {
    PortList defs;
    auto ok = Each(app, "portDefinitions", [&](Element d) -> Result<void> {
      auto port = Port(d, "port");
      if (!port) return Fail(port.error());
      gojson::StringPairs ls;
      if (auto l = gojson::Member(d, "labels", ls); !l) return l;
      // Without requirePorts the port is the service port, not the one the task listens on: that comes from
      // the task.
      defs.ports.push_back(require_ports ? *port : 0);
      defs.labels.push_back(std::move(ls));
      return {};
    });
    if (!ok) return Fail(ok.error());
    // Definitions whose ports are all 0 still count as a list: they fix the number of ports and
    // their labels, and the tasks supply the numbers.
    if (!defs.ports.empty()) list = std::move(defs), prefix = "__meta_marathon_port_definition_label_";
  }

  TargetGroup g;
  // The refresh callback uses this id to recognise the app from one refresh to the next.
  g.source = id;
  {
    std::map<std::string, std::string> ls{{"__meta_marathon_app", id}, {"__meta_marathon_image", image}};
    // If two label names become the same after SanitizeLabelName, the later one in app_labels
    // wins.
    for (const auto& [k, v] : app_labels) ls["__meta_marathon_app_label_" + SanitizeLabelName(k)] = v;
    g.labels = labels::Labels::FromMap(ls);
  }
  auto tasks = Each(app, "tasks", [&](Element t) -> Result<void> {
    std::string task_id, host, ip;
    std::vector<uint32_t> task_ports;
    if (auto ok = gojson::Member(t, "id", task_id); !ok) return ok;
    if (auto ok = gojson::Member(t, "host", host); !ok) return ok;
    if (auto ports = gojson::Field(t, "ports")) {
      if (auto ok = gojson::ExpectArray(*ports, "ports"); !ok) return ok;
      simdjson::dom::array arr;
      if (!ports->get_array().get(arr)) {
        for (Element p : arr) {
          int64_t v = 0;
          if (auto ok = gojson::Int(p, v, "ports"); !ok) return ok;
          // The same limits as in Port, repeated because these are bare array elements and not
          // members of an object.
          if (v < 0 || v > int64_t(UINT32_MAX))
            return Fail(
                errors::Errorf("json: cannot unmarshal number {} into Go struct field ports of type uint32", v));
          task_ports.push_back(uint32_t(v));
        }
      }
    }
    bool first_ip = true;
    if (auto ok = Each(t, "ipAddresses",
                       [&](Element a) -> Result<void> {
                         std::string addr;
                         if (auto r = gojson::Member(a, "ipAddress", addr); !r) return r;
                         // Only the first address is kept, though the others are still checked for
                         // their type.
                         if (first_ip) ip = addr;
                         first_ip = false;
                         return {};
                       });
        !ok) {
      return ok;
    }
    // A task of an app without ports of its own lends its ports to the list, which the app's later tasks then
    // keep (they get this task's numbers).
    if (list.ports.empty() && !task_ports.empty()) list.ports = task_ports;
    // On a container network the task is reached at its own address, as long as it lists one;
    // otherwise at the host it runs on.
    const std::string& target_host = container_net && !first_ip ? ip : host;
    for (size_t i = 0; i < list.ports.size(); ++i) {
      uint32_t port = list.ports[i];
      // A 0 is filled from the same position in the task's ports, and only if both lists have the
      // same length, since otherwise the positions would not correspond. With {0, 8080} and task
      // ports {31001, 31002} the targets get 31001 and 8080; with a single task port the 0 stays.
      if (port == 0 && task_ports.size() == list.ports.size()) port = task_ports[i];
      std::map<std::string, std::string> ls{{"__address__", JoinHostPort(target_host, std::to_string(port))},
                                            {"__meta_marathon_task", task_id},
                                            {"__meta_marathon_port_index", std::to_string(i)}};
      // The list can have more ports than labels when its numbers came from a task.
      if (i < list.labels.size()) {
        for (const auto& [k, v] : list.labels[i]) ls[prefix + SanitizeLabelName(k)] = v;
      }
      g.targets.push_back(labels::Labels::FromMap(ls));
    }
    return {};
  });
  if (!tasks) return Fail(tasks.error());
  return g;
}

// Strips white space at both ends, such as the newline that usually ends a token file. The casts
// are needed because isspace is undefined for negative char values.
std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t b = 0;
  while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  return s.substr(b);
}

// Opens the file anew on every call, so a token replaced on disk is picked up by the next refresh.
// The result is empty for a file with nothing but white space.
Result<std::string> ReadToken(const std::string& path) {
  std::ifstream in(path);
  if (!in)
    return Fail(errors::Errorf("unable to read auth token file {}: open {}: no such file or not readable", path, path));
  std::stringstream s;
  s << in.rdbuf();
  return Trim(s.str());
}

}  // namespace

Result<void> MarathonSDConfig::Validate() {
  // The checks below allow only one kind of credentials at a time. Their order decides which
  // message a config with several problems gets.
  const bool token = !auth_token.empty() || !auth_token_file.empty();
  // The refresh relies on this: it draws an index from 0 to servers.size() - 1, which would wrap
  // around for an empty list.
  if (servers.empty()) return Fail(errors::New("marathon_sd: must contain at least one Marathon server"));
  if (!auth_token.empty() && !auth_token_file.empty()) {
    return Fail(errors::New("marathon_sd: at most one of auth_token & auth_token_file must be configured"));
  }
  if (http_client_config.basic_auth && token) {
    return Fail(errors::New("marathon_sd: at most one of basic_auth, auth_token & auth_token_file must be configured"));
  }
  if ((!http_client_config.bearer_token.empty() || !http_client_config.bearer_token_file.empty()) && token) {
    return Fail(
        errors::New("marathon_sd: at most one of bearer_token, bearer_token_file, auth_token & auth_token_file must be "
                    "configured"));
  }
  if (http_client_config.authorization && token) {
    return Fail(
        errors::New("marathon_sd: at most one of auth_token, auth_token_file & authorization must be configured"));
  }
  if (auto ok = http_client_config.Validate(); !ok) return ok;
  if (auto ok = ValidateRefreshInterval("marathon_sd_configs", refresh_interval.get()); !ok) return ok;
  return {};
}

// Has to run before NewDiscoverer, which opens auth_token_file under the path stored here.
void MarathonSDConfig::SetDirectory(std::string_view dir) {
  auth_token_file = JoinDir(dir, auth_token_file);
  http_client_config.SetDirectory(dir);
}

namespace marathon {

// The parser owns the parsed document and ends with this function, so the groups must hold copies
// and no Element may be kept in them. Groups come in the order of the answer.
Result<std::vector<TargetGroup>> ParseApps(std::string_view body) {
  simdjson::dom::parser parser;
  auto doc = gojson::Parse(parser, body);
  if (!doc) return Fail(doc.error());
  if (auto ok = gojson::ExpectObject(*doc, "appList"); !ok) return Fail(ok.error());
  std::vector<TargetGroup> groups;
  auto ok = Each(*doc, "apps", [&](Element app) -> Result<void> {
    auto g = AppGroup(app);
    if (!g) return Fail(g.error());
    groups.push_back(std::move(*g));
    return {};
  });
  if (!ok) return Fail(ok.error());
  return groups;
}

}  // namespace marathon

Result<std::unique_ptr<Discoverer>> MarathonSDConfig::NewDiscoverer(const DiscovererOptions& options) const {
  // Reads the token file once up front, so that an unreadable one fails here and not at the first
  // refresh. The value is dropped, as each refresh reads the file again.
  if (!auth_token_file.empty()) {
    if (auto t = ReadToken(auth_token_file); !t) return Fail(t.error());
  }
  auto http = HTTPClient::New(http_client_config, options);
  if (!http) return Fail(http.error());
  // Holds its own copy of the config, so the callback does not depend on the MarathonSDConfig it
  // was made from. Copies of the callback share one instance. rng and last_sources change on each
  // refresh without a lock here, so refreshes must not overlap.
  struct Shared {
    MarathonSDConfig config;
    std::shared_ptr<HTTPClient> http;
    std::mt19937_64 rng{std::random_device{}()};
    std::set<std::string> last_sources;  // the apps of the last refresh, whose groups a vanished app empties
  };
  auto s = std::make_shared<Shared>(Shared{*this, std::move(*http)});
  RefreshOptions ro;
  ro.mechanism = "marathon";
  ro.interval = refresh_interval.get();
  ro.refresh = [s](const core::Context& ctx) -> Result<std::vector<TargetGroup>> {
    const auto& servers = s->config.servers;
    // Both bounds of the distribution are inclusive, hence size() - 1. A failed request is not
    // repeated on another server; the next refresh draws again.
    const std::string url =
        servers[std::uniform_int_distribution<size_t>(0, servers.size() - 1)(s->rng)] + "/v2/apps/?embed=apps.tasks";
    HTTPRequest req;
    req.url = url;
    req.headers.emplace_back("Accept", "");  // no Accept header, as the peer's own clients send
    std::string token = s->config.auth_token.Reveal();
    // The token from the file takes the place of auth_token; Validate refuses a config that sets
    // both.
    if (!s->config.auth_token_file.empty()) {
      auto t = ReadToken(s->config.auth_token_file);
      if (!t) return Fail(t.error());
      token = std::move(*t);
    }
    // With an empty token no header is added here, which leaves authorization to
    // http_client_config.
    if (!token.empty()) req.headers.emplace_back("Authorization", "token=" + token);
    auto resp = s->http->Do(ctx, req);
    if (!resp) return Fail(resp.error());
    // Checked before parsing, so that an error page is reported by its status and not as malformed
    // JSON.
    if (resp->status < 200 || resp->status >= 300) {
      return Fail(errors::Errorf("non 2xx status '{}' response during marathon service discovery", resp->status));
    }
    auto groups = marathon::ParseApps(resp->body);
    if (!groups) return Fail(errors::WithMessagef(groups.error(), "{:?}", url));
    std::set<std::string> sources;
    for (const auto& g : *groups) sources.insert(g.source);
    // If the last refresh saw /a and /b and this one only /a, a group with source /b and no
    // targets is added. It is sent once: /b is not in sources, so the next refresh no longer looks
    // for it.
    for (const auto& old : s->last_sources) {
      if (!sources.contains(old)) {
        TargetGroup gone;
        gone.source = old;
        groups->push_back(std::move(gone));
      }
    }
    // Reached only after a successful answer. A failed refresh keeps the old set, so an app that
    // vanished in the meantime is still noticed later.
    s->last_sources = std::move(sources);
    return std::move(*groups);
  };
  return std::unique_ptr<Discoverer>(new RefreshDiscoverer(options, std::move(ro)));
}

}  // namespace quorv::discovery::prometheus::sd
