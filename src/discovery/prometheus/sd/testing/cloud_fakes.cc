/*
 * Lets cloud discoverers be tested without a network or a real cloud. InProcess turns a client
 * request into a server request, calls the handler directly and turns its response back. A handler
 * can use VerifySigV4 to check the signature of what it received and FormValue to read fields from
 * the body; both work on the request alone and keep no state.
 */
#include "discovery/prometheus/sd/testing/cloud_fakes.h"

#include <fmt/format.h>

#include <vector>

#include "core/http/request.h"
#include "discovery/prometheus/sd/aws_sigv4.h"

namespace quorv::discovery::prometheus::sd::testing {
namespace {

// If end is not found, the rest of s is returned, because substr accepts npos as a length.
// Signature= relies on this as the last part of the Authorization header, with no comma after it.
// A missing start gives an empty view.
std::string_view Between(std::string_view s, std::string_view start, std::string_view end) {
  auto p = s.find(start);
  if (p == std::string_view::npos) return {};
  s.remove_prefix(p + start.size());
  return s.substr(0, s.find(end));
}

}  // namespace

RequestFunc InProcess(http::Handler handler) {
  return [handler = std::move(handler)](const core::Context&, const HTTPRequest& r) -> Result<HTTPResponse> {
    http::Request req;
    req.method = r.method;
    std::string_view url = r.url;
    url.remove_prefix(url.find("://") + 3);
    const auto slash = url.find_first_of("/?");
    req.headers.Add("Host", url.substr(0, slash));
    std::string target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    if (target.front() == '?') target.insert(0, "/");
    if (auto ok = req.SetTarget(target); !ok) return Fail(ok.error());
    if (!r.content_type.empty()) req.headers.Add("Content-Type", r.content_type);
    for (const auto& [n, v] : r.headers) req.headers.Add(n, v);
    req.body = r.body;
    http::Response resp;
    // Set before the handler runs, so one that writes only a body answers 200 and one that sets a
    // status overrides it.
    resp.SetStatus(200);
    handler(req, resp);
    HTTPResponse out;
    out.status = resp.status();
    out.headers = resp.headers().fields();
    out.body = resp.body();
    // Applies the request's own size limit, so a test can see the error for a body that is too
    // large.
    if (out.body.size() > r.max_body) return Fail(errors::Errorf("response body exceeds {} bytes", r.max_body));
    return out;
  };
}

std::string VerifySigV4(const http::Request& request, std::string_view secret) {
  const std::string_view auth = request.headers.Get("Authorization");
  if (!auth.starts_with("AWS4-HMAC-SHA256 ")) return fmt::format("no SigV4 Authorization header: {:?}", auth);
  const std::string_view credential = Between(auth, "Credential=", ",");
  const std::string_view signed_names = Between(auth, "SignedHeaders=", ",");
  const std::string_view signature = Between(auth, "Signature=", ",");
  // Credential=<key>/<date>/<region>/<service>/aws4_request
  std::vector<std::string_view> scope;
  // The <= lets an empty last part count: "a/" gives "a" and "". An empty credential gives one
  // empty part and then fails the count of five below.
  for (size_t start = 0; start <= credential.size();) {
    auto end = credential.find('/', start);
    if (end == std::string_view::npos) end = credential.size();
    scope.push_back(credential.substr(start, end - start));
    start = end + 1;
  }
  // Must come before the lines that index scope: 1 is the date, 2 the region and 3 the service.
  if (scope.size() != 5 || scope[4] != "aws4_request") return fmt::format("bad credential scope {:?}", credential);
  const std::string_view amz_date = request.headers.Get("X-Amz-Date");
  if (!amz_date.starts_with(scope[1])) return "X-Amz-Date is not the scope's date";
  // The url stays empty until the loop has found the signed host, from which it is put together.
  SigV4Request canon{.method = request.method, .url = {}, .headers = {}, .body = request.body};
  std::string host;
  for (size_t start = 0; start <= signed_names.size();) {
    auto end = signed_names.find(';', start);
    if (end == std::string_view::npos) end = signed_names.size();
    const std::string_view name = signed_names.substr(start, end - start);
    if (name == "host") {
      host = request.headers.Get("Host");
    } else {
      // A header that is named as signed but absent leaves nothing to recompute the signature
      // from, so it gets its own message rather than a mismatch.
      if (!request.headers.Has(name)) return fmt::format("signed header {} not sent", name);
      canon.headers.emplace_back(std::string(name), std::string(request.headers.Get(name)));
    }
    start = end + 1;
  }
  if (host.empty()) return "host not signed";
  if (request.headers.Has("X-Amz-Security-Token") && signed_names.find("x-amz-security-token") == std::string::npos) {
    return "session token not signed";
  }
  const std::string url = fmt::format("http://{}{}", host, request.target);
  canon.url = url;
  std::string names;
  const std::string canonical = SigV4CanonicalRequest(canon, &names);
  // The names come back in canonical order, so a list that is complete but ordered differently is
  // reported here and not as a puzzling signature mismatch.
  if (names != signed_names)
    return fmt::format("signed headers {} are not in canonical order ({})", signed_names, names);
  const std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}/{}/{}/aws4_request\n{}", amz_date, scope[1],
                                          scope[2], scope[3], SHA256Hex(canonical));
  const std::string key = SigV4SigningKey(secret, scope[1], scope[2], scope[3]);
  const std::string want = SigV4SignatureHex(key, to_sign);
  if (want != signature) return fmt::format("signature mismatch: got {}, want {}", signature, want);
  return {};
}

// The first field with the key wins. A missing field, one without "=", and one whose value can't
// be unescaped all give an empty string, so a caller can't tell them apart.
std::string FormValue(std::string_view body, std::string_view key) {
  for (size_t start = 0; start <= body.size();) {
    auto end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view kv = body.substr(start, end - start);
    const auto eq = kv.find('=');
    if (kv.substr(0, eq) == key) {
      return http::Unescape(eq == std::string_view::npos ? "" : kv.substr(eq + 1), true).value_or("");
    }
    start = end + 1;
  }
  return {};
}

}  // namespace quorv::discovery::prometheus::sd::testing
