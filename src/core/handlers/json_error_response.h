#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/http/response.h"

namespace quorv::handlers {

struct HTTPJSONErrorResponseSettings {
  std::optional<int> status_code;
};
using HTTPJSONErrorResponseOption = std::function<void(HTTPJSONErrorResponseSettings&)>;

// Forces the status of the answer, whatever the error carries.
HTTPJSONErrorResponseOption WithHTTPJSONErrorResponseStatusCode(int status_code);

// Writes err as {"error":"<text>"}: status 500, or the HTTP equivalent of a gRPC status carried along the error's
// chain, or the status an option forces; "Content-Type" "application/json" and "Content-Length" set.
void WriteHTTPJSONErrorResponse(http::Response& response, const Error& err,
                                std::span<const HTTPJSONErrorResponseOption> options);

template <class... Options>
void WriteHTTPJSONErrorResponse(http::Response& response, const Error& err, Options&&... options) {
  std::vector<HTTPJSONErrorResponseOption> list{HTTPJSONErrorResponseOption(std::forward<Options>(options))...};
  WriteHTTPJSONErrorResponse(response, err, std::span<const HTTPJSONErrorResponseOption>(list));
}

// The compact JSON body {"error":"..."}: string escaping as JSON, with '<', '>' and '&' written as \u003c,
// \u003e and \u0026 so the body is safe to embed in HTML; bytes that are not UTF-8 become U+FFFD.
std::string HTTPJSONErrorResponseBody(std::string_view message);

}  // namespace quorv::handlers
