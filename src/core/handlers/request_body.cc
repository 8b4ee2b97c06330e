#include "core/handlers/request_body.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <zlib.h>

#include <memory>
#include <vector>

namespace quorv::handlers {
namespace {

constexpr int kGzipWindowBits = 15 + 16;
constexpr int kZlibWindowBits = 15;

// An inflate state, made once and reset for each body: the state (about 40 KiB with its window) is what the
// pool saves.
class Inflater {
 public:
  Inflater() = default;
  ~Inflater() {
    if (ready_) inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool Reset(int window_bits) {
    if (!ready_) {
      ready_ = inflateInit2(&zs_, window_bits) == Z_OK;
      return ready_;
    }
    return inflateReset2(&zs_, window_bits) == Z_OK;
  }
  // Drops every pointer into the last body, so an idle decoder holds none.
  void Release() {
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    zs_.next_out = nullptr;
    zs_.avail_out = 0;
    if (ready_) inflateReset(&zs_);  // also forgets the gzip header record on the caller's stack
  }
  z_stream& zs() { return zs_; }

 private:
  z_stream zs_{};
  bool ready_ = false;
};

// A bounded free list: an empty pool makes a decoder, a full one drops what is given back. Never blocks for long.
class InflaterPool {
 public:
  static constexpr size_t kMaxIdle = 64;

  std::unique_ptr<Inflater> Get() {
    {
      absl::MutexLock lock(&mu_);
      if (!idle_.empty()) {
        auto inflater = std::move(idle_.back());
        idle_.pop_back();
        return inflater;
      }
    }
    return std::make_unique<Inflater>();
  }
  void Put(std::unique_ptr<Inflater> inflater) {
    inflater->Release();
    absl::MutexLock lock(&mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(inflater));
  }
  size_t Idle() const {
    absl::MutexLock lock(&mu_);
    return idle_.size();
  }

 private:
  mutable absl::Mutex mu_;
  std::vector<std::unique_ptr<Inflater>> idle_ ABSL_GUARDED_BY(mu_);
};

InflaterPool& GzipPool() {
  static InflaterPool* pool = new InflaterPool();
  return *pool;
}
InflaterPool& ZlibPool() {
  static InflaterPool* pool = new InflaterPool();
  return *pool;
}

// Gives a decoder back to its pool on every way out.
class Lease {
 public:
  explicit Lease(InflaterPool& pool) : pool_(pool), inflater_(pool.Get()) {}
  ~Lease() { pool_.Put(std::move(inflater_)); }
  Inflater& operator*() { return *inflater_; }

 private:
  InflaterPool& pool_;
  std::unique_ptr<Inflater> inflater_;
};

// Where a failure happened: before the stream's header was read ("creating") or in the data ("reading").
struct DecodeFailure {
  bool in_header;
  std::string message;
};

std::string DataMessage(std::string_view format, const z_stream& zs) {
  std::string_view msg = zs.msg ? zs.msg : "corrupt input";
  if (msg == "incorrect data check" || msg == "incorrect length check")
    return std::string(format) + ": invalid checksum";
  return std::string(format) + ": " + std::string(msg);
}

// Inflates in into out, at most limit bytes. gzip: members follow each other until the input ends.
std::optional<DecodeFailure> Inflate(Inflater& inflater, bool gzip, std::string_view in, std::string& out,
                                     size_t limit) {
  std::string_view format = gzip ? "gzip" : "zlib";
  if (in.empty()) return DecodeFailure{true, "EOF"};
  if (!gzip) {
    if (in.size() < 2) return DecodeFailure{true, "unexpected EOF"};
    auto cmf = static_cast<unsigned char>(in[0]), flg = static_cast<unsigned char>(in[1]);
    if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0) {
      return DecodeFailure{true, "zlib: invalid header"};
    }
    if (flg & 0x20) return DecodeFailure{true, "zlib: invalid dictionary"};
  }
  if (!inflater.Reset(gzip ? kGzipWindowBits : kZlibWindowBits)) return DecodeFailure{true, "out of memory"};
  z_stream& zs = inflater.zs();
  gz_header header{};
  if (gzip) inflateGetHeader(&zs, &header);
  bool first_member = true;
  auto header_pending = [&] { return gzip && header.done != 1; };

  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  const size_t start = out.size();
  size_t step = 16 << 10;
  while (true) {
    size_t decoded = out.size() - start;
    if (decoded > limit) {
      return DecodeFailure{false, fmt::format("decompressed body exceeds the limit of {} bytes", limit)};
    }
    // Room for one byte past the limit, so reaching it is seen.
    size_t room = std::min(step, limit + 1 - decoded);
    size_t used = out.size();
    out.resize(used + room);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(out.size() - zs.avail_out);
    step = std::min<size_t>(step * 2, 1 << 20);
    switch (rc) {
      case Z_OK: continue;
      case Z_STREAM_END:
        if (!gzip || zs.avail_in == 0) {
          if (out.size() - start > limit) continue;  // reported at the top
          return std::nullopt;
        }
        // Another gzip member follows; what is not one fails as a bad header.
        first_member = false;
        inflateReset(&zs);
        header = gz_header{};
        inflateGetHeader(&zs, &header);
        continue;
      case Z_BUF_ERROR:
        if (zs.avail_out == 0) continue;
        return DecodeFailure{first_member && header_pending(), "unexpected EOF"};
      case Z_DATA_ERROR:
        if (header_pending()) return DecodeFailure{first_member, "gzip: invalid header"};
        return DecodeFailure{false, DataMessage(format, zs)};
      case Z_MEM_ERROR: return DecodeFailure{false, "out of memory"};
      default: return DecodeFailure{false, DataMessage(format, zs)};
    }
  }
}

Result<void> Decode(InflaterPool& pool, bool gzip, std::string_view name, const http::Request& request,
                    std::string& buffer, size_t limit) {
  Lease lease(pool);
  auto failure = Inflate(*lease, gzip, request.body, buffer, limit);
  if (!failure) return {};
  std::string context = failure->in_header ? fmt::format("error creating {} reader from body", name)
                                           : fmt::format("error reading {} request body", name);
  return Fail(errors::WithMessage(errors::Plain(failure->message), context));
}

}  // namespace

Result<void> ReadRequestBody(const http::Request& request, std::string& buffer, size_t max_decoded_bytes) {
  if (!request.has_body) return Fail(errors::New("empty request body"));
  std::string_view encoding = request.headers.Get("Content-Encoding");
  if (encoding == "gzip") return Decode(GzipPool(), true, "gzip", request, buffer, max_decoded_bytes);
  if (encoding == "deflate") return Decode(ZlibPool(), false, "deflate", request, buffer, max_decoded_bytes);
  if (request.body.size() > max_decoded_bytes) {
    return Fail(errors::WithMessage(errors::Plain(fmt::format("body exceeds the limit of {} bytes", max_decoded_bytes)),
                                    "error reading request body"));
  }
  buffer.append(request.body);
  return {};
}

size_t IdleGzipDecoders() { return GzipPool().Idle(); }
size_t IdleZlibDecoders() { return ZlibPool().Idle(); }

}  // namespace quorv::handlers
