#pragma once

#include <string>
#include <string_view>

#include "core/http/handler.h"
#include "discovery/prometheus/sd/cloud_common.h"

// Test support for the cloud discoverers: their requests handed to a fake's handler in process, and the checks a
// cloud's server makes of them.
namespace quorv::discovery::prometheus::sd::testing {

// Hands each request to handler as a server would receive it (Host from the URL, Content-Type, the headers, the
// body) and returns what the handler answered.
RequestFunc InProcess(http::Handler handler);

// Checks an AWS Signature Version 4 request as AWS does, with the secret of its access key: recomputes the
// signature over the headers the Authorization header names. Empty when valid, else why not.
std::string VerifySigV4(const http::Request& request, std::string_view secret);

// The value of a form field of a url-encoded body.
std::string FormValue(std::string_view body, std::string_view key);

}  // namespace quorv::discovery::prometheus::sd::testing
