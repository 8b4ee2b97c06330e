#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/errors/error.h"

struct inflate_state;

namespace quorv::compress {

// Inflates one compressed body as it arrives, piece by piece; reused from body to body. A gzip body is all of its
// members, one after the other; a zlib body is one zlib stream (header, deflate data, Adler-32), and whatever
// follows the stream is ignored, as readers of such request bodies have always done.
//
// ISA-L's inflate does the work by default, several times faster than zlib's on exposition text; zlib stays as the
// reference it is measured against.
class GzipInflater {
 public:
  enum class Engine { kIsal, kZlib };
  enum class Format { kGzip, kZlib };
  // What went wrong, for callers that word failures their own way.
  enum class Fault { kNone, kEmpty, kTruncated, kHeader, kChecksum, kData };

  explicit GzipInflater(Engine engine = Engine::kIsal, Format format = Format::kGzip);
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Starts a new body.
  void Reset();
  // Inflates from *in, which it advances past the bytes it used, into out, and returns the bytes written: 0 when
  // *in ran out first. Output may still be due after *in has run out: a caller at the end of the body calls again
  // with no input until it gets 0, and only then calls Finish. Fails with "failed to decompress payload" and the cause
  // for a bad header or damaged data; the failure stays, every later call returns it.
  Result<size_t> Inflate(std::string_view* in, std::span<char> out);
  // The body has ended: fails ("unexpected EOF", or "EOF" for a body without any byte) unless it ended right after
  // a whole member.
  Error Finish() const;

  // The fault behind the failure Inflate or Finish would report now (kNone if neither fails).
  Fault fault() const;
  // The cause of an Inflate failure, as zlib words it ("gzip: invalid block type").
  std::string_view cause() const { return cause_; }
  // True while the body's first header is not whole: a failure here means the body never was of this format.
  bool InFirstHeader() const { return !any_member_ && !HeaderDone(); }

 private:
  Result<size_t> InflateZlib(std::string_view* in, std::span<char> out);
  Result<size_t> InflateIsal(std::string_view* in, std::span<char> out);
  Error CheckHeader(std::string_view in);
  bool HeaderDone() const;
  // Resets the engine for a new member or body.
  void ResetEngine();
  Error Failed(Fault fault, std::string cause);
  std::string_view Prefix() const { return format_ == Format::kGzip ? "gzip: " : "zlib: "; }
  // Remembers the last 8 bytes consumed, which hold a member's trailer once it has ended.
  void KeepTail(std::string_view used);

  const Engine engine_;
  const Format format_;
  z_stream zs_{};
  gz_header gz_header_{};  // zlib's record of a gzip header; its done field tells when the header is whole
  std::unique_ptr<inflate_state> isal_;
  bool in_member_ = false;  // a member has started and not ended yet
  bool any_member_ = false;
  size_t member_used_ = 0;  // bytes of the current member the inflater has taken
  bool ended_ = false;      // a zlib stream has ended: the rest of the body is skipped
  uint8_t header_[4] = {};  // the first bytes of the current member's header, header_seen_ of them known
  size_t header_seen_ = 0;
  uint8_t tail_[8] = {};
  Error err_;
  Fault fault_ = Fault::kNone;
  std::string cause_;
};

}  // namespace quorv::compress
