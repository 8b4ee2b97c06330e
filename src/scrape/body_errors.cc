#include "scrape/body_errors.h"

#include <fmt/format.h>

#include "scrape/textparse/parser_error.h"

namespace quorv::scrape {

Error NewBodyTooLargeError(size_t limit) {
  return textparse::NewParserErr(errors::Plain(fmt::format("body size exceeds the limit of {} bytes", limit)));
}

bool IsParserError(const Error& err) { return errors::As<textparse::ParserErr>(err) != nullptr; }

}  // namespace quorv::scrape
