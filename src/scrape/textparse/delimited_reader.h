#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "scrape/textparse/body_reader.h"

namespace quorv::textparse {

// The messages of a length-delimited protobuf body, one at a time: a base-128 varint length of at most 5 bytes,
// then that many bytes. From a body in memory a message is a view into it; from a stream it is read into the
// caller's scratch buffer and stays there until the next message is read.
class DelimitedReader {
 public:
  DelimitedReader(std::string_view body, size_t max_message);
  DelimitedReader(BodyReader* reader, std::vector<char>* scratch, size_t max_message);

  // The next message. Fails with the end of the body (ErrEOF, possibly behind a no-trace wrapper) when it ends
  // before a message or inside a length prefix, or when it ends right after a prefix; with "unexpected EOF" when
  // it ends inside a message; with "protobufparse: invalid varint encountered" for a prefix longer than 5 bytes;
  // with a parser error for a length above the limit; and with the reader's failure (no-trace) otherwise.
  Result<std::span<const uint8_t>> Next();

 private:
  // Makes n unread bytes available at pos_ (streams only). False when the body ended first or the read failed
  // (err_ set).
  bool Fill(size_t n);

  const uint8_t* data_ = nullptr;
  size_t len_ = 0;
  size_t pos_ = 0;
  size_t max_message_;
  BodyReader* reader_ = nullptr;
  std::vector<char>* scratch_ = nullptr;
  std::vector<char> own_scratch_;  // when the caller lends none
  bool at_eof_ = false;
  Error err_;
};

// "protobufparse: invalid varint encountered".
const Error& errInvalidVarint();

}  // namespace quorv::textparse
