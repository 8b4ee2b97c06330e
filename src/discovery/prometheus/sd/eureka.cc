/*
 * Fetches a Eureka server's XML listing over HTTP and turns each instance in it into one target.
 * NewDiscoverer hands a refresh function to a RefreshDiscoverer; each run requests the server's
 * "/apps" URL and passes the body to ParseApplications. That runs the Reader, whose expat
 * callbacks share the element path, the text gathered so far and the applications being filled,
 * and it builds labels once the whole document has parsed. A bad status, malformed XML or an
 * unreadable number or boolean fails the refresh as a whole, so no partial list is returned.
 */
#include "discovery/prometheus/sd/eureka.h"

// expat reads the listing: it reports where each element starts and ends in the input, which the metadata labels
// need (their values are the elements' inner XML as written, entities and all).
#include <expat.h>

#include <cctype>
#include <charconv>
#include <map>
#include <optional>

#include "discovery/prometheus/sd/http_client.h"
#include "discovery/prometheus/sd/refresh.h"
#include "discovery/prometheus/sd/values.h"

namespace quorv::discovery::prometheus::sd {
namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Element text and attributes as Go's XML decoder reads numbers and booleans: empty is zero, else trimmed.
Result<int64_t> ParseInt(std::string_view text) {
  // Empty and blank text differ: "" gives 0, while " " trims to nothing and fails below.
  if (text.empty()) return int64_t(0);
  const std::string_view t = TrimSpace(text);
  int64_t v = 0;
  const char* b = t.data();
  // std::from_chars takes a minus sign but no plus, so a leading '+' is stepped over: "+80" gives
  // 80.
  if (!t.empty() && t.front() == '+') ++b;
  // Parsing must reach the end of the trimmed text, or "80x" would pass as 80. A value outside the
  // int64_t range fails too, through ec.
  if (auto [p, ec] = std::from_chars(b, t.data() + t.size(), v);
      t.empty() || ec != std::errc() || p != t.data() + t.size()) {
    return Fail(errors::Errorf("strconv.ParseInt: parsing {:?}: invalid syntax", t));
  }
  return v;
}

Result<bool> ParseBool(std::string_view text) {
  if (text.empty()) return false;
  const std::string_view t = TrimSpace(text);
  // The match is exact after trimming: " true " is true, but "yes" or "tRUE" falls through both
  // lists to the error.
  for (std::string_view w : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (t == w) return true;
  }
  for (std::string_view w : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (t == w) return false;
  }
  return Fail(errors::Errorf("strconv.ParseBool: parsing {:?}: invalid syntax", t));
}

// Filled in two steps: Start reads the enabled attribute, End the number, because the text comes
// after the start tag.
struct Port {
  int64_t port = 0;
  bool enabled = false;
};

struct Instance {
  std::map<std::string, std::string> text;  // element name to its character data
  // Unset means the element was absent, which differs from an empty one: without a port element
  // the address gets port 80, with an empty one it gets 0.
  std::optional<Port> port, secure_port;
  // Kept apart from the name, so that a dataCenterInfo without a name still yields the name label,
  // with an empty value.
  bool has_datacenter = false;
  std::string datacenter_name;
  // Document order and repeats are kept here. If two names end up as the same label, the later
  // entry wins when the label map is filled.
  std::vector<std::pair<std::string, std::string>> datacenter_metadata, metadata;
  int64_t country_id = 0;
};

struct Application {
  std::string name;
  std::vector<Instance> instances;
};

// The element path decides what text and attributes mean: applications > application > instance > ...
class Reader {
 public:
  // The Reader holds a view, so the XML must outlive the call to Read.
  explicit Reader(std::string_view xml) : xml_(xml) {}

  // Meant for one call per Reader, since the applications are moved out at the end.
  Result<std::vector<Application>> Read() {
    XML_Parser p = XML_ParserCreate(nullptr);
    if (p == nullptr) return Fail(errors::New("XML parser: out of memory"));
    parser_ = p;
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &Reader::OnStart, &Reader::OnEnd);
    XML_SetCharacterDataHandler(p, &Reader::OnText);
    // The whole document goes in as one final chunk. This makes expat's byte indexes usable as
    // offsets into xml_, and makes an unclosed root an error.
    const auto status = XML_Parse(p, xml_.data(), int(xml_.size()), XML_TRUE);
    Error err;
    // When a handler stops the parse, expat reports just an abort, so the handler's own error
    // takes precedence. The message has to be built before XML_ParserFree, because the line and
    // error code are read from the parser.
    if (status != XML_STATUS_OK && !error_) {
      err = errors::Errorf("XML syntax error on line {}: {}", XML_GetCurrentLineNumber(p),
                           XML_ErrorString(XML_GetErrorCode(p)));
    }
    XML_ParserFree(p);
    if (error_) return Fail(error_);
    if (err) return Fail(err);
    return std::move(apps_);
  }

 private:
  // The parser is created without namespace handling, so a prefix arrives as part of the name:
  // "x:port" becomes "port".
  static std::string_view Local(const XML_Char* name) {
    std::string_view n(name);
    const size_t colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
  }

  static void OnStart(void* self, const XML_Char* name, const XML_Char** attrs) {
    static_cast<Reader*>(self)->Start(Local(name), attrs);
  }
  static void OnEnd(void* self, const XML_Char* name) { static_cast<Reader*>(self)->End(Local(name)); }
  static void OnText(void* self, const XML_Char* s, int len) {
    auto* r = static_cast<Reader*>(self);
    // Expat may deliver one run of text in several pieces, for instance around an entity, so
    // pieces are appended.
    r->text_.append(s, size_t(len));
  }

  void Fatal(Error e) {
    // The first error is kept, as expat may still make some calls after XML_StopParser.
    if (!error_) error_ = std::move(e);
    XML_StopParser(parser_, XML_FALSE);
  }

  // Depth 0 is the root (its name is not checked).
  void Start(std::string_view name, const XML_Char** attrs) {
    // Taken before the push, so it is also the new element's index in path_.
    const size_t depth = path_.size();
    path_.emplace_back(name);
    // Text is dropped at each start and end tag, so an element with children is left with what
    // follows its last child.
    text_.clear();
    if (depth == 1 && name == "application") {
      apps_.emplace_back();
    } else if (depth == 2 && In("application") && name == "instance") {
      apps_.back().instances.emplace_back();
    } else if (depth == 3 && InInstance() && (name == "port" || name == "securePort")) {
      // Starts from defaults, so a repeated element replaces the earlier one and a missing enabled
      // attribute means false.
      Port port;
      // Expat passes attributes as alternating names and values, ended by a null pointer.
      for (size_t i = 0; attrs[i] != nullptr; i += 2) {
        if (Local(attrs[i]) != "enabled") continue;
        auto b = ParseBool(attrs[i + 1]);
        if (!b) return Fatal(b.error());
        port.enabled = *b;
      }
      (name == "port" ? Cur().port : Cur().secure_port) = port;
    } else if (depth == 3 && InInstance() && name == "dataCenterInfo") {
      Cur().has_datacenter = true;
    } else if (MetadataItem(depth)) {
      // The inner XML starts right after this start tag.
      item_start_ = size_t(XML_GetCurrentByteIndex(parser_) + XML_GetCurrentByteCount(parser_));
    }
  }

  void End(std::string_view name) {
    // The closing element is still on path_, so this gives the same depth that Start saw for it.
    const size_t depth = path_.size() - 1;
    if (depth == 2 && In("application") && name == "name") {
      // The name may come before or after the instances, since labels are built after the parse.
      apps_.back().name = text_;
    } else if (depth == 3 && InInstance()) {
      Instance& in = Cur();
      if (name == "port" || name == "securePort") {
        auto v = ParseInt(text_);
        if (!v) return Fatal(v.error());
        (name == "port" ? in.port : in.secure_port)->port = *v;
      } else if (name == "countryId") {
        auto v = ParseInt(text_);
        if (!v) return Fatal(v.error());
        in.country_id = *v;
      } else if (name != "dataCenterInfo" && name != "metadata") {
        // If an element is repeated, its last text wins. The two containers are left out because
        // their content is collected from their children.
        in.text[std::string(name)] = text_;
      }
    } else if (depth == 4 && path_[3] == "dataCenterInfo" && InInstanceAt(3) && name == "name") {
      // A metadata entry that is itself called "name" does not get here: path_[3] is then
      // "metadata", and the next branch takes it.
      Cur().datacenter_name = text_;
    } else if (MetadataItem(depth)) {
      // At an end tag the index is that of its first byte. For an entry whose 5-byte start tag is
      // at offset 100 and whose end tag is at 120, the inner text is bytes 105 to 119.
      const size_t at = size_t(XML_GetCurrentByteIndex(parser_));
      // An empty element (<a/>) ends where it starts: no inner text.
      std::string inner;
      if (XML_GetCurrentByteCount(parser_) > 0 && at >= item_start_ && at <= xml_.size()) {
        inner.assign(xml_.substr(item_start_, at - item_start_));
      }
      auto& list = path_[3] == "metadata" ? Cur().metadata : Cur().datacenter_metadata;
      list.emplace_back(std::string(name), std::move(inner));
    }
    // Popped last, because the checks above read the path with the closing element on it.
    path_.pop_back();
    text_.clear();
  }

  bool In(std::string_view parent) const { return path_.size() >= 2 && path_[path_.size() - 2] == parent; }
  // The element just opened sits directly in an instance.
  bool InInstance() const { return InInstanceAt(path_.size() - 1); }
  // path_[depth] is a child of an instance element (applications > application > instance > it).
  bool InInstanceAt(size_t depth) const {
    return depth == 3 && path_.size() > 3 && path_[1] == "application" && path_[2] == "instance" && !apps_.empty() &&
           !apps_.back().instances.empty();
  }
  // The element at depth is a child of an instance's metadata, or of its dataCenterInfo's metadata.
  bool MetadataItem(size_t depth) const {
    // An element inside an entry is one level too deep to match, so it cannot overwrite
    // item_start_ while the outer entry is open.
    if (!InInstanceAt(3)) return false;
    if (depth == 4) return path_[3] == "metadata";
    if (depth == 5) return path_[3] == "dataCenterInfo" && path_[4] == "metadata";
    return false;
  }
  Instance& Cur() { return apps_.back().instances.back(); }

  std::string_view xml_;
  XML_Parser parser_ = nullptr;
  std::vector<std::string> path_;
  std::string text_;
  size_t item_start_ = 0;
  std::vector<Application> apps_;
  Error error_;
};

}  // namespace

Result<void> EurekaSDConfig::Validate() {
  if (server.empty()) return Fail(errors::New("eureka_sd: empty or null eureka server"));
  const size_t sep = server.find("://");
  const bool scheme_ok = sep != std::string::npos && sep > 0 && std::isalpha(static_cast<unsigned char>(server[0]));
  const std::string_view rest = scheme_ok ? std::string_view(server).substr(sep + 3) : std::string_view();
  if (!scheme_ok || rest.empty() || rest.front() == '/')
    return Fail(errors::New("eureka_sd: invalid eureka server URL"));
  if (auto ok = http_client_config.Validate(); !ok) return ok;
  if (auto ok = ValidateRefreshInterval("eureka_sd_configs", refresh_interval.get()); !ok) return ok;
  return {};
}

namespace eureka {

Result<TargetGroup> ParseApplications(std::string_view xml) {
  auto apps = Reader(xml).Read();
  if (!apps) return Fail(apps.error());
  TargetGroup g;
  g.source = "eureka";
  // A missing element and an empty one both give "", so the label is set either way.
  auto text = [](const Instance& in, const char* name) {
    auto it = in.text.find(name);
    return it == in.text.end() ? std::string() : it->second;
  };
  for (const auto& app : *apps) {
    for (const auto& in : app.instances) {
      std::map<std::string, std::string> ls;
      const std::string host = text(in, "hostName");
      // The secure port does not enter the address, even when it is the enabled one.
      ls["__address__"] = JoinHostPort(host, in.port ? std::to_string(in.port->port) : std::string("80"));
      ls["instance"] = text(in, "instanceId");
      ls["__meta_eureka_app_name"] = app.name;
      ls["__meta_eureka_app_instance_hostname"] = host;
      ls["__meta_eureka_app_instance_homepage_url"] = text(in, "homePageUrl");
      ls["__meta_eureka_app_instance_statuspage_url"] = text(in, "statusPageUrl");
      ls["__meta_eureka_app_instance_healthcheck_url"] = text(in, "healthCheckUrl");
      ls["__meta_eureka_app_instance_ip_addr"] = text(in, "ipAddr");
      ls["__meta_eureka_app_instance_vip_address"] = text(in, "vipAddress");
      ls["__meta_eureka_app_instance_secure_vip_address"] = text(in, "secureVipAddress");
      ls["__meta_eureka_app_instance_status"] = text(in, "status");
      ls["__meta_eureka_app_instance_country_id"] = std::to_string(in.country_id);
      ls["__meta_eureka_app_instance_id"] = text(in, "instanceId");
      if (in.port) {
        ls["__meta_eureka_app_instance_port"] = std::to_string(in.port->port);
        ls["__meta_eureka_app_instance_port_enabled"] = in.port->enabled ? "true" : "false";
      }
      if (in.secure_port) {
        ls["__meta_eureka_app_instance_secure_port"] = std::to_string(in.secure_port->port);
        ls["__meta_eureka_app_instance_secure_port_enabled"] = in.secure_port->enabled ? "true" : "false";
      }
      if (in.has_datacenter) {
        ls["__meta_eureka_app_instance_datacenterinfo_name"] = in.datacenter_name;
        for (const auto& [k, v] : in.datacenter_metadata) {
          ls["__meta_eureka_app_instance_datacenterinfo_metadata_" + SanitizeLabelName(k)] = v;
        }
      }
      for (const auto& [k, v] : in.metadata) ls["__meta_eureka_app_instance_metadata_" + SanitizeLabelName(k)] = v;
      g.targets.push_back(labels::Labels::FromMap(ls));
    }
  }
  return g;
}

}  // namespace eureka

Result<std::unique_ptr<Discoverer>> EurekaSDConfig::NewDiscoverer(const DiscovererOptions& options) const {
  auto http = HTTPClient::New(http_client_config, options);
  if (!http) return Fail(http.error());
  RefreshOptions ro;
  ro.mechanism = "eureka";
  ro.interval = refresh_interval.get();
  // The closure has its own client and URL, so it does not refer back to this config.
  ro.refresh = [http = std::move(*http), url = server + "/apps",
                ua = options.user_agent](const core::Context& ctx) -> Result<std::vector<TargetGroup>> {
    HTTPRequest req;
    req.url = url;
    if (!ua.empty()) req.headers.emplace_back("User-Agent", ua);
    req.headers.emplace_back("Accept", "");  // sends none, as the peer's own clients do
    auto resp = http->Do(ctx, req);
    if (!resp) return Fail(resp.error());
    // Checked before parsing, so an error page is reported by its status and not as broken XML.
    if (resp->status < 200 || resp->status >= 300) {
      return Fail(errors::Errorf("non 2xx status '{}' response during eureka service discovery", resp->status));
    }
    auto g = eureka::ParseApplications(resp->body);
    if (!g) return Fail(errors::WithMessagef(g.error(), "{:?}", url));
    // A listing without instances still returns the group, with no targets, which is a success and
    // not a failure.
    return std::vector<TargetGroup>{std::move(*g)};
  };
  return std::unique_ptr<Discoverer>(new RefreshDiscoverer(options, std::move(ro)));
}

}  // namespace quorv::discovery::prometheus::sd
