/*
 * Fetches a scrape target over HTTP with libcurl, from checking the configuration to streaming the
 * answer's body. New validates a configuration and builds a client, whose constructor works out
 * once the headers that come from no file. Get then runs an exchange: it takes a handle from the
 * fetch runtime and, for each hop, has Prepare set URL, proxy, time limit and headers, and
 * StartHop start the transfer and wait for its head or end. End has to follow Get, errors
 * included, because it stops a body still streaming and gives the handle back.
 */
#include "scrape/scrape_client.h"

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/encoding/base64.h"
#include "base/strconv/quote.h"
#include "core/http/server_name_route.h"
#include "scrape/errors.h"

namespace quorv::scrape {
namespace asio = boost::asio;
namespace {

constexpr int kMaxRedirects = 10;

// Unlike std::isspace, this does not depend on the locale and is defined for negative char values.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(errors::Errorf("open {}: {}", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Text that is all white space comes out empty: the first loop runs to the end, the erase takes
// everything, and the second loop finds nothing to do.
std::string TrimSpace(std::string s) {
  size_t b = 0;
  while (b < s.size() && IsSpace(s[b])) ++b;
  s.erase(0, b);
  while (!s.empty() && IsSpace(s.back())) s.pop_back();
  return s;
}

}  // namespace

// A credential file: read at every request, white space around it dropped.
Result<std::string> ReadFileTrimmed(const std::string& path) {
  auto s = ReadFile(path);
  if (!s) return Fail(errors::WithMessagef(s.error(), "unable to read file {}", path));
  return TrimSpace(std::move(*s));
}

// "name: value", unless the value would end the header line early and so smuggle in a header or a request of its
// own. The value stays out of the message: it may be a secret.
Result<std::string> HeaderLine(std::string_view name, std::string_view value) {
  // The bytes are read as unsigned, so those from 0x80 up, such as UTF-8 text, pass instead of
  // looking like negative values below 0x20. Tab is the one control character let through;
  // "a\r\nb" fails at the 0x0d.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return Fail(errors::Plain("invalid header field value for " + strconv::Quote(name)));
    }
  }
  return std::string(name).append(": ").append(value);
}

namespace {

// curl_slist_append copies each string, so the lines may go once the list is built. The shared
// pointer owns the whole list; its deleter also runs for an empty one, where curl_slist_free_all
// accepts null.
std::shared_ptr<curl_slist> SList(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const auto& l : lines) list = curl_slist_append(list, l.c_str());
  return std::shared_ptr<curl_slist>(list, [](curl_slist* l) { curl_slist_free_all(l); });
}

// The rank serves twice: to compare two versions in ValidateTLS and as the index into the tables
// of ApplyTLS. 0 stands for both an unset and an unknown version, so a caller that must tell them
// apart checks for the empty string first.
int TLSVersionRank(const std::string& v) {
  if (v == "TLS10") return 1;
  if (v == "TLS11") return 2;
  if (v == "TLS12") return 3;
  if (v == "TLS13") return 4;
  return 0;
}

}  // namespace

// Opens each named file once to find an unreadable one when the client is made, but does not look
// at the contents. An empty Error means that the configuration passed.
Error ValidateTLS(const TLSConfig& tls) {
  for (const std::string* f : {&tls.ca_file, &tls.cert_file, &tls.key_file}) {
    if (!f->empty() && !std::ifstream(*f))
      return errors::Errorf("unable to read file {}: open {}: {}", *f, *f, std::strerror(errno));
  }
  const bool has_cert = !tls.cert.empty() || !tls.cert_file.empty();
  const bool has_key = !tls.key.empty() || !tls.key_file.empty();
  if (has_cert && !has_key) {
    return errors::New("exactly one of key or key_file must be configured when a client certificate is configured");
  }
  if (has_key && !has_cert) {
    return errors::New("exactly one of cert or cert_file must be configured when a client key is configured");
  }
  for (const std::string* v : {&tls.min_version, &tls.max_version}) {
    if (!v->empty() && TLSVersionRank(*v) == 0) return errors::Errorf("unknown TLS version: {}", *v);
  }
  // Compared only when both ends are given, since an unset one has rank 0 and would lose to any
  // real version. A minimum of TLS13 (4) with a maximum of TLS12 (3) is refused; equal versions
  // pass.
  if (!tls.min_version.empty() && !tls.max_version.empty() &&
      TLSVersionRank(tls.max_version) < TLSVersionRank(tls.min_version)) {
    return errors::New(
        "tls_config.max_version must be greater than or equal to tls_config.min_version if both are specified");
  }
  return {};
}

namespace {

// CURL_BLOB_COPY makes libcurl take its own copy, so pem need not outlive the call. Empty text
// leaves the option untouched.
void SetBlob(CURL* e, CURLoption opt, const std::string& pem) {
  if (pem.empty()) return;
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(e, opt, &blob);
}

}  // namespace

// File names can be passed as c_str() because libcurl copies string options. VERIFYPEER checks the
// certificate chain and VERIFYHOST, at 2, that the certificate names the host;
// insecure_skip_verify turns both off together.
void ApplyTLS(CURL* e, const TLSConfig& tls) {
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, tls.insecure_skip_verify ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, tls.insecure_skip_verify ? 0L : 2L);
  curl_easy_setopt(e, CURLOPT_CAINFO, tls.ca_file.empty() ? nullptr : tls.ca_file.c_str());
  SetBlob(e, CURLOPT_CAINFO_BLOB, tls.ca);
  curl_easy_setopt(e, CURLOPT_SSLCERT, tls.cert_file.empty() ? nullptr : tls.cert_file.c_str());
  SetBlob(e, CURLOPT_SSLCERT_BLOB, tls.cert);
  curl_easy_setopt(e, CURLOPT_SSLKEY, tls.key_file.empty() ? nullptr : tls.key_file.c_str());
  SetBlob(e, CURLOPT_SSLKEY_BLOB, tls.key.Reveal());
  static constexpr long kMin[] = {CURL_SSLVERSION_DEFAULT, CURL_SSLVERSION_TLSv1_0, CURL_SSLVERSION_TLSv1_1,
                                  CURL_SSLVERSION_TLSv1_2, CURL_SSLVERSION_TLSv1_3};
  static constexpr long kMax[] = {CURL_SSLVERSION_MAX_DEFAULT, CURL_SSLVERSION_MAX_TLSv1_0, CURL_SSLVERSION_MAX_TLSv1_1,
                                  CURL_SSLVERSION_MAX_TLSv1_2, CURL_SSLVERSION_MAX_TLSv1_3};
  // libcurl takes both ends of the range in one number, the minimum ORed with the maximum. With
  // min_version TLS12 and no max_version this is kMin[3] | kMax[0]: TLS 1.2 or later, up to the
  // library's default maximum. Both tables must stay in the order of TLSVersionRank.
  curl_easy_setopt(e, CURLOPT_SSLVERSION,
                   kMin[TLSVersionRank(tls.min_version)] | kMax[TLSVersionRank(tls.max_version)]);
}

// Sets where a request goes: proxy is the proxy URL, or empty for a direct connection.
void ApplyProxy(CURL* e, const std::string& proxy) {
  // Never the environment's by way of libcurl: the selector has decided. An empty no-proxy list spares libcurl
  // reading it from the environment per transfer.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
}

namespace {

// An upper-case variable that is set but empty counts as unset, and the lower-case one is then
// asked.
std::string Getenv2(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr) return v;
  return {};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits "host:port", "[v6]:port" or a bare host.
void SplitHostPort(std::string_view in, std::string* host, std::string* port) {
  // Brackets mark an IPv6 address, whose own colons would otherwise be taken for the port's:
  // "[::1]:9090" gives host "::1" and port "9090", and "[::1]" leaves the port as it was.
  if (in.starts_with('[')) {
    const size_t close = in.find(']');
    if (close != std::string_view::npos) {
      *host = std::string(in.substr(1, close - 1));
      if (close + 1 < in.size() && in[close + 1] == ':') *port = std::string(in.substr(close + 2));
      return;
    }
  }
  // Only a single colon separates a port. "example.com:8080" is split, while a bare "fe80::1" has
  // several colons and falls through to be a host as a whole.
  const size_t colon = in.rfind(':');
  if (colon != std::string_view::npos && in.find(':') == colon) {
    *host = std::string(in.substr(0, colon));
    *port = std::string(in.substr(colon + 1));
    return;
  }
  *host = std::string(in);
}

bool ParseIP(const std::string& text, std::array<unsigned char, 16>* out, bool* v6) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(text, ec);
  if (ec) return false;
  out->fill(0);
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out->begin());
    *v6 = false;
  } else {
    auto a6 = addr.to_v6();
    if (a6.is_v4_mapped()) {
      auto b = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a6).to_bytes();
      std::copy(b.begin(), b.end(), out->begin());
      *v6 = false;
    } else {
      auto b = a6.to_bytes();
      std::copy(b.begin(), b.end(), out->begin());
      *v6 = true;
    }
  }
  return true;
}

bool IsLoopback(const std::string& host) {
  if (Lower(host) == "localhost") return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  }
  return addr.is_loopback();
}

// scheme, host and port (the scheme's default when none is written) of a URL.
bool URLParts(std::string_view url, std::string* scheme, std::string* host, std::string* port) {
  // The handle and the strings from curl_url_get belong to the caller. The three pointers start as
  // null so that the loop at the end can free them on every path, whichever call failed; curl_free
  // accepts null.
  CURLU* u = curl_url();
  bool ok = false;
  char* sc = nullptr;
  char* h = nullptr;
  char* p = nullptr;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &sc, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
    *scheme = sc;
    *host = h;
    // libcurl keeps the brackets of an IPv6 host, and make_address does not take them: "[::1]"
    // becomes "::1".
    if (host->size() > 1 && host->front() == '[') *host = host->substr(1, host->size() - 2);
    port->clear();
    if (curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK) *port = p;
    ok = true;
  }
  for (char* c : {sc, h, p}) curl_free(c);
  curl_url_cleanup(u);
  return ok;
}

}  // namespace

// host[:port] of a URL as written, for the cross-host redirect check.
std::string HostOf(const std::string& url) {
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) out = host;
    if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK) out += std::string(":") + port;
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

namespace {

// Starts one hop of the exchange and waits for the head of a 200 answer or for the end of the transfer, whichever
// comes first; the coroutine goes on on its own executor. The cancellation stays registered while the body streams.
asio::awaitable<void> StartHop(FetchRuntime& rt, Transfer& t, ReadAhead& body, const Context& ctx) {
  // The reader must be set up and attached as the consumer before Start, since the fetch thread
  // may deliver data as soon as the transfer runs.
  body.Begin(&rt, &t);
  t.consumer = &body;
  // Only this coroutine starts t, so the exchange about to start is the next generation; registering before the
  // start means no cancellation can fall between the two.
  const uint64_t generation = t.generation() + 1;
  body.cancel_registration = ctx.Register([&rt, &t, generation] { rt.Cancel(&t, generation); });
  rt.Start(&t, [&body] { body.OnEnd(); });
  for (;;) {
    // The count is taken before the two states are looked at. A change that lands between the
    // check and the wait then makes the count differ from seen; taken afterwards, it would already
    // include that change and the wait could miss it.
    const uint64_t seen = body.events();
    if (body.head() || body.ended()) break;
    co_await body.Changed(seen);
  }
}

asio::awaitable<Result<std::string>> AwaitToken(http::OAuth2TokenSource& source, const Context& ctx,
                                                std::chrono::steady_clock::time_point deadline) {
  // Turns the callback of Token into something a coroutine can await: the lambda receives the
  // coroutine's continuation as a handler, and calling it with the result resumes the co_await.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<std::string>)>(
      [&source, &ctx, deadline](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        // The handler can be moved but not copied, while the callback given to Token may have to
        // be copyable. Sharing the handler lets every copy of the callback refer to the same one.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        // The answer may come on the HTTP client's thread: the coroutine goes on on its own executor.
        source.Token(ctx, deadline, [h, ex](Result<std::string> token) {
          asio::post(ex, [h, token = std::move(token)]() mutable { (*h)(std::move(token)); });
        });
      },
      asio::use_awaitable);
}

}  // namespace

std::string FormatTimeoutSeconds(std::chrono::nanoseconds timeout) {
  const double seconds = std::chrono::duration<double>(timeout).count();
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double,
  // and fixed rules out an exponent: 10 s gives "10", 1500 ms gives "1.5" and 1 ns gives
  // "0.000000001". 64 bytes are enough for any count of nanoseconds in 64 bits.
  auto res = std::to_chars(buf, buf + sizeof(buf), seconds, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// Turns the configuration into two proxy URLs, one per scheme, and a list of entries that go
// direct. The environment takes precedence over proxy_url, and in that case matching is on even
// with an empty list, so that loopback targets still go direct. Entries that cannot be used are
// dropped without an error.
ProxySelector ProxySelector::From(const ProxyConfig& cfg) {
  ProxySelector p;
  std::string no_proxy;
  if (cfg.proxy_from_environment) {
    p.http_ = Getenv2("HTTP_PROXY", "http_proxy");
    p.https_ = Getenv2("HTTPS_PROXY", "https_proxy");
    no_proxy = Getenv2("NO_PROXY", "no_proxy");
    p.matching_ = true;
  } else if (!cfg.proxy_url.empty()) {
    p.http_ = p.https_ = cfg.proxy_url;
    no_proxy = cfg.no_proxy;
    // A proxy URL alone takes every request, loopback ones included.
    p.matching_ = !no_proxy.empty();
  }
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string item = Lower(TrimSpace(std::string(rest.substr(0, comma))));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.empty()) continue;
    // One "*" sends every host direct, so the entries after it no longer matter.
    if (item == "*") {
      p.all_direct_ = true;
      break;
    }
    Entry e;
    if (const size_t slash = item.find('/'); slash != std::string::npos) {
      int bits = -1;
      const std::string len = item.substr(slash + 1);
      auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
      if (ec == std::errc() && end == len.data() + len.size() && ParseIP(item.substr(0, slash), &e.ip, &e.v6) &&
          bits >= 0 && bits <= (e.v6 ? 128 : 32)) {
        e.cidr_bits = bits;
        p.entries_.push_back(e);
      }
      continue;
    }
    std::string host, port;
    SplitHostPort(item, &host, &port);
    if (host.empty()) continue;
    e.port = port;
    if (ParseIP(host, &e.ip, &e.v6)) {
      e.is_ip = true;
      p.entries_.push_back(e);
      continue;
    }
    // Names are stored with a leading dot so that a suffix match stops at a label: "example.com"
    // becomes ".example.com", which matches "a.example.com" but not "badexample.com". match_host
    // records that the bare name counts too; for "*.example.com" and ".example.com" it stays unset
    // and only subdomains match.
    if (host.starts_with("*.")) host.erase(0, 1);
    if (!host.starts_with('.')) {
      e.match_host = true;
      host.insert(0, ".");
    }
    e.host = std::move(host);
    p.entries_.push_back(std::move(e));
  }
  return p;
}

// True if a request to this host goes through the proxy. Loopback hosts go direct whatever the
// list says. Otherwise the first matching entry decides for a direct connection, so the order of
// the entries does not change the result.
bool ProxySelector::UseProxy(const std::string& host_in, const std::string& port) const {
  if (host_in.empty()) return true;
  if (IsLoopback(host_in)) return false;
  if (all_direct_) return false;
  const std::string host = Lower(host_in);
  std::array<unsigned char, 16> ip{};
  bool v6 = false;
  const bool is_ip = ParseIP(host, &ip, &v6);
  for (const Entry& e : entries_) {
    // A block ignores the port and matches addresses of its own family only; a host name is not
    // resolved to be compared with it.
    if (e.cidr_bits >= 0) {
      if (!is_ip || v6 != e.v6) continue;
      bool in = true;
      for (int bit = 0; bit < e.cidr_bits && in; ++bit) {
        const int mask = 0x80 >> (bit % 8);
        in = (ip[bit / 8] & mask) == (e.ip[bit / 8] & mask);
      }
      if (in) return false;
    } else if (e.is_ip) {
      if (is_ip && v6 == e.v6 && ip == e.ip && (e.port.empty() || e.port == port)) return false;
    } else if (host.ends_with(e.host) || (e.match_host && host == std::string_view(e.host).substr(1))) {
      if (e.port.empty() || e.port == port) return false;
    }
  }
  return true;
}

// An empty result means a direct connection. That is also the answer for a URL that does not parse
// and for a scheme with no proxy set; every scheme other than https uses the http proxy.
std::string ProxySelector::For(std::string_view url) const {
  if (!any()) return {};
  std::string scheme, host, port;
  if (!URLParts(url, &scheme, &host, &port)) return {};
  const std::string& proxy = Lower(scheme) == "https" ? https_ : http_;
  if (proxy.empty()) return {};
  if (matching_ && !UseProxy(host, port)) return {};
  return proxy;
}

// Refuses contradictory settings before a client exists, so the constructor can take the
// configuration as checked. A bearer token and its file count as one kind of authentication in the
// sum, which is why giving both needs a check of its own.
Result<std::shared_ptr<ScrapeClient>> ScrapeClient::New(const HTTPClientConfig& cfg, std::string_view job_name,
                                                        ScrapeClientOptions options,
                                                        std::shared_ptr<FetchRuntime> runtime) {
  int auth_kinds = (cfg.basic_auth ? 1 : 0) + (cfg.authorization ? 1 : 0) + (cfg.oauth2 ? 1 : 0) +
                   ((!cfg.bearer_token.empty() || !cfg.bearer_token_file.empty()) ? 1 : 0);
  if (auth_kinds > 1) {
    return Fail(errors::New("at most one of basic_auth, oauth2, authorization and bearer_token may be configured"));
  }
  if (!cfg.bearer_token.empty() && !cfg.bearer_token_file.empty()) {
    return Fail(errors::New("at most one of bearer_token and bearer_token_file must be configured"));
  }
  if (cfg.authorization && Lower(cfg.authorization->type) == "basic") {
    return Fail(errors::New("authorization type cannot be set to \"basic\", use \"basic_auth\" instead"));
  }
  if (Error err = ValidateTLS(cfg.tls_config)) return Fail(err);
  std::optional<http::OAuth2Options> oauth2;
  if (cfg.oauth2) {
    if (Error err = ValidateTLS(cfg.oauth2->tls_config)) return Fail(err);
    auto token = OAuth2TokenOptions(*cfg.oauth2, options.user_agent);
    if (!token) return Fail(token.error());
    oauth2 = std::move(*token);
  }
  return std::shared_ptr<ScrapeClient>(
      new ScrapeClient(cfg, std::string(job_name), std::move(options), std::move(runtime), std::move(oauth2)));
}

// Splits the headers into those that can be built once and those that need a file read per
// request. auth_from_file_ follows the precedence of AuthLine: basic_auth, then authorization,
// then the bearer token. The two must change together, or a credential from a file would be read
// once and kept.
ScrapeClient::ScrapeClient(HTTPClientConfig cfg, std::string job_name, ScrapeClientOptions options,
                           std::shared_ptr<FetchRuntime> runtime, std::optional<http::OAuth2Options> oauth2)
    : cfg_(std::move(cfg)),
      job_name_(std::move(job_name)),
      options_(std::move(options)),
      runtime_(std::move(runtime)),
      id_(http::Client::NextUserId()),
      auth_from_file_(
          (cfg_.basic_auth && (!cfg_.basic_auth->username_file.empty() || !cfg_.basic_auth->password_file.empty())) ||
          (!cfg_.basic_auth && cfg_.authorization && !cfg_.authorization->credentials_file.empty()) ||
          (!cfg_.basic_auth && !cfg_.authorization && !cfg_.bearer_token_file.empty())),
      headers_from_file_(std::ranges::any_of(cfg_.http_headers, [](const auto& h) { return !h.second.files.empty(); })),
      proxy_(ProxySelector::From(cfg_.proxy)) {
  // Reading no file, these fail only on a value that cannot be sent; every request then fails with that error.
  if (!auth_from_file_) {
    auto line = AuthLine();
    if (line) fixed_auth_line_ = std::move(*line);
    if (!line) static_error_ = line.error();
  }
  if (!headers_from_file_) {
    auto lines = ExtraHeaderLines();
    if (lines) fixed_extra_lines_ = std::move(*lines);
    // The first error is kept, so a bad credential is reported ahead of a bad extra header or
    // proxy header.
    if (!lines && !static_error_) static_error_ = lines.error();
  }
  if (auto connect = ProxyConnectHeaders(cfg_.proxy); connect) {
    proxy_connect_headers_ = std::move(*connect);
  } else if (!static_error_) {
    static_error_ = connect.error();
  }
  if (oauth2) token_source_ = http::OAuth2TokenSource::New(runtime_.get(), std::move(*oauth2));
  absl::MutexLock lock(&cache_mu_);
  connection_cache_ = runtime_->NewConnectionCache();
}

// Builds one line per value, so a name with two values yields two header lines. One value that
// HeaderLine refuses fails the whole list.
Result<std::shared_ptr<curl_slist>> ProxyConnectHeaders(const ProxyConfig& p) {
  std::vector<std::string> lines;
  for (const auto& [name, values] : p.proxy_connect_header) {
    for (const auto& v : values) {
      auto line = HeaderLine(name, v.Reveal());
      if (!line) return Fail(line.error());
      lines.push_back(std::move(*line));
    }
  }
  // A null list means that there are no headers for the proxy, and CURLOPT_PROXYHEADER takes null
  // as just that.
  if (lines.empty()) return std::shared_ptr<curl_slist>();
  return SList(lines);
}

// Checks the OAuth2 settings and turns them into options for the token source. An empty grant_type
// is accepted, and an empty signature_algorithm means RS256.
Result<http::OAuth2Options> OAuth2TokenOptions(const OAuth2& o, std::string user_agent) {
  const bool jwt_bearer = o.grant_type == http::kJWTBearerGrant;
  if (!o.grant_type.empty() && o.grant_type != http::kClientCredentialsGrant && !jwt_bearer) {
    return Fail(errors::Errorf("unsupported oauth2 grant_type {}", strconv::Quote(o.grant_type)));
  }
  auto alg =
      o.signature_algorithm.empty() ? http::JWTAlgorithm::kRS256 : http::ParseJWTAlgorithm(o.signature_algorithm);
  if (!alg)
    return Fail(errors::Errorf("unsupported oauth2 signature_algorithm {}", strconv::Quote(o.signature_algorithm)));
  if (jwt_bearer) {
    // The key is needed for every token: one that cannot sign fails the client now rather than each scrape.
    if (!o.client_certificate_key_file.empty()) {
      if (auto key = ReadFileTrimmed(o.client_certificate_key_file); !key) {
        return Fail(errors::WithMessage(key.error(), "unable to read oauth2 client certificate key"));
      }
    } else if (auto ok = http::CheckJWTKey(o.client_certificate_key.Reveal()); !ok) {
      return Fail(errors::WithMessage(ok.error(), "oauth2 client_certificate_key"));
    }
  }
  // The token endpoint is one URL: its proxy is chosen once.
  const std::string token_proxy = ProxySelector::From(o.proxy).For(o.token_url);
  auto token_connect = ProxyConnectHeaders(o.proxy);
  if (!token_connect) return Fail(token_connect.error());
  // Everything is copied out of o, and the transport callback captures by value, because the
  // options are used for token requests long after this call has returned.
  return http::OAuth2Options{
      .grant_type = o.grant_type,
      .client_id = o.client_id,
      .client_secret = o.client_secret.Reveal(),
      .client_secret_file = o.client_secret_file,
      .client_certificate_key = o.client_certificate_key.Reveal(),
      .client_certificate_key_file = o.client_certificate_key_file,
      .signature_algorithm = *alg,
      .iss = o.iss,
      .audience = o.audience,
      .claims = nlohmann::json(o.claims),
      .scopes = o.scopes,
      .token_url = o.token_url,
      .endpoint_params = o.endpoint_params,
      .user_agent = std::move(user_agent),
      .server_name = o.tls_config.server_name,
      .configure_transport =
          [tls = o.tls_config, token_proxy, connect = *token_connect](CURL* e) {
            curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
            ApplyTLS(e, tls);
            ApplyProxy(e, token_proxy);
            curl_easy_setopt(e, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
            // libcurl keeps the pointer to a header list without copying it. The callback holds
            // the shared pointer to this list, so the list lives as long as the callback.
            curl_easy_setopt(e, CURLOPT_PROXYHEADER, connect.get());
          },
      .now = {},
      .wall_now = {},
  };
}

ScrapeClient::~ScrapeClient() {
  absl::MutexLock lock(&cache_mu_);
  runtime_->RetireConnectionCache(connection_cache_);
}

void ScrapeClient::CloseIdleConnections() const {
  CURLSH* old;
  {
    // The pointer is swapped under the lock, so ApplyFixedOptions sees either the old cache or the
    // new one. The old cache is retired after the lock is released, which keeps that work from
    // holding up requests being set up.
    absl::MutexLock lock(&cache_mu_);
    old = std::exchange(connection_cache_, runtime_->NewConnectionCache());
  }
  runtime_->RetireConnectionCache(old);
}

Result<std::vector<std::string>> ScrapeClient::ExtraHeaderLines() const { return scrape::ExtraHeaderLines(cfg_); }

Result<std::string> ScrapeClient::AuthLine() const { return scrape::AuthLine(cfg_); }

// Gives one line per value, and for each name the plain values come first, then the secrets, then
// the files. The files are read on every call, and the first value that cannot be read or sent
// ends it with an error.
Result<std::vector<std::string>> ExtraHeaderLines(const HTTPClientConfig& cfg) {
  std::vector<std::string> lines;
  for (const auto& [name, header] : cfg.http_headers) {
    auto add = [&](std::string_view value) -> Error {
      auto line = HeaderLine(name, value);
      if (!line) return line.error();
      lines.push_back(std::move(*line));
      return {};
    };
    for (const auto& v : header.values) {
      if (Error err = add(v)) return Fail(err);
    }
    for (const auto& v : header.secrets) {
      if (Error err = add(v.Reveal())) return Fail(err);
    }
    for (const auto& f : header.files) {
      auto content = ReadFile(f);
      if (!content) return Fail(errors::WithMessagef(content.error(), "unable to read headers file {}", f));
      if (Error err = add(TrimSpace(std::move(*content)))) return Fail(err);
    }
  }
  return lines;
}

// Gives the single Authorization line for the first kind configured: basic_auth, then
// authorization, then the bearer token. Within each kind a file wins over the value written
// inline. The result is empty when none of them is set, as with oauth2, whose token Get adds
// itself.
Result<std::string> AuthLine(const HTTPClientConfig& cfg) {
  if (cfg.basic_auth) {
    std::string user = cfg.basic_auth->username;
    if (!cfg.basic_auth->username_file.empty()) {
      auto u = ReadFileTrimmed(cfg.basic_auth->username_file);
      if (!u) return Fail(errors::WithMessage(u.error(), "unable to read basic auth username"));
      user = *u;
    }
    std::string pass = cfg.basic_auth->password.Reveal();
    if (!cfg.basic_auth->password_file.empty()) {
      auto p = ReadFileTrimmed(cfg.basic_auth->password_file);
      if (!p) return Fail(errors::WithMessage(p.error(), "unable to read basic auth password"));
      pass = *p;
    }
    // This line does without HeaderLine because Base64 text has no control characters, whatever
    // the user name and password contain.
    return "Authorization: Basic " + encoding::Base64Encode(user + ":" + pass);
  }
  if (cfg.authorization) {
    std::string type = cfg.authorization->type.empty() ? "Bearer" : cfg.authorization->type;
    std::string creds = cfg.authorization->credentials.Reveal();
    if (!cfg.authorization->credentials_file.empty()) {
      auto c = ReadFileTrimmed(cfg.authorization->credentials_file);
      if (!c) return Fail(errors::WithMessage(c.error(), "unable to read authorization credentials"));
      creds = *c;
    }
    return HeaderLine("Authorization", type + " " + creds);
  }
  if (!cfg.bearer_token.empty() || !cfg.bearer_token_file.empty()) {
    std::string token = cfg.bearer_token.Reveal();
    if (!cfg.bearer_token_file.empty()) {
      // Read at every request, so that a rotated token is picked up.
      auto tok = ReadFileTrimmed(cfg.bearer_token_file);
      if (!tok) return Fail(errors::WithMessage(tok.error(), "unable to read authorization credentials"));
      token = *tok;
    }
    return HeaderLine("Authorization", "Bearer " + token);
  }
  return std::string();
}

// Puts together the full header list of a request from parts that are already checked. An empty
// host leaves the Host line to libcurl, which derives it from the URL; an empty auth_line adds no
// line, since a header without a value has a meaning of its own to libcurl.
std::vector<std::string> ScrapeClient::BuildHeaderLines(const FetchRequest& req, std::string auth_line,
                                                        const std::vector<std::string>& extra,
                                                        const std::string& host) const {
  std::vector<std::string> lines;
  lines.reserve(7 + extra.size());
  if (!host.empty()) lines.push_back("Host: " + host);
  lines.push_back(std::string("Accept: ").append(req.accept));
  lines.push_back(req.enable_compression ? "Accept-Encoding: gzip" : "Accept-Encoding: identity");
  lines.push_back("X-Prometheus-Scrape-Timeout-Seconds: " + FormatTimeoutSeconds(req.scrape_timeout));
  // curl adds none of these on its own; an empty "Expect:" keeps it from ever asking for 100-continue.
  lines.push_back("Expect:");
  lines.insert(lines.end(), extra.begin(), extra.end());
  if (!auth_line.empty()) lines.push_back(std::move(auth_line));
  return lines;
}

// Gives the lines of a request without sending it, reading credential and header files afresh. No
// host is passed, and a token from oauth2 is not among the lines.
Result<std::vector<std::string>> ScrapeClient::HeaderLines(const FetchRequest& req) const {
  if (static_error_) return Fail(static_error_);
  auto auth = AuthLine();
  if (!auth) return Fail(auth.error());
  auto extra = ExtraHeaderLines();
  if (!extra) return Fail(extra.error());
  return BuildHeaderLines(req, std::move(*auth), *extra);
}

// Sets the options that stay the same for all requests of this client. Prepare calls it when the
// handle was last set up for another client, so whatever varies from request to request belongs in
// Prepare.
void ScrapeClient::ApplyFixedOptions(EasyHandle& h) const {
  h.Reset();
  CURL* e = h.easy;
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
  // Redirects are followed here, one hop at a time, so the policy can look at every hop.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // libcurl does not reuse a connection that has been idle for longer than this. The option takes
  // whole seconds and the cast rounds down, so 90.5 s becomes 90.
  curl_easy_setopt(
      e, CURLOPT_MAXAGE_CONN,
      static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(options_.idle_conn_timeout).count()));
  // The body is decoded by the scrape itself: no Accept-Encoding handling by the transport.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Direct until a request's URL says otherwise (Prepare); the target's headers never go to the proxy on CONNECT.
  curl_easy_setopt(e, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  ApplyProxy(e, std::string());
  ApplyTLS(e, cfg_.tls_config);
  {
    absl::MutexLock lock(&cache_mu_);
    h.SetConnectionCache(connection_cache_);
  }
  // The TLS handshake is part of connecting.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  // Marks the handle as set up for this client, so that its next request skips this work. The mark
  // comes last, when every option is in place.
  h.configured_for = id_;
}

// Sets up the handle for one hop, so it runs again after every redirect. The handle may still
// carry the settings of an earlier request, and each setting that varies is therefore written even
// when it is empty.
Error ScrapeClient::Prepare(Transfer& t, const std::string& url, const FetchRequest& req,
                            const std::string& oauth_line) const {
  if (static_error_) return static_error_;
  EasyHandle& h = *t.handle();
  if (h.configured_for != id_) ApplyFixedOptions(h);
  CURL* e = h.easy;
  std::string host;
  bool https;  // of the URL as libcurl gets it
  if (auto route = http::RouteByServerName(url, cfg_.tls_config.server_name)) {
    // libcurl copies the URL it is given.
    curl_easy_setopt(e, CURLOPT_URL, route->url.c_str());
    https = route->url.starts_with("https:");
    host = std::move(route->host);
    h.SetConnectTo(route->connect_to);
  } else {
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    https = url.starts_with("https:");
    h.SetConnectTo({});
  }
  // Without any proxy configured the handle is still direct from ApplyFixedOptions. With one, the
  // choice is made again for each URL, since a redirect can lead from a proxied host to one on the
  // no-proxy list.
  if (proxy_.any()) {
    // Chosen by the URL that was asked for, not by the one a route may have put in its place, so
    // the no-proxy entries are compared with the target's own host.
    const std::string proxy = proxy_.For(url);
    ApplyProxy(e, proxy);
    // Headers for the proxy go with a tunnel's CONNECT, which only an https request through a proxy opens.
    const bool tunnel = !proxy.empty() && https;
    curl_easy_setopt(e, CURLOPT_PROXYHEADER, tunnel ? proxy_connect_headers_.get() : nullptr);
  }
  auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(req.deadline - std::chrono::steady_clock::now()).count();
  // libcurl takes 0 as no time limit, so a remainder below a millisecond, or a deadline already
  // past, is raised to 1. Each hop gets what is left of the one deadline, not a fresh timeout.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(remaining, 1)));
  std::string auth;
  // The token has been fetched and checked by Get. When the line is fixed, auth stays empty here
  // and fixed_auth_line_ is used below.
  if (!oauth_line.empty()) {
    auth = oauth_line;
  } else if (auth_from_file_) {
    auto line = AuthLine();
    if (!line) return line.error();
    auth = std::move(*line);
  }
  std::vector<std::string> extra;
  if (headers_from_file_) {
    auto lines = ExtraHeaderLines();
    if (!lines) return lines.error();
    extra = std::move(*lines);
  }
  // The header list is rebuilt only when something it is made of changed since the handle's last request. The key
  // is built in a buffer that the thread keeps, so that a request whose headers are as before allocates nothing.
  thread_local std::string key;
  // The line breaks between the parts keep different requests from running together into the same
  // key. Fixed lines are left out, as they do not change during the client's life; anything else
  // that BuildHeaderLines uses must be in the key, or a stale header would be sent.
  key.clear();
  key.append(req.accept).append(1, '\n').append(req.enable_compression ? "1" : "0");
  // A signed 64-bit count has at most 20 characters, so the conversion always fits.
  char timeout[24];
  key.append(timeout, std::to_chars(timeout, timeout + sizeof timeout, req.scrape_timeout.count()).ptr);
  key.append(1, '\n').append(auth).append(1, '\n').append(host);
  for (const auto& l : extra) key.append(1, '\n').append(l);
  if (h.headers == nullptr || h.header_key != key) {
    const bool per_request_auth = !oauth_line.empty() || auth_from_file_;
    h.SetHeaders(BuildHeaderLines(req, per_request_auth ? auth : fixed_auth_line_,
                                  headers_from_file_ ? extra : fixed_extra_lines_, host));
    h.header_key = key;
  }
  t.ResetResponse();
  return {};
}

// Returns an empty Error once the head of a 200 answer is there, while the body may still be
// arriving. The caller then reads the body and must await End before it reuses or destroys t and
// body.
asio::awaitable<Error> ScrapeClient::Get(Transfer& t, ReadAhead& body, const FetchRequest& req,
                                         const Context& ctx) const {
  // The handle is held for the whole exchange, redirects and the streaming body included, until End. The URL of the
  // current hop is kept by the reader, whose string is reused from exchange to exchange.
  std::string& url = body.url;
  url.assign(req.url);
  std::string oauth_line;
  if (token_source_) {
    // Waits for the token without holding a thread; every hop of the exchange carries it.
    auto token = co_await AwaitToken(*token_source_, ctx, req.deadline);
    // No handle has been acquired at this point; End copes with that.
    if (!token) co_return errors::NoTrace(Error(std::make_shared<URLError>("GET", url, token.error())));
    // The token endpoint is another server: what it answered is checked like any header value.
    auto line = HeaderLine("Authorization", *token);
    if (!line) co_return errors::NoTrace(Error(std::make_shared<URLError>("GET", url, line.error())));
    oauth_line = std::move(*line);
  }
  runtime_->Acquire(t, id_);
  // Made for the first redirect: most exchanges have none.
  http::RedirectPolicy follow;
  for (int hop = 0;; ++hop) {
    if (Error err = Prepare(t, url, req, oauth_line)) {
      co_return errors::NoTrace(Error(std::make_shared<URLError>("GET", url, err)));
    }
    // Preparing may have read files and used up the rest of the time. Since the time limit is at
    // least 1 ms, a hop past the deadline would otherwise still be started.
    if (std::chrono::steady_clock::now() >= req.deadline) {
      co_return errors::NoTrace(Error(std::make_shared<URLError>("GET", url, ErrDeadlineExceeded())));
    }
    co_await StartHop(*runtime_, t, body, ctx);
    // The body of a 200 answer is read as it arrives; a transfer that fails on the way shows in its reading.
    if (body.head()) co_return Error();
    // The transfer is over, so there is nothing left to cancel. Setting the registration to 0
    // tells End that this has been done; on the 200 path above it stays set for as long as the
    // body streams.
    ctx.Unregister(std::exchange(body.cancel_registration, 0));
    if (Error err = TransferError(t, url)) co_return err;
    if (cfg_.follow_redirects) {
      // An answer without a redirect target falls through to the status check. So does a redirect
      // when follow_redirects is off, and it is then reported as an HTTP status error.
      if (std::string next = http::RedirectLocation(t); !next.empty()) {
        if (!follow) follow = RedirectPolicy(std::string(req.url));
        if (Error stop = follow(next, hop + 1)) {
          // The error names the target that was refused, not the URL that redirected to it.
          co_return errors::NoTrace(Error(std::make_shared<URLError>("GET", next, stop)));
        }
        url = std::move(next);
        continue;
      }
    }
    if (t.status != 200) co_return errors::NoTrace(NewHTTPStatusErr(static_cast<int>(t.status)));
    co_return Error();
  }
}

// Returns an empty function when redirects are off. Otherwise the function returned owns its copy
// of the first host, so it does not depend on first_url. An empty first_host, as without
// authentication, switches the host check off.
http::RedirectPolicy ScrapeClient::RedirectPolicy(const std::string& first_url) const {
  if (!cfg_.follow_redirects) return nullptr;
  // Credentials stay with the host they were configured for.
  std::string first_host = cfg_.HasAuthentication() ? HostOf(first_url) : std::string();
  return [first_host = std::move(first_host)](const std::string& next, int hop) -> Error {
    // hop counts the requests made so far: the tenth that is answered with a redirect ends the chain.
    if (hop >= kMaxRedirects) return errors::Plain("stopped after 10 redirects");
    if (!first_host.empty() && HostOf(next) != first_host) {
      return errors::Plain("cross-host redirects are not allowed when authentication is configured");
    }
    return Error();
  };
}

Error ScrapeClient::TransferError(const Transfer& t, const std::string& url) {
  // Cancellation is looked at first because a canceled transfer may also carry a curl error code,
  // which would hide the reason.
  if (t.canceled) return errors::NoTrace(Error(std::make_shared<URLError>("GET", url, ErrCanceled())));
  if (t.code == CURLE_OPERATION_TIMEDOUT) {
    return errors::NoTrace(Error(std::make_shared<URLError>("GET", url, ErrDeadlineExceeded())));
  }
  // Reading past the discard limit of an answer other than 200 gives the connection up, nothing more.
  if (t.code != CURLE_OK && !(t.code == CURLE_WRITE_ERROR && t.status != 200 && t.status != 0)) {
    // The transfer's own message has more detail than the text for the code, but libcurl does not
    // fill it for every failure.
    std::string msg = t.error_message()[0] != '\0' ? std::string(t.error_message()) : curl_easy_strerror(t.code);
    return errors::NoTrace(
        Error(std::make_shared<URLError>("GET", url, Error(std::make_shared<NetworkError>(msg, false)))));
  }
  return Error();
}

// Finishes an exchange whatever Get returned. A registration that is still set means that a 200
// answer was streaming or had just ended.
asio::awaitable<void> ScrapeClient::End(Transfer& t, ReadAhead& body, const Context& ctx) const {
  if (t.handle() == nullptr) co_return;
  if (body.cancel_registration != 0) {
    if (!body.ended()) runtime_->Cancel(&t, t.generation());
    // Canceling only asks for the end. The fetch thread may go on using t and body until the
    // transfer has ended, so the handle must not be released before that.
    for (;;) {
      const uint64_t seen = body.events();
      if (body.ended()) break;
      co_await body.Changed(seen);
    }
    ctx.Unregister(std::exchange(body.cancel_registration, 0));
  }
  // The consumer is detached while this coroutine still owns the handle, so the transfer does not
  // keep a pointer to a reader that may go back to its pool.
  t.consumer = nullptr;
  runtime_->Release(t);
}

}  // namespace quorv::scrape
