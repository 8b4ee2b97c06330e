/*
 * Defines the fixed errors of the tag encoder and decoder, each behind its own accessor function.
 */
#include "base/serialize/errors.h"

namespace quorv::serialize {

// The static local is built once, on the first call, even across threads; later calls return a
// reference to that same object.
#define QUORV_SENTINEL(name, text)                \
  const Error& name() {                           \
    static const Error err = errors::Plain(text); \
    return err;                                   \
  }

QUORV_SENTINEL(ErrIncorrectHeader, "header magic number does not match expected value")
QUORV_SENTINEL(errInvalidByteStreamUintDecoding, "internal error, invalid byte stream while decoding uint")
QUORV_SENTINEL(errInvalidByteStreamIDDecoding, "internal error, invalid byte stream while decoding ID")
QUORV_SENTINEL(ErrEmptyTagNameLiteral, "tag name cannot be empty")
QUORV_SENTINEL(errTagLiteralTooLong, "literal is too long")
QUORV_SENTINEL(errTagEncoderInUse, "encoder already in use")

#undef QUORV_SENTINEL

}  // namespace quorv::serialize
