/*
 * Recognises a syntax error by its type, textparse::ParserErr, not its text.
 */
#include "scrape/body_errors.h"

#include "scrape/textparse/parser_error.h"

namespace quorv::scrape {

bool IsParserError(const Error& err) { return errors::As<textparse::ParserErr>(err) != nullptr; }

}  // namespace quorv::scrape
