/*
 * Polls an Uyuni server over XML-RPC and turns its answers into scrape targets. A refresh logs in
 * if it holds no live token, lists the entitled systems with their groups, asks for the endpoints
 * and network details of those ids, and joins the three answers by id. A call is encoded to XML
 * and posted; its answer is parsed into a Node tree and then into a typed Value. The token
 * outlives a refresh in shared state, while cookies last for one refresh. A failed call after the
 * login drops the token.
 */
#include "discovery/prometheus/sd/uyuni.h"

#include <re2/re2.h>
#include <strings.h>

#include <cctype>
#include <charconv>

namespace quorv::discovery::prometheus::sd {
namespace xmlrpc {
namespace {

// An element of the answer: its name, its text (entities decoded) and its child elements.
struct Node {
  std::string name;
  std::string text;
  std::vector<Node> children;

  // Returns the first child of that name and ignores later duplicates. The pointer is valid while
  // this node is neither changed nor destroyed.
  const Node* Child(std::string_view n) const {
    for (const auto& c : children) {
      if (c.name == n) return &c;
    }
    return nullptr;
  }
};

// A small XML reader, enough for XML-RPC answers: elements, text, entity and character references, CDATA,
// comments and processing instructions; attributes are skipped; document type declarations are refused.
class Reader {
 public:
  // Keeps a view, not a copy, so the input must outlive the reader. The nodes own their strings
  // and can outlive both.
  explicit Reader(std::string_view in) : in_(in) {}

  // Parses into a nameless node that stands above the real root. Text around the root element
  // lands in that node and is dropped; zero or two top-level elements are refused, so children[0]
  // exists when it is moved out.
  Result<Node> Document() {
    Node root;
    if (auto ok = Content(root, 0); !ok) return Fail(ok.error());
    if (root.children.size() != 1) return Fail(errors::New("invalid XML: expected one root element"));
    return std::move(root.children[0]);
  }

 private:
  // Bounds the recursion of Content, and with it that of FromNode, which walks the finished tree.
  // The root element is opened at depth 0, so 64 levels are accepted and a 65th fails.
  static constexpr int kMaxDepth = 64;

  // Reads the inside of parent from pos_ through its end tag, calling itself for each child that
  // is not self-closing. Text and CDATA pieces are appended in order, so text split by a comment
  // comes out whole.
  Result<void> Content(Node& parent, int depth) {
    while (pos_ < in_.size()) {
      if (in_[pos_] != '<') {
        const size_t end = in_.find('<', pos_);
        auto text = Decode(in_.substr(pos_, end == std::string_view::npos ? std::string_view::npos : end - pos_));
        if (!text) return Fail(text.error());
        parent.text += *text;
        if (end == std::string_view::npos) {
          pos_ = in_.size();
          break;
        }
        pos_ = end;
        continue;
      }
      // Comments and CDATA must be tried before the plain "<!" test, which would otherwise refuse
      // them as declarations.
      std::string_view rest = in_.substr(pos_);
      if (rest.starts_with("<?")) {
        if (!Skip("?>")) return Fail(errors::New("invalid XML: unterminated processing instruction"));
      } else if (rest.starts_with("<!--")) {
        if (!Skip("-->")) return Fail(errors::New("invalid XML: unterminated comment"));
      } else if (rest.starts_with("<![CDATA[")) {
        // The opener is 9 characters long. The content is taken raw, without Decode, so an
        // ampersand in it starts no reference.
        const size_t end = in_.find("]]>", pos_ + 9);
        if (end == std::string_view::npos) return Fail(errors::New("invalid XML: unterminated CDATA section"));
        parent.text += in_.substr(pos_ + 9, end - pos_ - 9);
        pos_ = end + 3;
      } else if (rest.starts_with("<!")) {
        return Fail(errors::New("invalid XML: document type declarations are not accepted"));
      } else if (rest.starts_with("</")) {
        const size_t end = in_.find('>', pos_);
        if (end == std::string_view::npos) return Fail(errors::New("invalid XML: unterminated end tag"));
        std::string_view name = Trim(in_.substr(pos_ + 2, end - pos_ - 2));
        // At depth 0 no element is open, so an end tag there is an error; deeper, it must match
        // the innermost open name.
        if (depth == 0 || name != parent.name)
          return Fail(errors::Errorf("invalid XML: unexpected end tag {:?}", name));
        pos_ = end + 1;
        return {};
      } else {
        if (depth >= kMaxDepth) return Fail(errors::New("invalid XML: nested too deeply"));
        const size_t end = in_.find('>', pos_);
        if (end == std::string_view::npos) return Fail(errors::New("invalid XML: unterminated start tag"));
        std::string_view tag = in_.substr(pos_ + 1, end - pos_ - 1);
        // The slash is removed before the name is cut, so "string/" and "string /" both give the
        // name string.
        const bool empty = tag.ends_with('/');
        if (empty) tag.remove_suffix(1);
        const size_t name_end = tag.find_first_of(" \t\r\n");
        Node child;
        child.name = std::string(tag.substr(0, name_end));
        if (child.name.empty()) return Fail(errors::New("invalid XML: empty element name"));
        // pos_ must stand behind the start tag before the recursive call, which reads on from
        // there and leaves pos_ behind the matching end tag.
        pos_ = end + 1;
        if (!empty) {
          if (auto ok = Content(child, depth + 1); !ok) return Fail(ok.error());
        }
        parent.children.push_back(std::move(child));
      }
    }
    // The input ran out: fine at the top level, but inside an element the end tag is missing.
    if (depth != 0) return Fail(errors::Errorf("invalid XML: element {:?} is not closed", parent.name));
    return {};
  }

  bool Skip(std::string_view terminator) {
    const size_t end = in_.find(terminator, pos_);
    if (end == std::string_view::npos) return false;
    pos_ = end + terminator.size();
    return true;
  }

  static std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  }

  // Splits the code point into groups of 6 bits, the lowest last. 0x263A takes the three-byte
  // branch: 0xE0|0x02, 0x80|0x18, 0x80|0x3A, which is E2 98 BA. The last branch relies on the
  // caller having refused anything above 0x10FFFF.
  static void AppendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Runs on text already cut at '<', so a decoded bracket cannot open an element. The output is
  // not scanned again, so each reference is decoded once.
  static Result<std::string> Decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '&') {
        out += s[i];
        continue;
      }
      const size_t semi = s.find(';', i);
      if (semi == std::string_view::npos) return Fail(errors::New("invalid XML: unterminated entity reference"));
      std::string_view ref = s.substr(i + 1, semi - i - 1);
      if (ref == "lt") {
        out += '<';
      } else if (ref == "gt") {
        out += '>';
      } else if (ref == "amp") {
        out += '&';
      } else if (ref == "quot") {
        out += '"';
      } else if (ref == "apos") {
        out += '\'';
      } else if (ref.starts_with('#')) {
        uint32_t cp = 0;
        const bool hex = ref.size() > 1 && (ref[1] == 'x' || ref[1] == 'X');
        std::string_view digits = ref.substr(hex ? 2 : 1);
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
        // Both parsing tests are needed: "#x" has no digits and sets ec, while "#12z" parses 12
        // and leaves p at the z.
        if (ec != std::errc() || p != digits.data() + digits.size() || cp > 0x10FFFF) {
          return Fail(errors::Errorf("invalid XML: bad character reference {:?}", ref));
        }
        AppendUTF8(out, cp);
      } else {
        return Fail(errors::Errorf("invalid XML: unknown entity {:?}", ref));
      }
      // The loop's ++i then steps past the semicolon: in "a&lt;b" i jumps from 1 to 4 and goes on
      // at 5, the b.
      i = semi;
    }
    return out;
  }

  std::string_view in_;
  size_t pos_ = 0;
};

// The single quote can stay as it is, since the result is placed in element text and not in an
// attribute.
std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Turns one value element into a typed Value, calling itself for array items and struct members.
// The first child decides the type, and text around it is ignored. With no child the value is an
// untyped string and is trimmed, whereas an explicit string keeps its spaces.
Result<Value> FromNode(const Node& value) {
  if (value.name != "value") return Fail(errors::Errorf("invalid XML-RPC: expected <value>, got <{}>", value.name));
  if (value.children.empty()) return Value{std::string(TrimView(value.text))};
  const Node& typed = value.children.front();
  const std::string& type = typed.name;
  // Dates and base64 stay as the text received; nothing is decoded.
  if (type == "string" || type == "dateTime.iso8601" || type == "base64") return Value{typed.text};
  if (type == "int" || type == "i4" || type == "i8") {
    std::string_view t = TrimView(typed.text);
    int64_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // ec catches an empty or overflowing number, and p a remainder such as the x in 12x.
    if (ec != std::errc() || p != t.data() + t.size()) return Fail(errors::Errorf("invalid XML-RPC integer {:?}", t));
    return Value{n};
  }
  if (type == "boolean") {
    std::string_view t = TrimView(typed.text);
    if (t != "0" && t != "1") return Fail(errors::Errorf("invalid XML-RPC boolean {:?}", t));
    return Value{t == "1"};
  }
  if (type == "double") {
    std::string_view t = TrimView(typed.text);
    double d = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (ec != std::errc() || p != t.data() + t.size()) return Fail(errors::Errorf("invalid XML-RPC double {:?}", t));
    return Value{d};
  }
  if (type == "nil") return Value{};
  if (type == "array") {
    Value::Array items;
    if (const Node* data = typed.Child("data")) {
      for (const auto& v : data->children) {
        auto item = FromNode(v);
        if (!item) return Fail(item.error());
        items.push_back(std::move(*item));
      }
    }
    return Value{std::move(items)};
  }
  if (type == "struct") {
    Value::Struct members;
    for (const auto& m : typed.children) {
      const Node* name = m.Child("name");
      const Node* v = m.Child("value");
      if (m.name != "member" || name == nullptr || v == nullptr)
        return Fail(errors::New("invalid XML-RPC struct member"));
      auto item = FromNode(*v);
      if (!item) return Fail(item.error());
      // A repeated member name overwrites the earlier one, unlike Child, where the first wins.
      members[name->text] = std::move(*item);
    }
    return Value{std::move(members)};
  }
  return Fail(errors::Errorf("invalid XML-RPC value type <{}>", type));
}

}  // namespace

// Null both when this is not a struct and when the name is absent, so callers need one test. The
// pointer reaches into this value and lives no longer than it.
const Value* Value::Member(std::string_view name) const {
  const auto* s = std::get_if<Struct>(&v);
  if (s == nullptr) return nullptr;
  auto it = s->find(std::string(name));
  return it == s->end() ? nullptr : &it->second;
}

std::string Value::Text() const {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  return {};
}

std::string EncodeCall(std::string_view method, const std::vector<Param>& params) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><methodCall><methodName>";
  out += Escape(method);
  out += "</methodName><params>";
  for (const auto& p : params) {
    out += "<param><value>";
    if (const auto* s = std::get_if<std::string>(&p)) {
      out += "<string>" + Escape(*s) + "</string>";
    } else if (const auto* i = std::get_if<int64_t>(&p)) {
      out += "<int>" + std::to_string(*i) + "</int>";
    } else {
      // The vector is the one alternative left, so std::get cannot throw here. An empty vector
      // gives an empty data element.
      out += "<array><data>";
      for (int64_t n : std::get<std::vector<int64_t>>(p)) out += "<value><int>" + std::to_string(n) + "</int></value>";
      out += "</data></array>";
    }
    out += "</value></param>";
  }
  out += "</params></methodCall>";
  return out;
}

Result<Value> DecodeResponse(std::string_view body) {
  auto doc = Reader(body).Document();
  if (!doc) return Fail(doc.error());
  if (doc->name != "methodResponse") return Fail(errors::Errorf("invalid XML-RPC: root element <{}>", doc->name));
  // The fault is looked for first, because a fault answer carries no params and would otherwise be
  // reported as lacking a parameter.
  if (const Node* fault = doc->Child("fault")) {
    const Node* v = fault->Child("value");
    if (v == nullptr) return Fail(errors::New("invalid XML-RPC fault"));
    auto f = FromNode(*v);
    if (!f) return Fail(f.error());
    const Value* code = f->Member("faultCode");
    const Value* text = f->Member("faultString");
    return Fail(errors::Errorf("Fault({}): {}", code ? code->Text() : "0", text ? text->Text() : ""));
  }
  const Node* params = doc->Child("params");
  const Node* param = params ? params->Child("param") : nullptr;
  const Node* value = param ? param->Child("value") : nullptr;
  if (value == nullptr) return Fail(errors::New("invalid XML-RPC: the response has no parameter"));
  return FromNode(*value);
}

}  // namespace xmlrpc

namespace {

// Counted from just before the login call, so a slow login shortens the reuse of a token rather
// than stretching it.
constexpr auto kTokenLife = std::chrono::minutes(5);

// Held through a shared pointer by the refresh function, so the token carries over to the next
// refresh. An empty token means a login is due.
struct UyuniState {
  std::string token;
  std::chrono::steady_clock::time_point expires;
};

// Sends the calls of one refresh. It keeps references to the client and the context, so it must
// not outlive the refresh that created it.
class Caller {
 public:
  Caller(HTTPClient& client, const core::Context& ctx, std::string url)
      : client_(client), ctx_(ctx), url_(std::move(url)) {}

  Result<xmlrpc::Value> Call(std::string_view method, const std::vector<xmlrpc::Param>& params) {
    HTTPRequest req;
    req.method = "POST";
    req.url = url_;
    req.body = xmlrpc::EncodeCall(method, params);
    req.content_type = "text/xml";
    if (!cookies_.empty()) {
      std::string header;
      for (const auto& [name, value] : cookies_) header += (header.empty() ? "" : "; ") + name + "=" + value;
      req.headers.emplace_back("Cookie", header);
    }
    auto resp = client_.Do(ctx_, req);
    if (!resp) return Fail(resp.error());
    for (const auto& [name, value] : resp->headers) {
      // strncasecmp looks at 10 characters at most, so the length test is what keeps out longer
      // names such as Set-Cookie2.
      if (name.size() != 10 || strncasecmp(name.c_str(), "set-cookie", 10) != 0) continue;
      // Attributes after the first semicolon are dropped: "pxt-session-cookie=c1; Path=/" leaves
      // the name pxt-session-cookie and the value c1. Splitting at the first equals sign keeps
      // further ones in the value, and a repeated name replaces the old value.
      std::string_view pair = std::string_view(value).substr(0, value.find(';'));
      const auto eq = pair.find('=');
      if (eq != std::string_view::npos) cookies_[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
    }
    if (resp->status < 200 || resp->status > 299) {
      return Fail(errors::Errorf("request error: bad status code - {}", resp->status));
    }
    return xmlrpc::DecodeResponse(resp->body);
  }

 private:
  HTTPClient& client_;
  const core::Context& ctx_;
  std::string url_;
  std::map<std::string, std::string> cookies_;  // kept for the calls of one refresh
};

// Drops trailing slashes from base, so a server given with or without one yields a single slash
// before the path, which must bring its own.
std::string JoinPath(std::string base, std::string_view path) {
  while (base.ends_with('/')) base.pop_back();
  return base + std::string(path);
}

}  // namespace

Result<void> UyuniSDConfig::Validate() {
  if (server.empty()) return Fail(errors::New("Uyuni SD configuration requires server host"));
  // Compiled on the first call and kept for the life of the process, so no destructor runs at
  // exit. The pattern wants a scheme followed by "://" and admits no whitespace.
  static const RE2* const kURL = new RE2("[a-zA-Z][a-zA-Z0-9+.-]*://[^/?#\\s]*([/?#]\\S*)?");
  if (!RE2::FullMatch(server, *kURL)) {
    return Fail(errors::Errorf("Uyuni Server URL is not valid: parse {:?}: invalid URL", server));
  }
  if (username.empty()) return Fail(errors::New("Uyuni SD configuration requires a username"));
  if (password.empty()) return Fail(errors::New("Uyuni SD configuration requires a password"));
  if (auto ok = ValidateRefreshInterval("uyuni_sd_configs", refresh_interval.get()); !ok) return ok;
  return http_client_config.Validate();
}

// Makes one target per endpoint, in the order of the endpoint answer. Groups and network details
// are first indexed by system id and then looked up for each endpoint. The keys are ids as text,
// so an id matches whether it was sent as a number or as a string. A system without endpoints
// gives no target.
std::vector<std::map<std::string, std::string>> UyuniTargets(const xmlrpc::Value& groups,
                                                             const xmlrpc::Value& endpoints,
                                                             const xmlrpc::Value& networks,
                                                             std::string_view separator) {
  std::map<std::string, std::string> groups_of;
  if (const auto* list = groups.AsArray()) {
    for (const auto& system : *list) {
      const auto* id = system.Member("id");
      const auto* gs = system.Member("system_groups");
      std::string joined;
      if (gs != nullptr && gs->AsArray() != nullptr) {
        bool first = true;
        for (const auto& g : *gs->AsArray()) {
          const auto* name = g.Member("name");
          joined += (first ? "" : std::string(separator)) + (name ? name->Text() : "");
          first = false;
        }
      }
      if (id != nullptr) groups_of[id->Text()] = joined;
    }
  }
  // Holds pointers into networks, which the caller keeps alive for the whole call.
  std::map<std::string, const xmlrpc::Value*> network_of;
  if (const auto* list = networks.AsArray()) {
    for (const auto& n : *list) {
      if (const auto* id = n.Member("system_id")) network_of[id->Text()] = &n;
    }
  }
  // Yields an empty string for a null value, an absent member or a non-struct. An endpoint whose
  // system has no network entry thus still becomes a target, with empty host labels.
  auto text = [](const xmlrpc::Value* v, std::string_view name) {
    const auto* m = v == nullptr ? nullptr : v->Member(name);
    return m == nullptr ? std::string() : m->Text();
  };
  std::vector<std::map<std::string, std::string>> out;
  if (const auto* list = endpoints.AsArray()) {
    for (const auto& e : *list) {
      const std::string system_id = text(&e, "system_id");
      const xmlrpc::Value* net = network_of.contains(system_id) ? network_of[system_id] : nullptr;
      std::map<std::string, std::string> t;
      t["__address__"] = text(net, "hostname") + ":" + text(&e, "port");
      t["__meta_uyuni_minion_hostname"] = text(net, "hostname");
      t["__meta_uyuni_primary_fqdn"] = text(net, "primary_fqdn");
      t["__meta_uyuni_system_id"] = system_id;
      // operator[] adds an empty entry for an unknown id, so the label is present but empty.
      t["__meta_uyuni_groups"] = groups_of[system_id];
      t["__meta_uyuni_endpoint_name"] = text(&e, "endpoint_name");
      t["__meta_uyuni_exporter"] = text(&e, "exporter_name");
      t["__meta_uyuni_proxy_module"] = text(&e, "module");
      t["__meta_uyuni_metrics_path"] = text(&e, "path");
      // Compares with what Text gives for a boolean; false and an absent member both mean http.
      t["__meta_uyuni_scheme"] = text(&e, "tls_enabled") == "true" ? "https" : "http";
      out.push_back(std::move(t));
    }
  }
  return out;
}

// Builds the HTTP client once, so a failure to do so shows up here and not during polling. The
// refresh function holds its own copies of the settings and does not refer back to this config.
Result<RefreshOptions> UyuniSDConfig::NewRefresh(const DiscovererOptions& options) const {
  auto client = HTTPClient::New(http_client_config, options);
  if (!client) return Fail(client.error());
  RefreshOptions r;
  r.mechanism = "uyuni";
  r.interval = refresh_interval.get();
  // state is a shared pointer because the lambda is const: it cannot change its own captures, but
  // it can change what they point to. Copies of the function share one token.
  r.refresh = [client = *client, url = JoinPath(server, "/rpc/api"), username = username, password = password.Reveal(),
               entitlement = entitlement, separator = separator,
               state = std::make_shared<UyuniState>()](const core::Context& ctx) -> Result<std::vector<TargetGroup>> {
    Caller caller(*client, ctx, url);
    const auto now = std::chrono::steady_clock::now();
    // A failed login leaves the state as it was, with an empty or expired token, so the next
    // refresh tries to log in again.
    if (state->token.empty() || now >= state->expires) {
      auto token = caller.Call("auth.login", {username, password, int64_t{600}});
      if (!token) return Fail(errors::WithMessage(token.error(), "unable to login to Uyuni API"));
      state->token = token->Text();
      state->expires = now + kTokenLife;
    }
    // For calls made with the token, which may fail because the server no longer accepts it.
    // Without the clearing, a dead token would be sent again until its 5 minutes run out.
    auto fail = [&](Error err, std::string_view what) -> Result<std::vector<TargetGroup>> {
      state->token.clear();  // log in again next time
      return Fail(errors::WithMessage(std::move(err), std::string(what)));
    };
    auto groups = caller.Call("system.listSystemGroupsForSystemsWithEntitlement", {state->token, entitlement});
    if (!groups)
      return fail(groups.error(), "unable to get the managed system groups information of monitored clients");
    std::vector<int64_t> ids;
    if (const auto* list = groups->AsArray()) {
      for (const auto& s : *list) {
        // The next two calls take a list of integers, so a system whose id is absent or of another
        // type is left out of it.
        if (const auto* id = s.Member("id"); id != nullptr && std::holds_alternative<int64_t>(id->v)) {
          ids.push_back(std::get<int64_t>(id->v));
        }
      }
    }
    std::vector<TargetGroup> out;
    // With no ids the other two calls are skipped. The result is still a success, with one empty
    // group under the usual source, and so differs from a failed refresh.
    if (ids.empty()) {
      out.push_back(cloud::MakeGroup(url, {}));
      return out;
    }
    auto endpoints = caller.Call("system.monitoring.listEndpoints", {state->token, ids});
    if (!endpoints) return fail(endpoints.error(), "unable to get endpoints information");
    auto networks = caller.Call("system.getNetworkForSystems", {state->token, ids});
    if (!networks) return fail(networks.error(), "unable to get the systems network information");
    out.push_back(cloud::MakeGroup(url, UyuniTargets(*groups, *endpoints, *networks, separator)));
    return out;
  };
  r.refresh = cloud::Guarded(std::move(r.refresh));
  return r;
}

}  // namespace quorv::discovery::prometheus::sd
