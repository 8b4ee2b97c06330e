#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// Low-level writers for the JSON that log entries are made of. Everything appends to a caller's buffer, so a
// reused buffer makes encoding an entry free of allocations.
namespace quorv::log {

// Appends s as the inside of a JSON string. Quotes, backslashes and control characters are escaped (\n, \r, \t,
// else \u00xx); each byte that is not part of valid UTF-8 becomes \ufffd; everything else is copied as is.
void AppendEscaped(std::string& out, std::string_view s);
// The same between double quotes.
void AppendQuoted(std::string& out, std::string_view s);

void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);
// The shortest digits that read back as v, never in exponent form ("0.1", "1e21" as "1000000000000000000000");
// NaN and the infinities, which JSON has no number for, as the strings "NaN", "+Inf" and "-Inf".
void AppendFloat(std::string& out, double v);

// A configured value of any shape (the initial fields). Scalars are written like field values; objects (with
// their keys in ascending order) and arrays like a general-purpose JSON writer: exponent form for very large
// and very small numbers, U+2028 and U+2029 escaped.
void AppendJSONValue(std::string& out, const nlohmann::json& v);

}  // namespace quorv::log
