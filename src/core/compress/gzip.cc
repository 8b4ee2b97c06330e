#include "core/compress/gzip.h"

#include <fmt/format.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>

namespace quorv::compress {
namespace {

Error DecompressFailed(const std::string& cause) {
  return errors::WithMessage(errors::Plain(cause), "failed to decompress payload");
}

uint32_t LittleEndian32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The causes as zlib words them, whichever engine found them.
std::string IsalCause(int rc) {
  switch (rc) {
    case ISAL_INVALID_WRAPPER: return "gzip: incorrect header check";
    case ISAL_UNSUPPORTED_METHOD: return "gzip: unknown compression method";
    case ISAL_INVALID_BLOCK: return "gzip: invalid block type";
    case ISAL_INVALID_SYMBOL: return "gzip: invalid code";
    case ISAL_INVALID_LOOKBACK: return "gzip: invalid distance too far back";
    default: return "gzip: invalid data";
  }
}

}  // namespace

GzipInflater::GzipInflater(Engine engine) : engine_(engine) {
  if (engine_ == Engine::kZlib) {
    inflateInit2(&zs_, 15 + 16);
  } else {
    isal_ = std::make_unique<inflate_state>();
    isal_inflate_init(isal_.get());
    isal_->crc_flag = ISAL_GZIP;
  }
}

GzipInflater::~GzipInflater() {
  if (engine_ == Engine::kZlib) inflateEnd(&zs_);
}

void GzipInflater::Reset() {
  if (engine_ == Engine::kZlib) {
    inflateReset(&zs_);
  } else {
    isal_inflate_reset(isal_.get());
    isal_->crc_flag = ISAL_GZIP;
  }
  in_member_ = false;
  any_member_ = false;
  err_ = Error();
}

void GzipInflater::KeepTail(std::string_view used) {
  if (used.size() >= 8) {
    std::memcpy(tail_, used.data() + used.size() - 8, 8);
    return;
  }
  std::memmove(tail_, tail_ + used.size(), 8 - used.size());
  std::memcpy(tail_ + 8 - used.size(), used.data(), used.size());
}

Result<size_t> GzipInflater::Inflate(std::string_view* in, std::span<char> out) {
  if (err_) return Fail(err_);
  return engine_ == Engine::kZlib ? InflateZlib(in, out) : InflateIsal(in, out);
}

Result<size_t> GzipInflater::InflateZlib(std::string_view* in, std::span<char> out) {
  size_t written = 0;
  while (!in->empty() && written < out.size()) {
    if (!in_member_) {
      // The next member starts (a body may hold several, one after the other).
      if (any_member_) inflateReset(&zs_);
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
    written += avail_out - zs_.avail_out;
    if (rc == Z_STREAM_END) {
      in_member_ = false;
      any_member_ = true;
      continue;
    }
    if (rc == Z_OK || rc == Z_BUF_ERROR) continue;
    err_ = DecompressFailed(fmt::format("gzip: {}", zs_.msg != nullptr ? zs_.msg : "invalid data"));
    return Fail(err_);
  }
  return written;
}

// ISA-L skips the reserved bits of a member's flag byte; zlib, like every other gzip reader, refuses a header that
// sets them. ISA-L may take header bytes into a buffer of its own before it has looked at them, so the first four
// bytes of each member are copied here while they are still ahead of it, and judged once all four are known: only
// behind a magic number and method that are right, since a wrong one is ISA-L's to report, as zlib reports it first.
Error GzipInflater::CheckHeaderFlags(std::string_view in) {
  static constexpr uint8_t kLead[] = {0x1f, 0x8b, 0x08};
  constexpr size_t kLen = sizeof(header_);
  if (header_seen_ >= kLen || member_used_ >= kLen) return {};
  const size_t n = std::min(in.size(), kLen - member_used_);
  std::memcpy(header_ + member_used_, in.data(), n);
  header_seen_ = std::max(header_seen_, member_used_ + n);
  if (header_seen_ < kLen) return {};
  if (std::memcmp(header_, kLead, sizeof(kLead)) != 0 || (header_[3] & 0xe0) == 0) return {};
  return DecompressFailed("gzip: unknown header flags set");
}

Result<size_t> GzipInflater::InflateIsal(std::string_view* in, std::span<char> out) {
  inflate_state& st = *isal_;
  size_t written = 0;
  while (!in->empty() && written < out.size()) {
    if (!in_member_) {
      if (any_member_) {
        isal_inflate_reset(&st);
        st.crc_flag = ISAL_GZIP;
      }
      in_member_ = true;
      member_used_ = 0;
      header_seen_ = 0;
    }
    if (Error err = CheckHeaderFlags(*in)) {
      err_ = std::move(err);
      return Fail(err_);
    }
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
      // The trailer holds the CRC-32 and then the size: say which of the two disagrees.
      err_ = DecompressFailed(LittleEndian32(tail_) != st.crc ? "gzip: incorrect data check"
                                                              : "gzip: incorrect length check");
      return Fail(err_);
    }
    if (rc < 0) {
      err_ = DecompressFailed(IsalCause(rc));
      return Fail(err_);
    }
    if (st.block_state == ISAL_BLOCK_FINISH) {
      in_member_ = false;
      any_member_ = true;
      continue;
    }
    // No progress with input and room for output left: the stream cannot go on, and a caller must not spin on it.
    if (used == 0 && avail_out == st.avail_out) {
      err_ = DecompressFailed("gzip: invalid data");
      return Fail(err_);
    }
  }
  return written;
}

Error GzipInflater::Finish() const {
  if (err_) return err_;
  if (in_member_) return DecompressFailed("unexpected EOF");
  if (!any_member_) return DecompressFailed("EOF");
  return {};
}

}  // namespace quorv::compress
