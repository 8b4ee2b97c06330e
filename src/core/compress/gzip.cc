#include "core/compress/gzip.h"

#include <fmt/format.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>

namespace quorv::compress {
namespace {

uint32_t LittleEndian32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The causes as zlib words them, whichever engine found them.
std::string_view IsalCause(int rc) {
  switch (rc) {
    case ISAL_INVALID_WRAPPER: return "incorrect header check";
    case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
    case ISAL_INVALID_BLOCK: return "invalid block type";
    case ISAL_INVALID_SYMBOL: return "invalid code";
    case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
    default: return "invalid data";
  }
}

}  // namespace

GzipInflater::GzipInflater(Engine engine, Format format) : engine_(engine), format_(format) {
  if (engine_ == Engine::kZlib) {
    inflateInit2(&zs_, format_ == Format::kGzip ? 15 + 16 : 15);
    if (format_ == Format::kGzip) inflateGetHeader(&zs_, &gz_header_);
  } else {
    isal_ = std::make_unique<inflate_state>();
    isal_inflate_init(isal_.get());
    isal_->crc_flag = format_ == Format::kGzip ? ISAL_GZIP : ISAL_ZLIB;
  }
}

GzipInflater::~GzipInflater() {
  if (engine_ == Engine::kZlib) inflateEnd(&zs_);
}

void GzipInflater::ResetEngine() {
  if (engine_ == Engine::kZlib) {
    inflateReset(&zs_);
    if (format_ == Format::kGzip) {
      gz_header_ = gz_header{};
      inflateGetHeader(&zs_, &gz_header_);
    }
  } else {
    isal_inflate_reset(isal_.get());
    isal_->crc_flag = format_ == Format::kGzip ? ISAL_GZIP : ISAL_ZLIB;
  }
  member_used_ = 0;
  header_seen_ = 0;
}

void GzipInflater::Reset() {
  ResetEngine();
  // An idle inflater keeps no pointer into the last body.
  zs_.next_in = nullptr;
  zs_.next_out = nullptr;
  if (isal_) {
    isal_->next_in = nullptr;
    isal_->next_out = nullptr;
  }
  in_member_ = false;
  any_member_ = false;
  ended_ = false;
  err_ = Error();
  fault_ = Fault::kNone;
  cause_.clear();
}

Error GzipInflater::Failed(Fault fault, std::string cause) {
  fault_ = fault;
  cause_ = std::move(cause);
  err_ = errors::WithMessage(errors::Plain(cause_), "failed to decompress payload");
  return err_;
}

void GzipInflater::KeepTail(std::string_view used) {
  if (used.size() >= 8) {
    std::memcpy(tail_, used.data() + used.size() - 8, 8);
    return;
  }
  std::memmove(tail_, tail_ + used.size(), 8 - used.size());
  std::memcpy(tail_ + 8 - used.size(), used.data(), used.size());
}

bool GzipInflater::HeaderDone() const {
  if (!in_member_ || fault_ == Fault::kHeader) return false;
  if (engine_ == Engine::kIsal) return isal_->wrapper_flag != 0;
  // A zlib header is two bytes (a preset dictionary is refused); zlib takes header bytes only as it reads them.
  return format_ == Format::kGzip ? gz_header_.done == 1 : member_used_ >= 2;
}

Result<size_t> GzipInflater::Inflate(std::string_view* in, std::span<char> out) {
  if (err_) return Fail(err_);
  if (ended_) {
    in->remove_prefix(in->size());
    return 0;
  }
  return engine_ == Engine::kZlib ? InflateZlib(in, out) : InflateIsal(in, out);
}

Result<size_t> GzipInflater::InflateZlib(std::string_view* in, std::span<char> out) {
  size_t written = 0;
  while ((!in->empty() || in_member_) && written < out.size()) {
    if (!in_member_) {
      // The next member starts (a body may hold several, one after the other).
      if (any_member_) ResetEngine();
      in_member_ = true;
    }
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in->data()));
    zs_.avail_in = static_cast<uInt>(std::min<size_t>(in->size(), UINT32_MAX));
    zs_.next_out = reinterpret_cast<Bytef*>(out.data() + written);
    zs_.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - written, UINT32_MAX));
    const uInt avail_in = zs_.avail_in;
    const uInt avail_out = zs_.avail_out;
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    in->remove_prefix(avail_in - zs_.avail_in);
    member_used_ += avail_in - zs_.avail_in;
    written += avail_out - zs_.avail_out;
    if (rc == Z_STREAM_END) {
      in_member_ = false;
      any_member_ = true;
      if (format_ == Format::kZlib) {
        ended_ = true;
        in->remove_prefix(in->size());
      }
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) break;  // no progress: the input has run out
    if (rc == Z_NEED_DICT) return Fail(Failed(Fault::kHeader, "zlib: need dictionary"));
    const std::string_view msg = zs_.msg != nullptr ? zs_.msg : "invalid data";
    Fault fault = Fault::kData;
    if (format_ == Format::kGzip
            ? !HeaderDone()
            : msg == "incorrect header check" || msg == "unknown compression method" || msg == "invalid window size") {
      fault = Fault::kHeader;
    } else if (msg == "incorrect data check" || msg == "incorrect length check") {
      fault = Fault::kChecksum;
    }
    return Fail(Failed(fault, fmt::format("{}{}", Prefix(), msg)));
  }
  return written;
}

// ISA-L judges a header only once it holds the whole of it, and skips checks that zlib, like every other reader,
// makes: the reserved bits of a gzip member's flag byte, a zlib header's window size. ISA-L may also take header
// bytes into a buffer of its own before it has looked at them, so the first bytes of each member are copied here
// while they are still ahead of it, and judged byte by byte in zlib's order and words, so that a body cut inside a
// bad header fails as a bad header with either engine.
Error GzipInflater::CheckHeader(std::string_view in) {
  const size_t len = format_ == Format::kGzip ? 4 : 2;
  if (header_seen_ >= len || member_used_ >= len) return {};
  const size_t n = std::min(in.size(), len - member_used_);
  std::memcpy(header_ + member_used_, in.data(), n);
  header_seen_ = std::max(header_seen_, member_used_ + n);
  if (format_ == Format::kGzip) {
    if ((header_seen_ >= 1 && header_[0] != 0x1f) || (header_seen_ >= 2 && header_[1] != 0x8b)) {
      return Failed(Fault::kHeader, "gzip: incorrect header check");
    }
    if (header_seen_ >= 3 && header_[2] != 0x08) return Failed(Fault::kHeader, "gzip: unknown compression method");
    if (header_seen_ >= 4 && (header_[3] & 0xe0) != 0) return Failed(Fault::kHeader, "gzip: unknown header flags set");
    return {};
  }
  if (header_seen_ < 2) return {};
  const unsigned cmf = header_[0];
  const unsigned flg = header_[1];
  if ((cmf << 8 | flg) % 31 != 0) return Failed(Fault::kHeader, "zlib: incorrect header check");
  if ((cmf & 0x0f) != 8) return Failed(Fault::kHeader, "zlib: unknown compression method");
  if ((cmf >> 4) > 7) return Failed(Fault::kHeader, "zlib: invalid window size");
  if ((flg & 0x20) != 0) return Failed(Fault::kHeader, "zlib: need dictionary");
  return {};
}

Result<size_t> GzipInflater::InflateIsal(std::string_view* in, std::span<char> out) {
  inflate_state& st = *isal_;
  size_t written = 0;
  // ISA-L may take the last bytes of a stream, its trailer too, while output is still due: a member that has not
  // ended is driven on with no input, until it makes no progress.
  while ((!in->empty() || in_member_) && written < out.size()) {
    if (!in_member_) {
      if (any_member_) ResetEngine();
      in_member_ = true;
      member_used_ = 0;
      header_seen_ = 0;
    }
    if (Error err = CheckHeader(*in)) return Fail(err);
    st.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in->data()));
    st.avail_in = static_cast<uint32_t>(std::min<size_t>(in->size(), UINT32_MAX));
    st.next_out = reinterpret_cast<uint8_t*>(out.data() + written);
    st.avail_out = static_cast<uint32_t>(std::min<size_t>(out.size() - written, UINT32_MAX));
    const uint32_t avail_in = st.avail_in;
    const uint32_t avail_out = st.avail_out;
    const int rc = isal_inflate(&st);
    const size_t used = avail_in - st.avail_in;
    KeepTail(in->substr(0, used));
    in->remove_prefix(used);
    member_used_ += used;
    written += avail_out - st.avail_out;
    if (rc == ISAL_INCORRECT_CHECKSUM) {
      if (st.wrapper_flag == 0) return Fail(Failed(Fault::kHeader, "gzip: header crc mismatch"));
      if (format_ == Format::kZlib) return Fail(Failed(Fault::kChecksum, "zlib: incorrect data check"));
      // The trailer holds the CRC-32 and then the size: say which of the two disagrees.
      return Fail(Failed(Fault::kChecksum, LittleEndian32(tail_) != st.crc ? "gzip: incorrect data check"
                                                                           : "gzip: incorrect length check"));
    }
    if (rc == ISAL_NEED_DICT) return Fail(Failed(Fault::kHeader, "zlib: need dictionary"));
    if (rc < 0) {
      const Fault fault = rc == ISAL_INVALID_WRAPPER || rc == ISAL_UNSUPPORTED_METHOD ? Fault::kHeader : Fault::kData;
      return Fail(Failed(fault, fmt::format("{}{}", Prefix(), IsalCause(rc))));
    }
    if (st.block_state == ISAL_BLOCK_FINISH) {
      in_member_ = false;
      any_member_ = true;
      if (format_ == Format::kZlib) {
        ended_ = true;
        in->remove_prefix(in->size());
      }
      continue;
    }
    if (used == 0 && avail_out == st.avail_out && in->empty()) break;
    // No progress with input and room for output left: the stream cannot go on, and a caller must not spin on it.
    if (used == 0 && avail_out == st.avail_out)
      return Fail(Failed(Fault::kData, fmt::format("{}invalid data", Prefix())));
  }
  return written;
}

GzipInflater::Fault GzipInflater::fault() const {
  if (err_) return fault_;
  if (in_member_) return Fault::kTruncated;
  if (!any_member_) return Fault::kEmpty;
  return Fault::kNone;
}

Error GzipInflater::Finish() const {
  if (err_) return err_;
  if (in_member_) return errors::WithMessage(errors::Plain("unexpected EOF"), "failed to decompress payload");
  if (!any_member_) return errors::WithMessage(errors::Plain("EOF"), "failed to decompress payload");
  return {};
}

}  // namespace quorv::compress
