/*
 * Serves a small in-memory Kubernetes API on a loopback port for tests, over TLS or plain TCP. One
 * thread accepts connections and gives each its own thread running Serve, which records a request,
 * checks its credentials and passes it to an upgrade handler, a test's handler, Watch or Answer.
 * Changes made by a test go through Record, which updates the object store and, unless silent, the
 * history that watches replay. One mutex guards this shared state and a condition variable wakes
 * the watches; the mutex is not held while a response is written, so a slow client does not block
 * the others.
 */
#include "core/kube/testing/fake_api_server.h"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <set>

#include "core/config/kube_selector.h"

namespace quorv::kube::testing {

using nlohmann::json;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Builds the Status object with which the API server reports failures; message is the text a
// client shows and reason the word it can switch on.
FakeResponse StatusResponse(int code, const std::string& reason, const std::string& message) {
  FakeResponse r;
  r.status = code;
  r.body = json{{"kind", "Status"},    {"apiVersion", "v1"}, {"metadata", json::object()},
                {"status", "Failure"}, {"message", message}, {"reason", reason},
                {"code", code}}
               .dump();
  return r;
}

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Decodes percent escapes and turns '+' into a space: "app%3Dweb" becomes "app=web". A '%' without
// two characters after it is copied as it stands. Serve applies this to paths as well as to query
// parts.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      out.push_back(static_cast<char>(v));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string StatusText(int code) {
  switch (code) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// As the API server reads a boolean parameter (Go's strconv.ParseBool): clients send "1", "true" or "True".
bool ParseBool(const std::string& v) {
  return v == "1" || v == "t" || v == "T" || v == "true" || v == "True" || v == "TRUE";
}

// The authentication scheme is case-insensitive ("bearer" from some clients); the token is not.
bool BearerIs(const std::string& header, const std::string& token) {
  // 7 is the length of "bearer ". Comparing the total length first keeps substr within range and
  // rejects a token with anything after it.
  return header.size() == 7 + token.size() && Lower(header.substr(0, 7)) == "bearer " && header.substr(7) == token;
}

// The value at a dotted field path ("spec.nodeName") as the field selector compares it.
std::string FieldValue(const json& obj, const std::string& field) {
  const json* cur = &obj;
  size_t start = 0;
  // For "spec.nodeName" the first pass takes "spec" and sets start to 5; the second finds no
  // further dot, steps into "nodeName" and ends the loop.
  while (start <= field.size()) {
    size_t dot = field.find('.', start);
    std::string part = field.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!cur->is_object()) return {};
    auto it = cur->find(part);
    // A missing field reads as an empty string, so a selector that compares with the empty value
    // matches objects without the field.
    if (it == cur->end()) return {};
    cur = &*it;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (cur->is_string()) return cur->get<std::string>();
  if (cur->is_boolean()) return cur->get<bool>() ? "true" : "false";
  // Numbers are compared in their JSON spelling, so 1 equals "1" and not "1.0".
  if (cur->is_number()) return cur->dump();
  return {};
}

// The parsed label and field selectors of one request. Every requirement has to hold, so empty
// lists match each object.
struct Selectors {
  std::vector<config::LabelRequirement> labels;
  std::vector<config::FieldRequirement> fields;

  bool Matches(const json& obj) const {
    std::map<std::string, std::string> l;
    if (auto md = obj.find("metadata"); md != obj.end() && md->is_object()) {
      if (auto it = md->find("labels"); it != md->end() && it->is_object()) {
        for (const auto& [k, v] : it->items()) {
          // Labels that are not strings are left out, so the requirements below see them as
          // absent.
          if (v.is_string()) l[k] = v.get<std::string>();
        }
      }
    }
    using Op = config::LabelRequirement::Operator;
    for (const auto& r : labels) {
      auto it = l.find(r.key);
      bool has = it != l.end();
      auto in = [&] { return has && std::find(r.values.begin(), r.values.end(), it->second) != r.values.end(); };
      switch (r.op) {
        case Op::kEquals:
        case Op::kDoubleEquals:
        case Op::kIn:
          if (!in()) return false;
          break;
        case Op::kNotEquals:
        case Op::kNotIn:
          // An object without the label passes, as in Kubernetes: "env!=prod" selects objects with
          // no env label too.
          if (in()) return false;
          break;
        case Op::kExists:
          if (!has) return false;
          break;
        case Op::kDoesNotExist:
          if (has) return false;
          break;
        case Op::kGreaterThan:
        case Op::kLessThan: {
          if (!has || r.values.empty()) return false;
          // Compared as numbers, so "10" is greater than "9", which a string comparison would
          // deny. Text that is not a number counts as 0.
          double a = std::atof(it->second.c_str()), b = std::atof(r.values[0].c_str());
          if (r.op == Op::kGreaterThan ? !(a > b) : !(a < b)) return false;
          break;
        }
      }
    }
    for (const auto& f : fields) {
      std::string v = FieldValue(obj, f.field);
      bool eq = v == f.value;
      if (f.op == config::FieldRequirement::Operator::kNotEquals ? eq : !eq) return false;
    }
    return true;
  }
};

// The key under which an object is stored: "ns/name", or just the name for a cluster-wide object.
// The object must have metadata, because the const lookup does not create it; Record makes sure of
// that before calling.
std::string Key(const json& obj) {
  const json& md = obj["metadata"];
  std::string ns = md.value("namespace", "");
  std::string name = md.value("name", "");
  return ns.empty() ? name : ns + "/" + name;
}

// A connection over a blocking stream: a TCP socket, or a TLS stream over one.
template <class Stream>
class StreamConn final : public RawConn {
 public:
  template <class... Args>
  explicit StreamConn(Args&&... args) : s_(std::forward<Args>(args)...) {}
  size_t Read(char* buf, size_t n) override {
    boost::system::error_code ec;
    size_t got = s_.read_some(asio::buffer(buf, n), ec);
    // The end of the stream and an error both come out as 0, which callers take as the end of the
    // connection.
    return ec ? 0 : got;
  }
  bool Write(std::string_view data) override {
    boost::system::error_code ec;
    asio::write(s_, asio::buffer(data.data(), data.size()), ec);
    return !ec;
  }
  void Close() override {
    boost::system::error_code ec;
    // Shuts the socket down without closing it: a thread blocked in Read wakes up, and the
    // descriptor stays valid until the owner destroys the connection.
    s_.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
  }
  Stream& stream() { return s_; }

 private:
  Stream s_;
};

using PlainConn = StreamConn<tcp::socket>;

// OpenSSL writes the socket with write(2): while one lives, a peer that has gone fails the write instead of raising
// SIGPIPE in the process (a SIGPIPE raised meanwhile is taken back before the thread's mask returns).
class NoSigPipe {
 public:
  NoSigPipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigPipe() {
    sigset_t pending;
    // A pending SIGPIPE is consumed if the thread did not block the signal before. If it did, the
    // signal may belong to the caller and is left pending.
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) && !sigismember(&old_, SIGPIPE)) {
      timespec zero{};
      // A zero timeout makes this a poll, so it cannot block if the signal has gone meanwhile.
      sigtimedwait(&pipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigPipe(const NoSigPipe&) = delete;
  NoSigPipe& operator=(const NoSigPipe&) = delete;

 private:
  sigset_t pipe_, old_;
};

// A TLS connection that one thread may read while another writes (a port-forwarding session). A TLS session is
// not safe for that, so every use of it holds a lock, and a read waits for bytes outside the lock. OpenSSL works
// on the socket itself: nothing is buffered where the wait cannot see it.
class TLSConn final : public RawConn {
 public:
  TLSConn(tcp::socket s, asio::ssl::context& ctx) : s_(std::move(s)), ssl_(SSL_new(ctx.native_handle())) {
    // SSL_set_fd does not hand over the descriptor: SSL_free leaves it open, and s_ closes it
    // afterwards when the members are destroyed.
    SSL_set_fd(ssl_, s_.native_handle());
  }
  ~TLSConn() override { SSL_free(ssl_); }
  TLSConn(const TLSConn&) = delete;
  TLSConn& operator=(const TLSConn&) = delete;

  // The server side of the handshake; whether the client showed a certificate of the test authority.
  bool Accept(bool* client_cert) {
    NoSigPipe guard;
    // Runs without mu_, since no other thread reads or writes the session before the handshake is
    // over. Close may still be called and breaks a handshake that is stuck.
    if (SSL_accept(ssl_) != 1) return false;
    // The call returns a reference of its own, hence X509_free. With no certificate, client_cert
    // keeps the caller's value.
    if (X509* peer = SSL_get_peer_certificate(ssl_)) {
      *client_cert = SSL_get_verify_result(ssl_) == X509_V_OK;
      X509_free(peer);
    }
    return true;
  }
  size_t Read(char* buf, size_t n) override {
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (closed_) return 0;
        // Bytes that OpenSSL has already taken off the socket are invisible to poll, so they are
        // asked about first; otherwise a read could wait while data lies ready.
        if (SSL_has_pending(ssl_) || Readable(0)) {
          NoSigPipe guard;  // a read may write too (session tickets, alerts)
          int got = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
          return got > 0 ? static_cast<size_t>(got) : 0;
        }
      }
      // Waits without the lock so that a writer can get in, and for at most 100 ms so that closed_
      // is looked at again.
      Readable(100);
    }
  }
  bool Write(std::string_view data) override {
    std::lock_guard l(mu_);
    NoSigPipe guard;
    // SSL_write takes an int length, so larger data goes out in several pieces. The lock is held
    // across them, which keeps two writers from interleaving their messages.
    while (!data.empty()) {
      int put = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), INT32_MAX)));
      if (put <= 0) return false;
      data.remove_prefix(static_cast<size_t>(put));
    }
    return true;
  }
  void Close() override {
    // Takes no lock: a Write blocked on a full socket holds mu_, and it is this shutdown that
    // makes it fail and let go. The flag is set first, so a reader woken by the shutdown finds it.
    closed_ = true;
    boost::system::error_code ec;
    s_.shutdown(tcp::socket::shutdown_both, ec);
  }

 private:
  bool Readable(int timeout_ms) {
    pollfd p{s_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
  }
  std::mutex mu_;
  std::atomic<bool> closed_{false};
  tcp::socket s_;
  SSL* ssl_;
};

// One change as watches replay it. Entries are appended in increasing rv, which lets Watch find
// its starting point by a scan from the front.
struct HistoryEntry {
  int64_t rv;
  std::string collection;
  std::string type;
  json object;
};

}  // namespace

// The server's state, shared by the accepting thread, the connection threads and the test's own
// thread. Those threads hold a bare pointer to it, so the destructor joins them before it goes
// away.
struct FakeAPIServer::Impl {
  FakeAPIServerOptions options;
  const TestPKI* pki;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::ssl::context> ssl;
  std::thread accept_thread;

  // Guards the fields below it once the accepting thread runs, except open_watches, which is
  // atomic. It is not recursive: Answer and Watch take it themselves and must be called without
  // it.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::vector<std::thread> threads;
  // Not owned. Each connection thread owns its connection and removes the pointer here before
  // destroying it, so the destructor can call Close on whatever is listed.
  std::vector<RawConn*> conns;
  std::vector<FakeRequest> requests;
  std::string token;
  json version = {{"major", "1"},
                  {"minor", "30"},
                  {"gitVersion", "v1.30.2"},
                  {"gitCommit", "abc"},
                  {"gitTreeState", "clean"},
                  {"buildDate", "2024-06-11T20:20:00Z"},
                  {"goVersion", "go1.22.4"},
                  {"compiler", "gc"},
                  {"platform", "linux/amd64"}};
  Handler handler;
  UpgradeHandler upgrade;
  // collection -> key -> object
  std::map<std::string, std::map<std::string, json>> objects;
  std::vector<HistoryEntry> history;
  int64_t rv = 100;
  // Lists and watches that start from a version below this one are refused with 410.
  int64_t compacted = 0;
  // Written into each continue token; raising it makes the tokens handed out before expire.
  int64_t continue_epoch = 0;
  uint64_t bookmark_seq = 0;
  std::map<std::string, uint64_t> bookmark_at;  // collection -> sequence of its last bookmark request
  uint64_t cut_seq = 0;
  std::atomic<size_t> open_watches{0};

  // Applies one change under the lock. The first change moves rv from 100 to 101, and the object
  // is stamped with that number, whatever version the test gave it.
  void Record(const std::string& collection, const std::string& type, json obj, bool silent) {
    std::lock_guard l(mu);
    ++rv;
    // The assignment also creates metadata when obj has none, which the call to Key below relies
    // on.
    obj["metadata"]["resourceVersion"] = std::to_string(rv);
    std::string key = Key(obj);
    if (type == "DELETED") {
      auto& coll = objects[collection];
      auto it = coll.find(key);
      // Deleting an object that is not stored leaves no history entry, so watches report nothing.
      if (it == coll.end()) return;
      // The caller passes just a namespace and a name. The stored object takes their place, so the
      // event carries its labels and fields and selectors can still be matched against it.
      obj = it->second;
      obj["metadata"]["resourceVersion"] = std::to_string(rv);
      coll.erase(it);
    } else {
      objects[collection][key] = obj;
    }
    // A silent change alters the store and the version without a history entry: lists show it,
    // watches do not. A test can thus imitate events that were missed.
    if (!silent) history.push_back({rv, collection, type, obj});
    cv.notify_all();
  }

  // Answers requests on one connection until the peer closes, a write fails, or an upgrade or a
  // watch takes the connection over. Bytes read past the end of one request stay in buf and begin
  // the next.
  void Serve(RawConn* conn, bool client_cert) {
    std::string buf;
    char tmp[16384];
    for (;;) {
      size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        size_t n = conn->Read(tmp, sizeof tmp);
        if (n == 0) return;
        buf.append(tmp, n);
      }
      FakeRequest req;
      req.client_cert = client_cert;
      std::string head = buf.substr(0, head_end);
      buf.erase(0, head_end + 4);
      size_t line_end = head.find("\r\n");
      std::string request_line = head.substr(0, line_end);
      auto sp1 = request_line.find(' ');
      auto sp2 = request_line.rfind(' ');
      // "GET /version HTTP/1.1" has its spaces at 3 and 12, so the target is the 8 characters from
      // 4. A line with fewer than two spaces ends the connection without a reply.
      if (sp1 == std::string::npos || sp2 == sp1) return;
      req.method = request_line.substr(0, sp1);
      req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string v = line.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.erase(0, 1);
          // Names are stored in lower case so that lookups do not depend on the client's spelling.
          // A repeated header keeps its last value.
          req.headers[Lower(line.substr(0, colon))] = v;
        }
        pos = e + 2;
      }
      size_t length = 0;
      // The body is delimited by Content-Length alone; without that header the body is taken as
      // empty.
      if (auto it = req.headers.find("content-length"); it != req.headers.end()) length = std::stoul(it->second);
      while (buf.size() < length) {
        size_t n = conn->Read(tmp, sizeof tmp);
        if (n == 0) return;
        buf.append(tmp, n);
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      auto q = req.target.find('?');
      // The query is split off before unescaping, so an escaped '?' stays part of the path. The
      // same order below keeps an escaped '&' or '=' inside its value.
      req.path = Unescape(req.target.substr(0, q));
      if (q != std::string::npos) {
        std::string query = req.target.substr(q + 1);
        size_t s = 0;
        while (s <= query.size()) {
          size_t amp = query.find('&', s);
          if (amp == std::string::npos) amp = query.size();
          std::string pair = query.substr(s, amp - s);
          auto eq = pair.find('=');
          if (!pair.empty()) {
            req.query[Unescape(pair.substr(0, eq))] = eq == std::string::npos ? "" : Unescape(pair.substr(eq + 1));
          }
          s = amp + 1;
        }
      }
      Handler h;
      UpgradeHandler up;
      std::string want_token;
      {
        std::lock_guard l(mu);
        // Recorded before the credential check, so refused requests appear in Requests() too.
        requests.push_back(req);
        // The handlers and the token are copied so that they are used without the lock; a handler
        // may then call the server's own methods, which take it.
        h = handler;
        up = upgrade;
        want_token = token;
      }
      cv.notify_all();
      // An empty token switches the check off, and a verified client certificate stands in for a
      // token. After a 401 the connection stays open for another try.
      if (!want_token.empty() && !req.client_cert && !BearerIs(req.headers["authorization"], want_token)) {
        if (!Write(*conn, StatusResponse(401, "Unauthorized", "Unauthorized"))) return;
        continue;
      }
      if (up && Lower(req.headers["upgrade"]).starts_with("spdy/")) {
        // The handler owns the conversation from here; when it returns, the connection ends.
        up(req, *conn);
        return;
      }
      if (h) {
        // A handler that returns nothing lets the request fall through to the built-in answers, so
        // a test can override a single path.
        if (auto r = h(req)) {
          if (!Write(*conn, *r)) return;
          continue;
        }
      }
      if (req.query.count("watch") && ParseBool(req.Query("watch"))) {
        Watch(*conn, req);
        return;  // a watch ends its connection
      }
      if (!Write(*conn, Answer(req))) return;
    }
  }

  static bool Write(RawConn& conn, const FakeResponse& r) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", r.status,
                                  StatusText(r.status), r.content_type, r.body.size());
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    out += r.body;
    return conn.Write(out);
  }

  // "/api/v1/namespaces/ns/pods/name" -> collection "/api/v1/pods", ns, name, rest
  struct Route {
    std::string collection, ns, name, rest;
    bool ok = false;
  };
  // Splits a path into its collection, namespace and name. For
  // "/api/v1/namespaces/monitoring/secrets/db" the collection is "/api/v1/secrets", the namespace
  // "monitoring" and the name "db". Dropping the namespace from the collection lets one store
  // serve lists of one namespace and of the whole cluster.
  static Route Parse(const std::string& path) {
    Route r;
    std::vector<std::string> seg;
    size_t s = 1;
    while (s <= path.size()) {
      size_t e = path.find('/', s);
      if (e == std::string::npos) e = path.size();
      seg.push_back(path.substr(s, e - s));
      s = e + 1;
    }
    size_t i;
    std::string prefix;
    if (seg.size() >= 2 && seg[0] == "api") {
      prefix = "/api/" + seg[1];
      i = 2;
    } else if (seg.size() >= 3 && seg[0] == "apis") {
      prefix = "/apis/" + seg[1] + "/" + seg[2];
      i = 3;
    } else {
      return r;
    }
    // Requires a segment after the namespace. "/api/v1/namespaces/monitoring" has none, so it is
    // read as the object "monitoring" in the collection "/api/v1/namespaces".
    if (i + 2 < seg.size() && seg[i] == "namespaces") {
      r.ns = seg[i + 1];
      i += 2;
    }
    if (i >= seg.size()) return r;
    r.collection = prefix + "/" + seg[i];
    if (i + 1 < seg.size()) r.name = seg[i + 1];
    // Subresources such as "/log" end up here. Answer replies 404 to them, so a test that needs
    // one installs a handler.
    for (size_t j = i + 2; j < seg.size(); ++j) r.rest += "/" + seg[j];
    r.ok = true;
    return r;
  }

  // The first selector that does not parse fails the whole request; absent parameters are parsed
  // as empty text.
  Result<Selectors> ParseSelectors(const FakeRequest& req) {
    Selectors s;
    auto l = config::ParseLabelSelector(req.Query("labelSelector"));
    if (!l) return Fail(l.error());
    s.labels = *l;
    auto f = config::ParseFieldSelector(req.Query("fieldSelector"));
    if (!f) return Fail(f.error());
    s.fields = *f;
    return s;
  }

  FakeResponse Answer(const FakeRequest& req) {
    if (req.path == "/version") {
      std::lock_guard l(mu);
      return FakeResponse{200, "application/json", version.dump(), {}};
    }
    Route route = Parse(req.path);
    if (!route.ok) return StatusResponse(404, "NotFound", "the server could not find the requested resource");
    // Held until the response is built, because items below points into the stored objects.
    std::lock_guard l(mu);
    std::string plural = route.collection.substr(route.collection.rfind('/') + 1);
    if (!route.name.empty()) {
      auto& coll = objects[route.collection];
      std::string key = route.ns.empty() ? route.name : route.ns + "/" + route.name;
      auto it = coll.find(key);
      if (it == coll.end() || !route.rest.empty()) {
        return StatusResponse(404, "NotFound", fmt::format("{} \"{}\" not found", plural, route.name));
      }
      return FakeResponse{200, "application/json", it->second.dump(), {}};
    }
    auto sel = ParseSelectors(req);
    if (!sel) return StatusResponse(400, "BadRequest", sel.error().Message());
    int64_t limit = 0;
    if (auto v = req.Query("limit"); !v.empty()) limit = std::stoll(v);
    std::string rv_param = req.Query("resourceVersion");
    std::string cont = req.Query("continue");
    int64_t offset = 0;
    // A token reads "epoch:offset". With five matches and limit=2 the first page returns "0:2" and
    // 3 remaining, the second "0:4" and 1 remaining, and the third no token. Offsets count matches
    // in key order, so they fit together as long as the collection does not change between pages.
    if (!cont.empty()) {
      auto colon = cont.find(':');
      int64_t epoch = std::stoll(cont.substr(0, colon));
      if (epoch < continue_epoch) {
        return StatusResponse(410, "Expired",
                              "The provided continue parameter is too old to display a consistent list result.");
      }
      // A continued list skips the version check below, since the token decides by itself whether
      // it has expired.
      offset = std::stoll(cont.substr(colon + 1));
    } else if (!rv_param.empty() && rv_param != "0" && limit > 0 && std::stoll(rv_param) < compacted) {
      return StatusResponse(410, "Expired", "The resourceVersion for the provided list is too old.");
    }
    std::vector<const json*> items;
    // The map is sorted by key, which gives each page the same order.
    for (const auto& [k, v] : objects[route.collection]) {
      if (!route.ns.empty() && v["metadata"].value("namespace", "") != route.ns) continue;
      if (sel->Matches(v)) items.push_back(&v);
    }
    json out = {{"kind", "List"}, {"apiVersion", "v1"}, {"metadata", {{"resourceVersion", std::to_string(rv)}}}};
    json arr = json::array();
    int64_t end = limit > 0 ? std::min<int64_t>(offset + limit, int64_t(items.size())) : int64_t(items.size());
    for (int64_t i = offset; i < end; ++i) arr.push_back(*items[i]);
    if (end < int64_t(items.size())) {
      out["metadata"]["continue"] = fmt::format("{}:{}", continue_epoch, end);
      out["metadata"]["remainingItemCount"] = int64_t(items.size()) - end;
    }
    out["items"] = std::move(arr);
    return FakeResponse{200, "application/json", out.dump(), {}};
  }

  // Streams changes as chunked JSON lines until the client goes, the server stops, the timeout
  // passes or the test cuts watches. It first works out which objects the client already knows
  // (visible), then turns each history entry into the event that client should see. The lock is
  // held except while writing.
  void Watch(RawConn& conn, const FakeRequest& req) {
    Route route = Parse(req.path);
    auto sel = ParseSelectors(req);
    if (!route.ok || !sel) {
      Write(conn, StatusResponse(400, "BadRequest", sel ? "bad path" : sel.error().Message()));
      return;
    }
    std::string header =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    if (!conn.Write(header)) return;
    auto chunk = [&conn](const std::string& data) {
      // Chunk sizes are hexadecimal: 26 bytes are announced as "1a". Empty data gives the
      // zero-size chunk that ends the body.
      return conn.Write(fmt::format("{:x}\r\n{}\r\n", data.size(), data));
    };
    auto event = [&](const std::string& type, const json& obj) {
      return chunk(json{{"type", type}, {"object", obj}}.dump() + "\n");
    };
    auto matches_ns = [&](const json& obj) {
      return route.ns.empty() || obj["metadata"].value("namespace", "") == route.ns;
    };
    std::unique_lock l(mu);
    ++open_watches;
    // Lowers the count on each return path below. It is declared after the lock, so it runs while
    // the lock is still held.
    struct Closer {
      Impl* impl;
      ~Closer() { --impl->open_watches; }
    } closer{this};
    std::string rv_param = req.Query("resourceVersion");
    std::set<std::string> visible;
    // Taken before the listing lets go of the lock, so a change recorded during one of its writes
    // still lies ahead of next and is replayed by the loop.
    size_t next = history.size();
    if (rv_param.empty() || rv_param == "0") {
      for (const auto& [k, v] : objects[route.collection]) {
        if (matches_ns(v) && sel->Matches(v)) {
          visible.insert(k);
          // A copy, because the stored object may change once the lock is released for the write.
          json copy = v;
          l.unlock();
          bool ok = event("ADDED", copy);
          l.lock();
          if (!ok) return;
        }
      }
    } else {
      int64_t from = std::stoll(rv_param);
      if (from < compacted) {
        json status = json::parse(
            StatusResponse(410, "Expired", fmt::format("too old resource version: {} ({})", from, compacted)).body);
        l.unlock();
        // The 200 header has already gone out, so the expiry is sent as an ERROR event inside the
        // stream, followed by the end of the body.
        event("ERROR", status);
        chunk("");
        return;
      }
      for (const auto& [k, v] : objects[route.collection]) {
        if (matches_ns(v) && sel->Matches(v)) visible.insert(k);
      }
      // Finds the first entry the client has not seen: with entries 101 to 104 and a start at 103,
      // next becomes 3, the entry numbered 104.
      next = 0;
      while (next < history.size() && history[next].rv <= from) ++next;
      // What was visible at that version: undo the later events, newest first.
      for (size_t i = history.size(); i-- > next;) {
        const HistoryEntry& e = history[i];
        if (e.collection != route.collection || !matches_ns(e.object)) continue;
        // The order matters. For an object added at 104 and deleted at 105, undoing 105 inserts it
        // and undoing 104 removes it again, which is right for a watch from 103; the other way
        // round it would stay.
        if (e.type == "ADDED") {
          visible.erase(Key(e.object));
        } else if (e.type == "DELETED" && sel->Matches(e.object)) {
          visible.insert(Key(e.object));
        }
      }
    }
    const bool bookmarks = req.Query("allowWatchBookmarks") == "true";
    // Bookmarks and cuts requested before this point are not meant for this watch, so their
    // current numbers serve as the starting values.
    uint64_t seen_bookmark = bookmark_at[route.collection];
    const uint64_t seen_cut = cut_seq;
    auto deadline = std::chrono::steady_clock::time_point::max();
    if (auto t = req.Query("timeoutSeconds"); !t.empty()) {
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoll(t));
    }
    for (;;) {
      cv.wait_until(l, deadline, [&] {
        return stopping || cut_seq != seen_cut || next < history.size() ||
               bookmark_at[route.collection] != seen_bookmark;
      });
      // Leaving the loop ends the chunked body in the regular way, so the client sees a finished
      // watch and not a broken connection.
      if (stopping || cut_seq != seen_cut || std::chrono::steady_clock::now() >= deadline) break;
      while (next < history.size()) {
        // Copied because history may grow and move its entries while the lock is released for the
        // write.
        HistoryEntry e = history[next++];
        if (e.collection != route.collection || !matches_ns(e.object)) continue;
        std::string key = Key(e.object);
        bool m = sel->Matches(e.object);
        bool was = visible.count(key) > 0;
        std::string type;
        if (e.type == "DELETED") {
          if (was) type = "DELETED";
          visible.erase(key);
        } else if (m) {
          // The event type follows from what this client has seen, not from the recorded type.
          // Under the selector app=web, an object relabelled from db to web is ADDED, and one
          // relabelled from web to db is DELETED.
          type = was ? "MODIFIED" : "ADDED";
          visible.insert(key);
        } else if (was) {
          type = "DELETED";  // stopped matching
          visible.erase(key);
        }
        // The object was outside the selection before and after the change, so the client hears
        // nothing.
        if (type.empty()) continue;
        l.unlock();
        bool ok = event(type, e.object);
        l.lock();
        if (!ok) return;
      }
      if (bookmark_at[route.collection] != seen_bookmark) {
        // Updated even when the client did not ask for bookmarks; otherwise the wait condition
        // would stay true and the loop would spin.
        seen_bookmark = bookmark_at[route.collection];
        if (bookmarks) {
          // The history has been drained under the same hold of the lock, so rv covers the events
          // already sent. Several requests made in the meantime become one bookmark.
          json obj = {{"kind", "Bookmark"}, {"metadata", {{"resourceVersion", std::to_string(rv)}}}};
          l.unlock();
          bool ok = event("BOOKMARK", obj);
          l.lock();
          if (!ok) return;
        }
      }
    }
    l.unlock();
    chunk("");
  }
};

// Sets up TLS if asked for, binds the port and then starts the accepting thread. Listening begins
// before the constructor returns, so a client may connect at once.
FakeAPIServer::FakeAPIServer(FakeAPIServerOptions options)
    : impl_(std::make_unique<Impl>()), pki_(options.pki ? options.pki : &SharedTestPKI()) {
  impl_->options = options;
  impl_->pki = pki_;
  impl_->token = options.token;
  if (options.tls) {
    impl_->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    auto& ctx = *impl_->ssl;
    ctx.use_certificate_chain(asio::buffer(pki_->server_cert_pem));
    ctx.use_private_key(asio::buffer(pki_->server_key_pem), asio::ssl::context::pem);
    ctx.add_certificate_authority(asio::buffer(pki_->ca_pem));
    // Client certificates are asked for and checked, not required: a bearer token also authenticates.
    ctx.set_verify_mode(asio::ssl::verify_peer);
    ctx.set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });
    // Clients resume sessions; with peer verification on, OpenSSL needs a session context to accept them.
    static const unsigned char kSessionContext[] = "fake-apiserver";
    SSL_CTX_set_session_id_context(ctx.native_handle(), kSessionContext, sizeof kSessionContext - 1);
    SSL_CTX_set_alpn_select_cb(
        ctx.native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
           void*) -> int {
          static const unsigned char kHTTP11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
          // The client's list holds length-prefixed names. For "h2" followed by "http/1.1", i goes
          // from 0 to 3, where the length is 8 and the name matches. Without a match the handshake
          // continues with no protocol chosen.
          for (unsigned i = 0; i < inlen;) {
            unsigned len = in[i];
            if (len == 8 && std::equal(in + i + 1, in + i + 9, kHTTP11)) {
              *out = in + i + 1;
              *outlen = 8;
              return SSL_TLSEXT_ERR_OK;
            }
            i += len + 1;
          }
          return SSL_TLSEXT_ERR_NOACK;
        },
        nullptr);
  }
  // Port 0 lets the system pick a free one, so servers in parallel tests do not collide; the
  // number is read back after listening.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  Impl* impl = impl_.get();
  impl_->accept_thread = std::thread([impl] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(impl->io);
      impl->acceptor.accept(s, ec);
      std::lock_guard l(impl->mu);
      // Checked under the lock that guards threads, so no connection thread is started once the
      // destructor has set the flag.
      if (impl->stopping) return;
      if (ec) continue;
      impl->threads.emplace_back([impl, s = std::move(s)]() mutable {
        std::unique_ptr<RawConn> conn;
        bool client_cert = false;
        if (impl->ssl) {
          auto t = std::make_unique<TLSConn>(std::move(s), *impl->ssl);
          {
            std::lock_guard l(impl->mu);
            if (impl->stopping) return;
            // Listed before the handshake, so the destructor can close a connection whose client
            // never finishes it.
            impl->conns.push_back(t.get());
          }
          bool ok = t->Accept(&client_cert);
          conn = std::move(t);
          if (!ok) {
            std::lock_guard l(impl->mu);
            std::erase(impl->conns, conn.get());
            return;
          }
        } else {
          conn = std::make_unique<PlainConn>(std::move(s));
          std::lock_guard l(impl->mu);
          if (impl->stopping) return;
          impl->conns.push_back(conn.get());
        }
        impl->Serve(conn.get(), client_cert);
        // The pointer leaves conns before conn is destroyed: the lock is declared later and
        // released first, and the destructor cannot meet a dead connection in the list.
        std::lock_guard l(impl->mu);
        std::erase(impl->conns, conn.get());
      });
    }
  });
}

// Stops in a fixed order: set the flag and close the connections, wake the watches, wake and join
// the accepting thread, then join the connection threads.
FakeAPIServer::~FakeAPIServer() {
  {
    std::lock_guard l(impl_->mu);
    impl_->stopping = true;
    for (RawConn* c : impl_->conns) c->Close();
  }
  impl_->cv.notify_all();
  boost::system::error_code ec;
  // Wakes the accepting thread.
  {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
  }
  // After this join no thread can be added, so the swap below takes the complete list.
  impl_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard l(impl_->mu);
    // Joined from a local list without the lock, because each connection thread takes mu on its
    // way out and would otherwise wait for ever.
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
}

std::string FakeAPIServer::URL() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->ssl ? "https" : "http", port_);
}

void FakeAPIServer::Add(const std::string& c, json obj) { impl_->Record(c, "ADDED", std::move(obj), false); }
void FakeAPIServer::Modify(const std::string& c, json obj) { impl_->Record(c, "MODIFIED", std::move(obj), false); }
void FakeAPIServer::Delete(const std::string& c, const std::string& ns, const std::string& name) {
  // Names the object only; Record looks up the stored one for the event. An empty namespace
  // addresses a cluster-wide object.
  impl_->Record(c, "DELETED", json{{"metadata", {{"namespace", ns}, {"name", name}}}}, false);
}
void FakeAPIServer::AddSilently(const std::string& c, json obj) { impl_->Record(c, "ADDED", std::move(obj), true); }
void FakeAPIServer::DeleteSilently(const std::string& c, const std::string& ns, const std::string& name) {
  impl_->Record(c, "DELETED", json{{"metadata", {{"namespace", ns}, {"name", name}}}}, true);
}

void FakeAPIServer::Compact() {
  std::lock_guard l(impl_->mu);
  // Moves the boundary just past every version handed out so far. With rv at 104 both numbers
  // become 105: a watch from 104 gets 410, one from 105 is accepted. The history itself is kept.
  impl_->compacted = impl_->rv + 1;
  ++impl_->rv;
}

void FakeAPIServer::SendBookmark(const std::string& collection) {
  {
    std::lock_guard l(impl_->mu);
    // The sequence is shared by the collections and keeps rising, so each request differs from
    // what a watch last saw.
    impl_->bookmark_at[collection] = ++impl_->bookmark_seq;
  }
  impl_->cv.notify_all();
}

void FakeAPIServer::CutWatches() {
  {
    std::lock_guard l(impl_->mu);
    // Ends the watches open now. One that starts afterwards takes the new number as its starting
    // value and runs on.
    ++impl_->cut_seq;
  }
  impl_->cv.notify_all();
}

void FakeAPIServer::ExpireContinueTokens() {
  std::lock_guard l(impl_->mu);
  ++impl_->continue_epoch;
}

std::vector<json> FakeAPIServer::Objects(const std::string& collection) const {
  std::lock_guard l(impl_->mu);
  std::vector<json> out;
  // Uses find because a const method cannot let operator[] create the collection; an unknown one
  // gives an empty list.
  if (auto it = impl_->objects.find(collection); it != impl_->objects.end()) {
    for (const auto& [k, v] : it->second) out.push_back(v);
  }
  return out;
}

std::optional<json> FakeAPIServer::Object(const std::string& collection, const std::string& ns,
                                          const std::string& name) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->objects.find(collection);
  if (it == impl_->objects.end()) return std::nullopt;
  auto obj = it->second.find(ns.empty() ? name : ns + "/" + name);
  if (obj == it->second.end()) return std::nullopt;
  return obj->second;
}

int64_t FakeAPIServer::ResourceVersion() const {
  std::lock_guard l(impl_->mu);
  return impl_->rv;
}

// Reads an atomic, so it needs no lock and suits a condition given to WaitFor.
size_t FakeAPIServer::OpenWatches() const { return impl_->open_watches.load(); }

void FakeAPIServer::SetToken(std::string token) {
  std::lock_guard l(impl_->mu);
  // Takes effect with the next request, also on connections that are already open, since Serve
  // reads the token for each one. Watches in progress go on.
  impl_->token = std::move(token);
}

void FakeAPIServer::SetVersion(json version) {
  std::lock_guard l(impl_->mu);
  impl_->version = std::move(version);
}

void FakeAPIServer::SetHandler(Handler handler) {
  std::lock_guard l(impl_->mu);
  // A request that has already copied the old handler still finishes with it.
  impl_->handler = std::move(handler);
}

void FakeAPIServer::SetUpgradeHandler(UpgradeHandler handler) {
  std::lock_guard l(impl_->mu);
  impl_->upgrade = std::move(handler);
}

std::vector<FakeRequest> FakeAPIServer::Requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests;
}

std::vector<FakeRequest> FakeAPIServer::RequestsTo(const std::string& path) const {
  std::lock_guard l(impl_->mu);
  std::vector<FakeRequest> out;
  for (const auto& r : impl_->requests) {
    // Compares the unescaped path without its query, so "/version?timeout=10s" counts as
    // "/version".
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Polls every 10 ms without holding the lock, so cond may call the server's methods. The last call
// after the deadline catches a change made during the final sleep, and makes a zero timeout test
// the condition once.
bool FakeAPIServer::WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace quorv::kube::testing
