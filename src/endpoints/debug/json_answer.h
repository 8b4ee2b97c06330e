#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/errors/error.h"
#include "core/http/response.h"

namespace quorv::endpoints::debug {

// The text of a JSON answer: one element per line, indented by one blank per level, one blank after each colon,
// empty objects and lists kept as {} and [], no line feed at the end; '<', '>' and '&' inside strings written as
// \u003c, \u003e and \u0026, and bytes that are not UTF-8 as U+FFFD.
Result<std::string> RenderJSON(const nlohmann::ordered_json& value);

// Answers value as RenderJSON writes it: status 200 with "Content-Type" "application/json" and "Content-Length";
// 500 with the error's text as plain text when it cannot be written.
void WriteJSONResponse(const nlohmann::ordered_json& value, http::Response& response);

// A JSON text that another component wrote, as a value to embed; a text that does not parse is an error.
Result<nlohmann::ordered_json> ParseEmbedded(std::string_view text);

}  // namespace quorv::endpoints::debug
