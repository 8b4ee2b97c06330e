/*
 * Converts between JSON values and text for the debug pages, turning the exceptions of the JSON
 * library into error results. WriteJSONResponse renders the whole text first and touches the
 * success headers only afterwards, so a failure can still become a clean 500 answer.
 */
#include "endpoints/debug/json_answer.h"

#include <fmt/format.h>

namespace quorv::endpoints::debug {

Result<std::string> RenderJSON(const nlohmann::ordered_json& value) {
  std::string text;
  try {
    // With the library's default handler a single byte that is not UTF-8 would throw and cost the
    // whole answer.
    text = value.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Fail(errors::Errorf("json: {}", e.what()));
  }
  // Outside strings these characters cannot occur in JSON text, so every one of them is inside a string.
  std::string out;
  // A lower bound only: each escaped character grows from one byte to six.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void WriteJSONResponse(const nlohmann::ordered_json& value, http::Response& response) {
  auto text = RenderJSON(value);
  if (!text) {
    http::PlainTextError(response, text.error().Message(), 500);
    return;
  }
  response.headers().Set("Content-Type", "application/json");
  // The size has to be read before the text is moved into the body.
  response.headers().Set("Content-Length", std::to_string(text->size()));
  response.SetStatus(200);
  response.body() = std::move(*text);
}

Result<nlohmann::ordered_json> ParseEmbedded(std::string_view text) {
  try {
    return nlohmann::ordered_json::parse(text);
  } catch (const std::exception& e) {
    return Fail(errors::Errorf("json: {}", e.what()));
  }
}

}  // namespace quorv::endpoints::debug
