/*
 * Decodes shared JSON documents into typed views, with one Reader per parse that carries the first
 * failure. The helpers fetch fields through Reader::Member, which answers null for an absent field
 * and also for everything after a failure, so the code between needs no error checks. Each parser
 * tests the failure once at the end and returns either an error or the finished view, which then
 * takes over the pointer to its document. A null document gives a default view without raw.
 */
#include "discovery/kubernetes/resources/objects.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace quorv::discovery::kubernetes::resources {

namespace {

using json = nlohmann::json;

// A decoding failure: the path of the field and what was wrong with it.
struct Bad {
  std::string field;
  std::string what;
};

// Holds the state of one parse. A failure is sticky and is never cleared here, so a Reader must
// not be reused for a second object.
class Reader {
 public:
  std::optional<Bad> bad;

  // Looks up key in obj; path is where obj itself sits and is what a failure names if obj is not
  // an object. The pointer returned points into obj and lives no longer than it. Null means
  // absent, JSON null or an earlier failure, and callers treat these alike by leaving their output
  // untouched.
  const json* Member(const json& obj, std::string_view key, std::string_view path) {
    if (bad) return nullptr;
    if (!obj.is_object()) {
      Fail(path, "expected an object");
      return nullptr;
    }
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }

  void String(const json& obj, std::string_view key, std::string_view path, std::string& out) {
    const json* v = Member(obj, key, path);
    if (!v) return;
    if (!v->is_string()) return Fail(Join(path, key), "expected a string");
    out = v->get<std::string>();
  }

  void OptString(const json& obj, std::string_view key, std::string_view path, std::optional<std::string>& out) {
    const json* v = Member(obj, key, path);
    if (!v) return;
    if (!v->is_string()) return Fail(Join(path, key), "expected a string");
    out = v->get<std::string>();
  }

  // Goes through an optional so that an absent field keeps the value out already had.
  void Bool(const json& obj, std::string_view key, std::string_view path, bool& out) {
    std::optional<bool> b;
    OptBool(obj, key, path, b);
    if (b) out = *b;
  }

  void OptBool(const json& obj, std::string_view key, std::string_view path, std::optional<bool>& out) {
    const json* v = Member(obj, key, path);
    if (!v) return;
    if (!v->is_boolean()) return Fail(Join(path, key), "expected a boolean");
    out = v->get<bool>();
  }

  void Int32(const json& obj, std::string_view key, std::string_view path, std::optional<int32_t>& out) {
    const json* v = Member(obj, key, path);
    if (!v) return;
    // A number written as 80.0 is stored as floating point and fails here, while 80 passes.
    if (!v->is_number_integer()) return Fail(Join(path, key), "expected an integer");
    const int64_t n = v->get<int64_t>();
    // Checked before the narrowing cast: 2147483648 is reported as out of range and does not turn
    // into a negative number.
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
      return Fail(Join(path, key), "out of range");
    }
    out = static_cast<int32_t>(n);
  }

  void Int32(const json& obj, std::string_view key, std::string_view path, int32_t& out) {
    std::optional<int32_t> n;
    Int32(obj, key, path, n);
    if (n) out = *n;
  }

  // A value that is not a string, null included, fails with its own key in the path, such as
  // "metadata.labels.app". Entries added before the failure stay in out, so the caller has to
  // discard it.
  void StringMap(const json& obj, std::string_view key, std::string_view path,
                 std::map<std::string, std::string>& out) {
    const json* v = Member(obj, key, path);
    if (!v) return;
    if (!v->is_object()) return Fail(Join(path, key), "expected an object");
    for (const auto& [k, val] : v->items()) {
      if (!val.is_string()) return Fail(Join(Join(path, key), k), "expected a string");
      out.emplace(k, val.get<std::string>());
    }
  }

  void Strings(const json& obj, std::string_view key, std::string_view path, std::vector<std::string>& out) {
    const json* v = Member(obj, key, path);
    if (!v) return;
    if (!v->is_array()) return Fail(Join(path, key), "expected a list");
    for (const auto& e : *v) {
      // The message names the list, not the position of the element.
      if (!e.is_string()) return Fail(Join(path, key), "expected a list of strings");
      out.push_back(e.get<std::string>());
    }
  }

  // Calls each(element, element path) for every element of a list.
  template <class F>
  void List(const json& obj, std::string_view key, std::string_view path, F&& each) {
    const json* v = Member(obj, key, path);
    if (!v) return;
    const std::string p = Join(path, key);
    if (!v->is_array()) return Fail(p, "expected a list");
    // Testing bad on each round ends the list after the element that failed. The callback for that
    // element still runs to its end and may append a half-filled entry.
    for (size_t i = 0; i < v->size() && !bad; ++i) {
      const json& e = (*v)[i];
      const std::string ep = fmt::format("{}[{}]", p, i);
      // Null is tolerated as a field but not as an element: [null] fails as "ports[0]", for
      // example.
      if (!e.is_object()) return Fail(ep, "expected an object");
      each(e, ep);
    }
  }

  void Fail(std::string_view field, std::string_view what) {
    // Later failures do not replace the first, so the message points at the earliest field that
    // went wrong in reading order.
    if (!bad) bad = Bad{std::string(field), std::string(what)};
  }

  static std::string Join(std::string_view path, std::string_view key) {
    // The empty path stands for the document root: "" and "spec" give "spec", not ".spec".
    return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
  }
};

// Name and namespace are read first because Invalid puts them in the message; a failure further
// down can then still say which object it was.
void ReadMeta(Reader& r, const json& obj, ObjectMeta& m) {
  const json* meta = r.Member(obj, "metadata", "");
  if (!meta) return;
  r.String(*meta, "name", "metadata", m.name);
  r.String(*meta, "namespace", "metadata", m.namespace_name);
  r.String(*meta, "uid", "metadata", m.uid);
  r.String(*meta, "creationTimestamp", "metadata", m.creation_timestamp);
  // Presence is all that counts; the value is neither type-checked nor kept.
  if (r.Member(*meta, "deletionTimestamp", "metadata")) m.deletion_timestamp_set = true;
  r.StringMap(*meta, "labels", "metadata", m.labels);
  r.StringMap(*meta, "annotations", "metadata", m.annotations);
  r.List(*meta, "ownerReferences", "metadata", [&](const json& e, const std::string& p) {
    OwnerReference o;
    r.String(e, "kind", p, o.kind);
    r.String(e, "name", p, o.name);
    r.Bool(e, "controller", p, o.controller);
    m.owner_references.push_back(std::move(o));
  });
}

// A bad image in the first container of prod/web reads "invalid pod prod/web:
// spec.containers[0].image: expected a string". Both names are empty if metadata could not be
// read.
Error Invalid(std::string_view kind, const ObjectMeta& m, const Bad& b) {
  return errors::Errorf("invalid {} {}/{}: {}: {}", kind, m.namespace_name, m.name, b.field, b.what);
}

// key selects the list under spec, so regular and init containers share one decoder. Nested lists
// extend the element's path, giving "spec.containers[0].ports[1].hostPort".
void ReadContainers(Reader& r, const json& spec, std::string_view key, std::vector<Container>& out) {
  r.List(spec, key, "spec", [&](const json& e, const std::string& p) {
    Container c;
    r.String(e, "name", p, c.name);
    r.String(e, "image", p, c.image);
    r.List(e, "ports", p, [&](const json& pe, const std::string& pp) {
      ContainerPort port;
      r.String(pe, "name", pp, port.name);
      r.Int32(pe, "hostPort", pp, port.host_port);
      r.Int32(pe, "containerPort", pp, port.container_port);
      r.String(pe, "protocol", pp, port.protocol);
      // Covers an absent, null or empty protocol alike.
      if (port.protocol.empty()) port.protocol = "TCP";
      r.String(pe, "hostIP", pp, port.host_ip);
      c.ports.push_back(std::move(port));
    });
    out.push_back(std::move(c));
  });
}

void ReadStatuses(Reader& r, const json& status, std::string_view key, std::vector<ContainerStatus>& out) {
  r.List(status, key, "status", [&](const json& e, const std::string& p) {
    ContainerStatus s;
    r.String(e, "name", p, s.name);
    r.String(e, "containerID", p, s.container_id);
    out.push_back(std::move(s));
  });
}

// out is set whenever the field is present, even as {}, so callers can tell an empty selector from
// none at all.
void ReadSecretKey(Reader& r, const json& obj, std::string_view key, std::string_view path,
                   std::optional<kube::SecretKeySelector>& out) {
  const json* v = r.Member(obj, key, path);
  if (!v) return;
  const std::string p = Reader::Join(path, key);
  kube::SecretKeySelector s;
  r.String(*v, "name", p, s.name);
  r.String(*v, "key", p, s.key);
  r.Bool(*v, "optional", p, s.optional);
  out = std::move(s);
}

void ReadRelabelings(Reader& r, const json& obj, std::string_view key, std::string_view path,
                     std::vector<labels::Configuration>& out) {
  r.List(obj, key, path, [&](const json& e, const std::string& p) {
    labels::Configuration c;
    // An explicit empty list is assigned, while an absent one leaves the Configuration's own
    // default in place.
    if (r.Member(e, "sourceLabels", p)) {
      std::vector<std::string> src;
      r.Strings(e, "sourceLabels", p, src);
      c.source_labels = std::move(src);
    }
    r.OptString(e, "separator", p, c.separator);
    r.OptString(e, "regex", p, c.regex);
    if (const json* m = r.Member(e, "modulus", p)) {
      // The JSON library can hold a non-negative integer as signed or unsigned, depending on how
      // the document was built, so both forms are accepted. 8 passes either way; -1 and 8.0 fail.
      if (!m->is_number_unsigned() && !(m->is_number_integer() && m->get<int64_t>() >= 0)) {
        r.Fail(Reader::Join(p, "modulus"), "expected an unsigned integer");
      } else {
        c.modulus = m->get<uint64_t>();
      }
    }
    r.String(e, "targetLabel", p, c.target_label);
    r.OptString(e, "replacement", p, c.replacement);
    r.OptString(e, "action", p, c.action);
    out.push_back(std::move(c));
  });
}

}  // namespace

Result<Pod> ParsePod(Raw obj) {
  Pod pod;
  if (!obj) return pod;
  Reader r;
  const json& o = *obj;
  ReadMeta(r, o, pod.metadata);
  if (const json* spec = r.Member(o, "spec", "")) {
    r.String(*spec, "nodeName", "spec", pod.node_name);
    ReadContainers(r, *spec, "containers", pod.containers);
    ReadContainers(r, *spec, "initContainers", pod.init_containers);
  }
  if (const json* st = r.Member(o, "status", "")) {
    r.String(*st, "phase", "status", pod.phase);
    r.String(*st, "podIP", "status", pod.pod_ip);
    r.String(*st, "hostIP", "status", pod.host_ip);
    r.List(*st, "conditions", "status", [&](const json& e, const std::string& p) {
      PodCondition c;
      r.String(e, "type", p, c.type);
      r.String(e, "status", p, c.status);
      pod.conditions.push_back(std::move(c));
    });
    ReadStatuses(r, *st, "containerStatuses", pod.container_statuses);
    ReadStatuses(r, *st, "initContainerStatuses", pod.init_container_statuses);
  }
  // The single check for all the reads above; a partly filled pod never gets out.
  if (r.bad) return Fail(Invalid("pod", pod.metadata, *r.bad));
  // Moves the pointer, not the JSON, so the view shares the document with any other holder.
  pod.raw = std::move(obj);
  return pod;
}

// Decodes metadata alone. Mistakes elsewhere in the document go unnoticed here, and the rest stays
// reachable through raw.
Result<Service> ParseService(Raw obj) {
  Service svc;
  if (!obj) return svc;
  Reader r;
  ReadMeta(r, *obj, svc.metadata);
  if (r.bad) return Fail(Invalid("service", svc.metadata, *r.bad));
  svc.raw = std::move(obj);
  return svc;
}

Result<EndpointSlice> ParseEndpointSlice(Raw obj) {
  EndpointSlice s;
  if (!obj) return s;
  Reader r;
  const json& o = *obj;
  ReadMeta(r, o, s.metadata);
  // These fields sit at the top level, hence the empty path: failures read
  // "endpoints[0].addresses", without a "spec" prefix.
  r.String(o, "addressType", "", s.address_type);
  r.List(o, "endpoints", "", [&](const json& e, const std::string& p) {
    Endpoint ep;
    r.Strings(e, "addresses", p, ep.addresses);
    // The three conditions stay optional so that a reader of the view can tell "not reported" from
    // false.
    if (const json* c = r.Member(e, "conditions", p)) {
      const std::string cp = Reader::Join(p, "conditions");
      r.OptBool(*c, "ready", cp, ep.conditions.ready);
      r.OptBool(*c, "serving", cp, ep.conditions.serving);
      r.OptBool(*c, "terminating", cp, ep.conditions.terminating);
    }
    r.OptString(e, "hostname", p, ep.hostname);
    r.OptString(e, "nodeName", p, ep.node_name);
    if (const json* t = r.Member(e, "targetRef", p)) {
      const std::string tp = Reader::Join(p, "targetRef");
      ObjectReference ref;
      r.String(*t, "kind", tp, ref.kind);
      r.String(*t, "name", tp, ref.name);
      r.String(*t, "namespace", tp, ref.namespace_name);
      ep.target_ref = std::move(ref);
    }
    s.endpoints.push_back(std::move(ep));
  });
  r.List(o, "ports", "", [&](const json& e, const std::string& p) {
    EndpointPort port;
    r.OptString(e, "name", p, port.name);
    // Unlike a container port, an absent protocol stays unset here and gets no "TCP".
    r.OptString(e, "protocol", p, port.protocol);
    r.Int32(e, "port", p, port.port);
    s.ports.push_back(std::move(port));
  });
  if (r.bad) return Fail(Invalid("endpointslice", s.metadata, *r.bad));
  s.raw = std::move(obj);
  return s;
}

Result<ServiceMonitor> ParseServiceMonitor(Raw obj) {
  ServiceMonitor sm;
  if (!obj) return sm;
  Reader r;
  const json& o = *obj;
  ReadMeta(r, o, sm.metadata);
  if (const json* spec = r.Member(o, "spec", "")) {
    r.String(*spec, "jobLabel", "spec", sm.job_label);
    if (const json* ns = r.Member(*spec, "namespaceSelector", "spec")) {
      r.Bool(*ns, "any", "spec.namespaceSelector", sm.namespace_selector.any);
      r.Strings(*ns, "matchNames", "spec.namespaceSelector", sm.namespace_selector.match_names);
    }
    if (const json* sel = r.Member(*spec, "selector", "spec")) {
      r.StringMap(*sel, "matchLabels", "spec.selector", sm.selector.match_labels);
      r.List(*sel, "matchExpressions", "spec.selector", [&](const json& e, const std::string& p) {
        LabelSelectorRequirement q;
        r.String(e, "key", p, q.key);
        r.String(e, "operator", p, q.op);
        r.Strings(e, "values", p, q.values);
        sm.selector.match_expressions.push_back(std::move(q));
      });
    }
    r.List(*spec, "endpoints", "spec", [&](const json& e, const std::string& p) {
      ServiceMonitorEndpoint ep;
      r.String(e, "port", p, ep.port);
      // The JSON type decides the variant: 8080 becomes a number, "8080" and "http" stay strings,
      // true or 80.5 fails.
      if (const json* tp = r.Member(e, "targetPort", p)) {
        if (tp->is_string()) {
          ep.target_port = tp->get<std::string>();
        } else if (tp->is_number_integer()) {
          std::optional<int32_t> n;
          // Reads the same field again to get the range check and its message; n stays empty if
          // that fails.
          r.Int32(e, "targetPort", p, n);
          if (n) ep.target_port = *n;
        } else {
          r.Fail(Reader::Join(p, "targetPort"), "expected an integer or a string");
        }
      }
      r.String(e, "path", p, ep.path);
      r.OptString(e, "scheme", p, ep.scheme);
      if (const json* params = r.Member(e, "params", p)) {
        const std::string pp = Reader::Join(p, "params");
        std::map<std::string, std::vector<std::string>> m;
        if (!params->is_object()) {
          r.Fail(pp, "expected an object");
        } else {
          for (const auto& [k, v] : params->items()) {
            std::vector<std::string> vals;
            // A parameter whose value is null keeps its name with an empty list: {"a": null} gives
            // a with no values.
            if (!v.is_null()) r.Strings(*params, k, pp, vals);
            m.emplace(k, std::move(vals));
          }
        }
        // Set even for {}, which keeps an empty params apart from an absent one.
        ep.params = std::move(m);
      }
      r.String(e, "interval", p, ep.interval);
      r.String(e, "scrapeTimeout", p, ep.scrape_timeout);
      r.Bool(e, "honorLabels", p, ep.honor_labels);
      r.OptBool(e, "honorTimestamps", p, ep.honor_timestamps);
      ReadRelabelings(r, e, "relabelings", p, ep.relabelings);
      ReadRelabelings(r, e, "metricRelabelings", p, ep.metric_relabelings);
      if (const json* ba = r.Member(e, "basicAuth", p)) {
        const std::string bp = Reader::Join(p, "basicAuth");
        std::optional<kube::SecretKeySelector> user;
        std::optional<kube::SecretKeySelector> pass;
        ReadSecretKey(r, *ba, "username", bp, user);
        ReadSecretKey(r, *ba, "password", bp, pass);
        // The presence of basicAuth is what sets this. If just one of the two selectors is given,
        // the other is a default one, not a failure.
        ep.basic_auth =
            ServiceMonitorBasicAuth{user.value_or(kube::SecretKeySelector{}), pass.value_or(kube::SecretKeySelector{})};
      }
      ReadSecretKey(r, e, "bearerTokenSecret", p, ep.bearer_token_secret);
      r.String(e, "bearerTokenFile", p, ep.bearer_token_file);
      r.OptString(e, "proxyUrl", p, ep.proxy_url);
      // An empty tlsConfig still yields a set value with blank file names, distinct from no
      // tlsConfig.
      if (const json* tls = r.Member(e, "tlsConfig", p)) {
        const std::string tp = Reader::Join(p, "tlsConfig");
        SafeTLSConfig t;
        r.String(*tls, "caFile", tp, t.ca_file);
        r.String(*tls, "certFile", tp, t.cert_file);
        r.String(*tls, "keyFile", tp, t.key_file);
        r.OptString(*tls, "serverName", tp, t.server_name);
        r.OptBool(*tls, "insecureSkipVerify", tp, t.insecure_skip_verify);
        ep.tls_config = std::move(t);
      }
      r.OptBool(e, "followRedirects", p, ep.follow_redirects);
      sm.endpoints.push_back(std::move(ep));
    });
  }
  // Endpoints appended before or during a failure are dropped here with the whole monitor; one bad
  // endpoint rejects them all.
  if (r.bad) return Fail(Invalid("servicemonitor", sm.metadata, *r.bad));
  sm.raw = std::move(obj);
  return sm;
}

}  // namespace quorv::discovery::kubernetes::resources
