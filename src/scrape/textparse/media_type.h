#pragma once

#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace quorv::textparse {

// The media type of a Content-Type header, parsed as RFC 7231 and RFC 2045 say (and as Go's mime package does): the
// type, lower-cased, with its parameters checked and dropped.
struct MediaType {
  // "type/subtype", lower case; on failure empty, or the type itself when only a parameter was malformed.
  std::string type;
  Error err;
};

MediaType ParseMediaType(std::string_view content_type);

}  // namespace quorv::textparse
