#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

// Base64 of RFC 4648: the standard alphabet ('+' '/', section 4) and the URL and file name safe one ('-' '_',
// section 5), with or without '=' padding.
namespace quorv::encoding {

enum class Base64Alphabet { kStandard, kURL };

struct Base64Format {
  Base64Alphabet alphabet = Base64Alphabet::kStandard;
  bool padded = true;
};

inline constexpr Base64Format kBase64Std{};
inline constexpr Base64Format kBase64RawURL{.alphabet = Base64Alphabet::kURL, .padded = false};

// Appends the encoding of data to out.
void AppendBase64(std::string& out, std::string_view data, Base64Format format = kBase64Std);

std::string Base64Encode(std::string_view data, Base64Format format = kBase64Std);

// What a decoder accepts. Padding, where present, must be complete: a group of four with at most two '='
// at its end; where it is optional a last group of two or three symbols may also stand without it.
struct Base64Reading {
  bool standard = true;  // '+' and '/'
  bool url = false;      // '-' and '_'
  bool padding_optional = false;
  bool skip_space = false;  // ASCII white space anywhere is ignored, as in line-wrapped text
};

// Where a text stops being base64: the offset in the text of the first byte outside the alphabet; of the first
// '=' of padding that is misplaced, too long, cut short by the end or followed by data; or of the first symbol of
// a group left incomplete without padding (a lone last symbol, or missing padding where it is required).
struct Base64Error {
  size_t offset = 0;
  bool operator==(const Base64Error&) const = default;
};

// The decoded bytes, or where the text fails to be base64 as reading says. Bits left over in the last symbol are
// not checked.
std::expected<std::string, Base64Error> Base64DecodeOrError(std::string_view text, Base64Reading reading = {});

// The decoded bytes; nothing for text that is not base64 as reading says.
std::optional<std::string> Base64Decode(std::string_view text, Base64Reading reading = {});

}  // namespace quorv::encoding
