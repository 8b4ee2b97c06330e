/*
 * Signs HTTP requests with AWS Signature Version 4. SignV4 adds the date and any session token to
 * the headers, has the request written in canonical form, hashes that into the string to sign and
 * signs it with a key derived from the secret. Headers to be signed must be in place before the
 * canonical form is built, and Authorization comes last because it carries the result. The
 * functions share no changing state, and the time is passed in, so the same input gives the same
 * signature.
 */
#include "discovery/prometheus/sd/aws_sigv4.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

namespace quorv::discovery::prometheus::sd {
namespace {

// Lower case matters: the hashes become part of the signed text, so other digits would change the
// signature. The byte 0xAF gives "af".
std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

// Returns the raw 32 bytes, not hex, because key derivation uses each result as the next key. The
// length is passed on explicitly since a digest may contain zero bytes.
std::string HMAC256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Leading and trailing spaces removed, inner runs of spaces made one.
std::string TrimAll(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A run is only remembered here and written before the next other character, so a trailing
      // run vanishes. At the start out is empty and nothing is remembered: "  a   b " gives "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

struct URLParts {
  std::string host;  // with ":port" when it is not the scheme's default
  std::string path;
  std::string query;
};

URLParts SplitURL(std::string_view url) {
  URLParts parts;
  bool https = true;
  if (auto p = url.find("://"); p != std::string_view::npos) {
    https = ToLower(url.substr(0, p)) == "https";
    url.remove_prefix(p + 3);
  }
  const auto slash = url.find_first_of("/?");
  std::string_view authority = url.substr(0, slash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  std::string host = ToLower(authority);
  const auto colon = host.rfind(':');
  // In a bare IPv6 host such as [::1] the last colon stands before the closing bracket and starts
  // no port; in [::1]:8080 it stands after it.
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    const std::string_view port = std::string_view(host).substr(colon + 1);
    // HTTP clients commonly leave the default port out of the Host header, and the signed host has
    // to equal the one sent.
    if ((https && port == "443") || (!https && port == "80") || port.empty()) host.resize(colon);
  }
  parts.host = std::move(host);
  const auto q = rest.find('?');
  parts.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) parts.query = std::string(rest.substr(q + 1));
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A percent sign without two hex digits after it is kept as it stands, so std::stoi sees only
    // valid digits.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Decoding before encoding keeps a%2Fb from being encoded twice. A plus is not read as a space and
// becomes %2B. Sorting follows encoding, since the order is that of the encoded names, then
// values: "b=2&a" gives "a=&b=2".
std::string CanonicalQuery(std::string_view query) {
  if (query.empty()) return {};
  std::vector<std::pair<std::string, std::string>> params;
  size_t start = 0;
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view kv = query.substr(start, end - start);
    if (!kv.empty()) {
      const auto eq = kv.find('=');
      params.emplace_back(URIEncode(PercentDecode(kv.substr(0, eq))),
                          eq == std::string_view::npos ? "" : URIEncode(PercentDecode(kv.substr(eq + 1))));
    }
    start = end + 1;
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

}  // namespace

// Works byte by byte with upper-case hex digits, as the canonical form demands; a space becomes
// %20, not a plus.
std::string URIEncode(std::string_view s, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

std::string SHA256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return Hex(digest, sizeof(digest));
}

// Each HMAC result keys the next, which binds the key to one day, region and service.
std::string SigV4SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                            std::string_view service) {
  const std::string k_date = HMAC256(fmt::format("AWS4{}", secret), date);
  const std::string k_region = HMAC256(k_date, region);
  const std::string k_service = HMAC256(k_region, service);
  return HMAC256(k_service, "aws4_request");
}

std::string SigV4SignatureHex(std::string_view signing_key, std::string_view string_to_sign) {
  const std::string mac = HMAC256(signing_key, string_to_sign);
  return Hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
}

std::string SigV4CanonicalRequest(const SigV4Request& request, std::string* signed_headers) {
  const URLParts url = SplitURL(request.url);
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("host", url.host);
  for (const auto& [name, value] : request.headers) {
    std::string lower = ToLower(name);
    // The host is taken from the URL instead, the authorization header cannot cover itself, and
    // user-agent stays unsigned, so changing it in transit does not break the signature.
    if (lower == "host" || lower == "authorization" || lower == "user-agent") continue;
    headers.emplace_back(std::move(lower), TrimAll(value));
  }
  // Stable, so the values of a repeated header are joined in the order they were given: x with a,
  // then x with b, signs as "x:a,b".
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical_headers;
  std::string names;
  for (size_t i = 0; i < headers.size(); ++i) {
    // A header sent twice signs as one line of its values joined by commas.
    if (i > 0 && headers[i].first == headers[i - 1].first) {
      canonical_headers.pop_back();
      canonical_headers += "," + headers[i].second + "\n";
      continue;
    }
    canonical_headers += headers[i].first + ":" + headers[i].second + "\n";
    if (!names.empty()) names.push_back(';');
    names += headers[i].first;
  }
  std::string segments;
  size_t start = 0;
  while (start < url.path.size()) {
    auto end = url.path.find('/', start + 1);
    if (end == std::string::npos) end = url.path.size();
    // Segments are encoded without decoding first, so an escape already in the path is encoded
    // again: /a%20b signs as /a%2520b. The slashes stay as separators.
    segments += "/" + URIEncode(std::string_view(url.path).substr(start + 1, end - start - 1));
    start = end;
  }
  if (segments.empty()) segments = "/";
  if (signed_headers != nullptr) *signed_headers = names;
  // The header block ends with its own newline, so the format yields the blank line required
  // before the signed names.
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, segments, CanonicalQuery(url.query), canonical_headers,
                     names, SHA256Hex(request.body));
}

HeaderList SignV4(SigV4Request request, const AWSCredentials& credentials, std::string_view region,
                  std::string_view service, std::chrono::system_clock::time_point now) {
  // Floored because fmt would print fractional seconds for a finer time point. The first eight
  // characters then give the date of the scope.
  const std::string amz_date = fmt::format("{:%Y%m%dT%H%M%SZ}", std::chrono::floor<std::chrono::seconds>(now));
  const std::string date = amz_date.substr(0, 8);
  request.headers.emplace_back("X-Amz-Date", amz_date);
  if (!credentials.session_token.empty())
    request.headers.emplace_back("X-Amz-Security-Token", credentials.session_token);
  std::string signed_headers;
  const std::string canonical = SigV4CanonicalRequest(request, &signed_headers);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  const std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope, SHA256Hex(canonical));
  const std::string key = SigV4SigningKey(credentials.secret_access_key, date, region, service);
  const std::string signature = SigV4SignatureHex(key, to_sign);
  request.headers.emplace_back("Authorization",
                               fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                           credentials.access_key_id, scope, signed_headers, signature));
  // A member of a parameter is not moved implicitly on return, so without std::move the list would
  // be copied.
  return std::move(request.headers);
}

}  // namespace quorv::discovery::prometheus::sd
