/*
 * Turns a request body into one gzip stream, choosing the path by its Content-Encoding. A body
 * already marked exactly "gzip" is passed through as a view; the others borrow a Codec from a pool
 * and are written to the caller's buffer, either compressed directly or inflated and compressed
 * chunk by chunk. Codecs and output buffers are both pooled, and the lease and buffer objects give
 * them back on destruction, on failure paths too. Failures travel as a BodyFailure with the status
 * to answer, which WriteBodyFailure turns into the response.
 */
#include "endpoints/push/gzip_body.h"

#include <fmt/format.h>

#include <memory>

#include "base/pool/typed_pool.h"
#include "core/compress/gzip.h"
#include "core/compress/gzip_deflater.h"
#include "core/handlers/json_error_response.h"

namespace quorv::endpoints::push {
namespace {

using compress::GzipDeflater;
using compress::GzipInflater;

constexpr size_t kBufferCapacity = 8192;
// A buffer that grew past this is not kept for the next body.
constexpr size_t kMaxKeptCapacity = 1 << 20;
constexpr size_t kMaxIdleBuffers = 16;
// Each codec holds two inflaters and a deflater, about 300 KiB together.
constexpr size_t kMaxIdleCodecs = 16;
constexpr size_t kChunk = 64 << 10;

// What one body's conversion needs, made once and reset for each body.
struct Codec {
  GzipInflater gzip{GzipInflater::Engine::kIsal, GzipInflater::Format::kGzip};
  GzipInflater zlib{GzipInflater::Engine::kIsal, GzipInflater::Format::kZlib};
  GzipDeflater deflater;
  // Holds inflated text between the inflater and the deflater. It keeps its full size, since
  // Transcode hands all of it to the inflater as output space.
  std::string chunk = std::string(kChunk, '\0');
};

// The pool is allocated once and never destroyed, so a lease that ends during process exit still
// has a pool to return its codec to.
pool::TypedPool<std::unique_ptr<Codec>>& Codecs() {
  static auto* pool =
      new pool::TypedPool<std::unique_ptr<Codec>>([] { return std::make_unique<Codec>(); }, kMaxIdleCodecs);
  return *pool;
}

pool::TypedPool<std::string>& Buffers() {
  static auto* pool = new pool::TypedPool<std::string>(
      [] {
        std::string s;
        s.reserve(kBufferCapacity);
        return s;
      },
      kMaxIdleBuffers);
  return *pool;
}

// Borrows a codec for one scope. The destructor resets all three streams before the codec goes
// back, so a body abandoned halfway leaves no state for the next one. Copying is deleted, which
// also rules out moving, so codec_ stays set until the destructor gives it away.
class CodecLease {
 public:
  CodecLease() : codec_(Codecs().Get()) { codec_->deflater.Reset(); }
  ~CodecLease() {
    codec_->gzip.Reset();
    codec_->zlib.Reset();
    codec_->deflater.Reset();
    Codecs().Put(std::move(codec_));
  }
  CodecLease(const CodecLease&) = delete;
  CodecLease& operator=(const CodecLease&) = delete;
  Codec& operator*() { return *codec_; }

 private:
  std::unique_ptr<Codec> codec_;
};

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only, independent of the locale; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

BodyFailure CompressFailure(const Error& cause) {
  return {errors::WithMessage(cause, "failed to gzip compress payload"), 500};
}

BodyFailure TooLarge(size_t limit) {
  return {errors::Plain(fmt::format("decompressed body exceeds the limit of {} bytes", limit)), 413};
}

// The text is already in memory at its full size, so the limit is checked once, before anything is
// written to out. A body of exactly limit bytes passes.
std::expected<void, BodyFailure> Compress(Codec& codec, std::string_view in, std::string& out, size_t limit) {
  if (in.size() > limit) return std::unexpected(TooLarge(limit));
  if (Error err = codec.deflater.Write(in, out)) return std::unexpected(CompressFailure(err));
  if (Error err = codec.deflater.Finish(out)) return std::unexpected(CompressFailure(err));
  return {};
}

std::expected<void, BodyFailure> Transcode(GzipInflater& inflater, std::string_view name, Codec& codec,
                                           std::string_view in, std::string& out, size_t limit) {
  auto read_failure = [name](const Error& cause) {
    return BodyFailure{errors::WithMessage(cause, fmt::format("error reading {} request body", name)), 500};
  };
  inflater.Reset();
  size_t decoded = 0;
  std::span<char> chunk(codec.chunk.data(), codec.chunk.size());
  while (true) {
    // Inflate advances in, so an unchanged size together with no output means that no more
    // progress is possible. No output with some input used up and some left is not the end, and
    // the loop goes on.
    const size_t left = in.size();
    auto n = inflater.Inflate(&in, chunk);
    if (!n) return std::unexpected(read_failure(n.error()));
    // Once the input has run out, output may still be due: the inflater is called until it gives nothing.
    if (*n == 0 && (in.empty() || in.size() == left)) break;
    decoded += *n;
    // Checked before the chunk is compressed. With a limit of 100000 and full chunks of 65536
    // bytes, the first chunk is written to out and the second brings the total to 131072, which
    // fails.
    if (decoded > limit) return std::unexpected(TooLarge(limit));
    if (Error err = codec.deflater.Write(std::string_view(chunk.data(), *n), out)) {
      return std::unexpected(CompressFailure(err));
    }
  }
  // The inflater is asked for its final verdict before the deflater ends the output, so a bad
  // input is reported as a read error and not as a finished stream.
  if (Error err = inflater.Finish()) return std::unexpected(read_failure(err));
  if (Error err = codec.deflater.Finish(out)) return std::unexpected(CompressFailure(err));
  return {};
}

}  // namespace

// The returned view points into request.body or out, so both must outlive it and stay unchanged
// while it is used. Pieces are appended to out, which is not cleared here; callers pass it empty.
std::expected<std::string_view, BodyFailure> GzipRequestBody(const http::Request& request, std::string& out,
                                                             size_t max_decoded_bytes) {
  const std::string_view encoding = TrimSpace(request.headers.Get("Content-Encoding"));
  // Returns before a codec is leased; max_decoded_bytes plays no part on this path.
  if (encoding == "gzip") return std::string_view(request.body);
  CodecLease codec;
  std::expected<void, BodyFailure> done;
  // Exact "gzip" has already returned, so the first comparison catches spellings such as "GZIP".
  if (EqualFold(encoding, "gzip") || EqualFold(encoding, "x-gzip")) {
    done = Transcode((*codec).gzip, "gzip", *codec, request.body, out, max_decoded_bytes);
  } else if (EqualFold(encoding, "deflate")) {
    done = Transcode((*codec).zlib, "deflate", *codec, request.body, out, max_decoded_bytes);
  } else {
    done = Compress(*codec, request.body, out, max_decoded_bytes);
  }
  if (!done) return std::unexpected(std::move(done.error()));
  return std::string_view(out);
}

void WriteBodyFailure(http::Response& response, const BodyFailure& failure) {
  handlers::WriteHTTPJSONErrorResponse(response, failure.error,
                                       handlers::WithHTTPJSONErrorResponseStatusCode(failure.status));
}

PooledBuffer::PooledBuffer() : buf_(Buffers().Get()) { buf_.clear(); }

PooledBuffer::~PooledBuffer() {
  // Capacity is tested, not size, because clearing a string does not give its memory back to the
  // system. A larger buffer is simply freed with the object.
  if (buf_.capacity() > kMaxKeptCapacity) return;
  buf_.clear();
  Buffers().Put(std::move(buf_));
}

}  // namespace quorv::endpoints::push
