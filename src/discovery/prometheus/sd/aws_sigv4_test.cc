/*
 * Runs the signing functions on fixed requests and a fixed time and compares the results with
 * known hex strings and headers. One test follows a single request from signing key to
 * Authorization header to canonical request, so a mismatch shows at which stage it arises. A table
 * then signs whole requests through SignV4, and the last test reads the canonical text itself,
 * where path, query and host rules are visible. The time is passed in rather than read from a
 * clock, which keeps the signatures constant.
 */
#include "discovery/prometheus/sd/aws_sigv4.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quorv::discovery::prometheus::sd {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

constexpr std::string_view kAccessKey = "AKIDEXAMPLE";
constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
// 2015-08-30T12:36:00Z, the time of AWS's published examples.
const auto kExampleTime = sys_days{std::chrono::year{2015} / 8 / 30} + 12h + 36min;

// The signing key is raw bytes, so it is turned into text for comparison. Reading each byte as
// unsigned and padding to two digits gives "0a" for 10 and "c4" for 196.
std::string HexOf(const std::string& raw) {
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// Names are compared with exact case and the first match wins. The marker tells a header that was
// never added from one added with an empty value.
std::string Header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return "<absent>";
}

// AWS's own worked example of the signing process: IAM ListUsers, its canonical request and its signature.
TEST(SigV4, MatchesThePublishedIAMExample) {
  EXPECT_EQ(HexOf(SigV4SigningKey(kSecret, "20150830", "us-east-1", "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
  SigV4Request request{.method = "GET",
                       .url = "https://iam.amazonaws.com/?Version=2010-05-08&Action=ListUsers",
                       .headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                       .body = ""};
  // The empty session token is why the signed names below stop at x-amz-date.
  const auto signed_headers =
      SignV4(request, {std::string(kAccessKey), std::string(kSecret), ""}, "us-east-1", "iam", kExampleTime);
  EXPECT_EQ(Header(signed_headers, "X-Amz-Date"), "20150830T123600Z");
  EXPECT_EQ(Header(signed_headers, "Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
  // SignV4 takes the request by value, so this one still lacks the date. The canonical request
  // covers just the headers it is given, so the date is added here before hashing.
  request.headers.emplace_back("X-Amz-Date", "20150830T123600Z");
  EXPECT_EQ(SHA256Hex(SigV4CanonicalRequest(request)),
            "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
}

// The requests of the AWS discoverers, checked against signatures computed independently.
TEST(SigV4, SignsDiscoveryRequests) {
  struct Case {
    std::string name;
    SigV4Request request;
    std::string token;
    std::string service;
    std::string signed_headers;
    std::string signature;
  };
  // The signed names are in sorted order, not in the order of the headers given. The third case
  // expects the first one's signature although its host has upper-case letters and a port, its
  // path is missing and its header value has extra spaces.
  const Case cases[] = {
      {"ec2 DescribeInstances",
       {"POST",
        "https://ec2.us-east-1.amazonaws.com/",
        {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
        "Action=DescribeInstances&Version=2016-11-15"},
       "",
       "ec2",
       "content-type;host;x-amz-date",
       "16bec6625521eb1b2a944bb8409fdd5a54007d61862cf7074d07d2e75a3a4950"},
      {"lightsail GetInstances with a session token",
       {"POST",
        "https://lightsail.us-east-1.amazonaws.com/",
        {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", "Lightsail_20161128.GetInstances"}},
        "{}"},
       "SESSIONTOKENEXAMPLE",
       "lightsail",
       "content-type;host;x-amz-date;x-amz-security-token;x-amz-target",
       "8e6cd5a5e2b10263a6a87db16b1240815dba9a06dd948fdda3b48ff5d51854e8"},
      // The default port is not part of the signed host; the same request on :443 signs the same.
      {"default port dropped",
       {"POST",
        "https://EC2.us-east-1.amazonaws.com:443",
        {{"Content-Type", "  application/x-www-form-urlencoded;   charset=utf-8 "}},
        "Action=DescribeInstances&Version=2016-11-15"},
       "",
       "ec2",
       "content-type;host;x-amz-date",
       "16bec6625521eb1b2a944bb8409fdd5a54007d61862cf7074d07d2e75a3a4950"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto headers = SignV4(c.request, {std::string(kAccessKey), std::string(kSecret), c.token}, "us-east-1",
                                c.service, kExampleTime);
    EXPECT_EQ(Header(headers, "Authorization"),
              fmt::format("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/{}/aws4_request, "
                          "SignedHeaders={}, Signature={}",
                          c.service, c.signed_headers, c.signature));
    // Without a token the header has to be missing altogether, not sent empty.
    EXPECT_EQ(Header(headers, "X-Amz-Security-Token"), c.token.empty() ? "<absent>" : c.token);
  }
  // Secret, date and region equal those of the IAM example; the service alone changes the key.
  EXPECT_EQ(HexOf(SigV4SigningKey(kSecret, "20150830", "us-east-1", "ec2")),
            "f683de3415e2edd5bd3ecba80fa9f855f4018470ccc66c03bb658895fef3aed2");
}

TEST(SigV4, CanonicalFormOfPathQueryAndLoopbackHost) {
  SigV4Request request{.method = "GET",
                       .url = "http://127.0.0.1:8080/a b/c?b=2&a=x%20y&a=1",
                       .headers = {{"X-Amz-Date", "20150830T123600Z"}},
                       .body = ""};
  std::string names;
  // The query is sorted by name, then by value, so b=2, a=x%20y, a=1 becomes a=1, a=x%20y, b=2,
  // and the %20 already there is not encoded twice. Port 8080 is not the scheme's default and
  // stays in the host. The last line is the SHA-256 of an empty body.
  EXPECT_EQ(SigV4CanonicalRequest(request, &names),
            "GET\n/a%20b/c\na=1&a=x%20y&b=2\nhost:127.0.0.1:8080\nx-amz-date:20150830T123600Z\n\n"
            "host;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(URIEncode("a+b/c~"), "a%2Bb%2Fc~");
  EXPECT_EQ(URIEncode("a+b/c~", true), "a%2Bb/c~");
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
