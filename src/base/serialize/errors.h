#pragma once

#include <cstdint>

#include "base/errors/error.h"

namespace quorv::serialize {

// The tag record: magic, count, then each tag's name and value as a 16-bit length and its bytes, all integers
// little-endian.
inline constexpr uint16_t HeaderMagicNumber = 10101;

const Error& ErrIncorrectHeader();                // "header magic number does not match expected value"
const Error& errInvalidByteStreamUintDecoding();  // "internal error, invalid byte stream while decoding uint"
const Error& errInvalidByteStreamIDDecoding();    // "internal error, invalid byte stream while decoding ID"
const Error& ErrEmptyTagNameLiteral();            // "tag name cannot be empty"
const Error& errTagLiteralTooLong();              // "literal is too long"
const Error& errTagEncoderInUse();                // "encoder already in use"

}  // namespace quorv::serialize
