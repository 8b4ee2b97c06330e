#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// AWS Signature Version 4 for the query and JSON APIs the AWS discoverers call (EC2, Lightsail, STS): the request's
// headers and body are signed with a key derived from the secret, the date, the region and the service.
namespace quorv::discovery::prometheus::sd {

struct AWSCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // temporary credentials only; sent as X-Amz-Security-Token and signed
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SigV4Request {
  std::string_view method;  // "POST"
  std::string_view url;     // "https://ec2.us-east-1.amazonaws.com/": the host and path are signed
  HeaderList headers;       // every header sent and signed, Host excepted (taken from url)
  std::string_view body;
};

// RFC 3986 encoding: unreserved bytes kept, every other one %XX in upper-case hex; '/' kept when slash is true.
std::string URIEncode(std::string_view s, bool keep_slash = false);
// Lower-case hex of SHA-256.
std::string SHA256Hex(std::string_view data);
// The signing key of a date ("20150830"), region and service, raw bytes.
std::string SigV4SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                            std::string_view service);
// Lower-case hex of the HMAC-SHA256 of a string to sign under a signing key: the signature.
std::string SigV4SignatureHex(std::string_view signing_key, std::string_view string_to_sign);
// The canonical request of a request whose X-Amz-Date (and token) headers are already in its headers.
std::string SigV4CanonicalRequest(const SigV4Request& request, std::string* signed_headers = nullptr);

// Adds X-Amz-Date, X-Amz-Security-Token (with a session token) and Authorization to the request's headers for the
// time now, and returns the headers to send (Host excepted: the transport sets it from the URL).
HeaderList SignV4(SigV4Request request, const AWSCredentials& credentials, std::string_view region,
                  std::string_view service, std::chrono::system_clock::time_point now);

}  // namespace quorv::discovery::prometheus::sd
