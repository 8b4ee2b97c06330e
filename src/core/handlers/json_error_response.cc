/*
 * Turns an error into a JSON answer. The library does the JSON escaping, then a second pass over
 * its output rewrites the characters that matter to HTML and JavaScript. The status starts at 500,
 * gives way to one carried by the error, and last to one set by an option.
 */
#include "core/handlers/json_error_response.h"

#include <nlohmann/json.hpp>

namespace quorv::handlers {

HTTPJSONErrorResponseOption WithHTTPJSONErrorResponseStatusCode(int status_code) {
  return [status_code](HTTPJSONErrorResponseSettings& s) { s.status_code = status_code; };
}

std::string HTTPJSONErrorResponseBody(std::string_view message) {
  nlohmann::json body = {{"error", std::string(message)}};
  // With the default handler, dump would throw on a message that is not UTF-8.
  std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xE2':
        // U+2028 and U+2029 end lines in JavaScript.
        if (i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          // The loop's own increment steps past the third byte.
          i += 2;
          break;
        }
        out.push_back(c);
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

void WriteHTTPJSONErrorResponse(http::Response& response, const Error& err,
                                std::span<const HTTPJSONErrorResponseOption> options) {
  int status = 500;
  if (auto code = errors::StatusCode(err)) status = errors::HTTPStatusFromStatusCode(*code);
  HTTPJSONErrorResponseSettings settings;
  for (const auto& option : options) {
    // Options run in order, so a later one overwrites an earlier one; calling an empty
    // std::function would throw.
    if (option) option(settings);
  }
  if (settings.status_code) status = *settings.status_code;
  response.body() = HTTPJSONErrorResponseBody(err.Message());
  response.headers().Set("Content-Type", "application/json");
  response.headers().Set("Content-Length", std::to_string(response.body().size()));
  response.SetStatus(status);
}

}  // namespace quorv::handlers
