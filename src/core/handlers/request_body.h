#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "core/http/request.h"

namespace quorv::handlers {

// The default bound on a decoded body; a compressed body that expands past it is refused as a likely zip bomb.
inline constexpr size_t kDefaultMaxDecodedBodyBytes = 128 << 20;

// Appends the request body to buffer, decoded by its "Content-Encoding": exactly "gzip" (one or more gzip
// members) or "deflate" (a zlib stream: header, deflate data, Adler-32); anything else is copied as is.
// Decoders come from a shared pool. A decoded body larger than max_decoded_bytes fails, and buffer may then hold
// a part of it.
Result<void> ReadRequestBody(const http::Request& request, std::string& buffer,
                             size_t max_decoded_bytes = kDefaultMaxDecodedBodyBytes);
// The same for a body and its encoding given apart, as when the encoding is spelled otherwise; an empty body is
// decoded as one (a gzip or deflate stream with no bytes fails).
Result<void> DecodeBody(std::string_view encoding, std::string_view body, std::string& buffer,
                        size_t max_decoded_bytes = kDefaultMaxDecodedBodyBytes);

// Idle decoders kept in each pool (gzip, zlib), for tests and benchmarks.
size_t IdleGzipDecoders();
size_t IdleZlibDecoders();

}  // namespace quorv::handlers
