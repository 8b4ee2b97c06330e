#include "core/handlers/request_body.h"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "base/pool/typed_pool.h"
#include "core/compress/gzip.h"

namespace quorv::handlers {
namespace {

using compress::GzipInflater;
using InflaterPool = pool::TypedPool<std::unique_ptr<GzipInflater>>;

// An inflater (about 40 KiB with its window) is made once and reset for each body: that is what the pools save.
constexpr size_t kMaxIdle = 64;

InflaterPool& GzipPool() {
  static auto* pool = new InflaterPool([] { return std::make_unique<GzipInflater>(); }, kMaxIdle);
  return *pool;
}
InflaterPool& ZlibPool() {
  static auto* pool = new InflaterPool(
      [] { return std::make_unique<GzipInflater>(GzipInflater::Engine::kIsal, GzipInflater::Format::kZlib); },
      kMaxIdle);
  return *pool;
}

// Gives an inflater back to its pool on every way out, reset so that it holds nothing of the body.
class Lease {
 public:
  explicit Lease(InflaterPool& pool) : pool_(pool), inflater_(pool.Get()) {}
  ~Lease() {
    inflater_->Reset();
    pool_.Put(std::move(inflater_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  GzipInflater& operator*() { return *inflater_; }

 private:
  InflaterPool& pool_;
  std::unique_ptr<GzipInflater> inflater_;
};

// Where a failure happened: before the stream's header was read ("creating") or in the data ("reading").
struct DecodeFailure {
  bool in_header;
  std::string message;
};

DecodeFailure Describe(const GzipInflater& inflater, std::string_view format) {
  switch (inflater.fault()) {
    case GzipInflater::Fault::kEmpty: return {true, "EOF"};
    case GzipInflater::Fault::kTruncated: return {inflater.InFirstHeader(), "unexpected EOF"};
    case GzipInflater::Fault::kHeader: return {inflater.InFirstHeader(), fmt::format("{}: invalid header", format)};
    case GzipInflater::Fault::kChecksum: return {false, fmt::format("{}: invalid checksum", format)};
    case GzipInflater::Fault::kData:
    case GzipInflater::Fault::kNone: break;
  }
  return {false, std::string(inflater.cause())};
}

// Inflates in onto out, at most limit bytes. gzip: members follow each other until the input ends.
std::optional<DecodeFailure> Inflate(GzipInflater& inflater, bool gzip, std::string_view in, std::string& out,
                                     size_t limit) {
  const std::string_view format = gzip ? "gzip" : "zlib";
  if (in.empty()) return DecodeFailure{true, "EOF"};
  if (!gzip) {
    if (in.size() < 2) return DecodeFailure{true, "unexpected EOF"};
    auto cmf = static_cast<unsigned char>(in[0]), flg = static_cast<unsigned char>(in[1]);
    if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0) {
      return DecodeFailure{true, "zlib: invalid header"};
    }
    if (flg & 0x20) return DecodeFailure{true, "zlib: invalid dictionary"};
  }
  inflater.Reset();
  const size_t start = out.size();
  size_t step = 16 << 10;
  // Once the input has run out, output may still be due: the inflater is called until it gives nothing.
  bool more = true;
  while (true) {
    const size_t decoded = out.size() - start;
    if (decoded > limit) {
      return DecodeFailure{false, fmt::format("decompressed body exceeds the limit of {} bytes", limit)};
    }
    if (in.empty() && !more) break;
    // Room for one byte past the limit, so reaching it is seen.
    const size_t room = std::min(step, limit + 1 - decoded);
    const size_t used = out.size();
    out.resize(used + room);
    auto n = inflater.Inflate(&in, std::span<char>(out.data() + used, room));
    out.resize(used + (n ? *n : 0));
    if (!n) return Describe(inflater, format);
    more = *n > 0;
    step = std::min<size_t>(step * 2, 1 << 20);
  }
  if (inflater.Finish()) return Describe(inflater, format);
  return std::nullopt;
}

Result<void> Decode(InflaterPool& pool, bool gzip, std::string_view name, std::string_view body, std::string& buffer,
                    size_t limit) {
  Lease lease(pool);
  auto failure = Inflate(*lease, gzip, body, buffer, limit);
  if (!failure) return {};
  std::string context = failure->in_header ? fmt::format("error creating {} reader from body", name)
                                           : fmt::format("error reading {} request body", name);
  return Fail(errors::WithMessage(errors::Plain(failure->message), context));
}

}  // namespace

Result<void> ReadRequestBody(const http::Request& request, std::string& buffer, size_t max_decoded_bytes) {
  if (!request.has_body) return Fail(errors::New("empty request body"));
  return DecodeBody(request.headers.Get("Content-Encoding"), request.body, buffer, max_decoded_bytes);
}

Result<void> DecodeBody(std::string_view encoding, std::string_view body, std::string& buffer,
                        size_t max_decoded_bytes) {
  if (encoding == "gzip") return Decode(GzipPool(), true, "gzip", body, buffer, max_decoded_bytes);
  if (encoding == "deflate") return Decode(ZlibPool(), false, "deflate", body, buffer, max_decoded_bytes);
  if (body.size() > max_decoded_bytes) {
    return Fail(errors::WithMessage(errors::Plain(fmt::format("body exceeds the limit of {} bytes", max_decoded_bytes)),
                                    "error reading request body"));
  }
  buffer.append(body);
  return {};
}

size_t IdleGzipDecoders() { return GzipPool().IdleCount(); }
size_t IdleZlibDecoders() { return ZlibPool().IdleCount(); }

}  // namespace quorv::handlers
