#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/errors/error.h"

struct inflate_state;

namespace quorv::compress {

// Inflates one gzip body (all of its members) as it arrives, piece by piece; reused from body to body.
//
// ISA-L's inflate does the work by default, several times faster than zlib's on exposition text; zlib stays as the
// reference it is measured against.
class GzipInflater {
 public:
  enum class Engine { kIsal, kZlib };

  explicit GzipInflater(Engine engine = Engine::kIsal);
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Starts a new body.
  void Reset();
  // Inflates from *in, which it advances past the bytes it used, into out, and returns the bytes written: 0 when
  // *in ran out first. Fails with "failed to decompress payload" and the cause for a bad header or damaged data;
  // the failure stays, every later call returns it.
  Result<size_t> Inflate(std::string_view* in, std::span<char> out);
  // The body has ended: fails ("unexpected EOF", or "EOF" for a body without any byte) unless it ended right after
  // a whole member.
  Error Finish() const;

 private:
  Result<size_t> InflateZlib(std::string_view* in, std::span<char> out);
  Result<size_t> InflateIsal(std::string_view* in, std::span<char> out);
  Error CheckHeaderFlags(std::string_view in);
  // Remembers the last 8 bytes consumed, which hold a member's trailer once it has ended.
  void KeepTail(std::string_view used);

  const Engine engine_;
  z_stream zs_{};
  std::unique_ptr<inflate_state> isal_;
  bool in_member_ = false;  // a member has started and not ended yet
  bool any_member_ = false;
  size_t member_used_ = 0;  // bytes of the current member the inflater has taken
  uint8_t header_[4] = {};  // the first bytes of the current member's header, header_seen_ of them known
  size_t header_seen_ = 0;
  uint8_t tail_[8] = {};
  Error err_;
};

}  // namespace quorv::compress
