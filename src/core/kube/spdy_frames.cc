/*
 * Turns SPDY/3.1 frames into bytes and back. The Append functions add a finished frame to the end
 * of a caller's buffer, and ParseFrame takes one frame off the front of a received buffer without
 * copying its payload. Header blocks pass through a HeaderCompressor or HeaderDecompressor whose
 * zlib state lasts for the whole session. Blocks must therefore be compressed in the order they
 * are sent and decompressed in the order they arrive, including those of streams nobody cares
 * about any more.
 */
#include "core/kube/spdy_frames.h"

namespace quorv::kube::spdy {

// Writes big-endian: 0x00010203 becomes the bytes 00 01 02 03.
void AppendU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// The caller must have checked that b holds at least four bytes. The casts through uint8_t stop a
// byte of 0x80 or more from being sign-extended over the higher bytes.
uint32_t ReadU32(std::string_view b) {
  return uint32_t(uint8_t(b[0])) << 24 | uint32_t(uint8_t(b[1])) << 16 | uint32_t(uint8_t(b[2])) << 8 |
         uint32_t(uint8_t(b[3]));
}

namespace {

// The SPDY/3 header-compression dictionary: each direction's zlib stream starts from it (DICTID 0xE3C6A7C2), so
// a peer's first header block asks for it.
// clang-format off
constexpr std::string_view kHeaderDictionary(
    "\x00\x00\x00\x07options\x00\x00\x00\x04head\x00\x00\x00\x04post\x00\x00\x00\x03put\x00\x00\x00\x06""dele"
    "te\x00\x00\x00\x05trace\x00\x00\x00\x06""accept\x00\x00\x00\x0e""accept-charset\x00\x00\x00\x0f""accept-"
    "encoding\x00\x00\x00\x0f""accept-language\x00\x00\x00\x0d""accept-ranges\x00\x00\x00\x03""age\x00\x00\x00"
    "\x05""allow\x00\x00\x00\x0d""authorization\x00\x00\x00\x0d""cache-control\x00\x00\x00\x0a""connection\x00"
    "\x00\x00\x0c""content-base\x00\x00\x00\x10""content-encoding\x00\x00\x00\x10""content-language\x00\x00\x00"
    "\x0e""content-length\x00\x00\x00\x10""content-location\x00\x00\x00\x0b""content-md5\x00\x00\x00\x0d""con"
    "tent-range\x00\x00\x00\x0c""content-type\x00\x00\x00\x04""date\x00\x00\x00\x04""etag\x00\x00\x00\x06""ex"
    "pect\x00\x00\x00\x07""expires\x00\x00\x00\x04""from\x00\x00\x00\x04host\x00\x00\x00\x08if-match\x00\x00\x00"
    "\x11if-modified-since\x00\x00\x00\x0dif-none-match\x00\x00\x00\x08if-range\x00\x00\x00\x13if-unmodified-"
    "since\x00\x00\x00\x0dlast-modified\x00\x00\x00\x08location\x00\x00\x00\x0cmax-forwards\x00\x00\x00\x06pr"
    "agma\x00\x00\x00\x12proxy-authenticate\x00\x00\x00\x13proxy-authorization\x00\x00\x00\x05range\x00\x00\x00"
    "\x07referer\x00\x00\x00\x0bretry-after\x00\x00\x00\x06server\x00\x00\x00\x02te\x00\x00\x00\x07trailer\x00"
    "\x00\x00\x11transfer-encoding\x00\x00\x00\x07upgrade\x00\x00\x00\x0auser-agent\x00\x00\x00\x04vary\x00\x00"
    "\x00\x03via\x00\x00\x00\x07warning\x00\x00\x00\x10www-authenticate\x00\x00\x00\x06method\x00\x00\x00\x03"
    "get\x00\x00\x00\x06status\x00\x00\x00\x06""200 OK\x00\x00\x00\x07version\x00\x00\x00\x08HTTP/1.1\x00\x00"
    "\x00\x03url\x00\x00\x00\x06public\x00\x00\x00\x0aset-cookie\x00\x00\x00\x0akeep-alive\x00\x00\x00\x06ori"
    "gin100101201202205206300302303304305306307402405406407408409410411412413414415416417502504505203 Non-Aut"
    "horitative Information204 No Content301 Moved Permanently400 Bad Request401 Unauthorized403 Forbidden404"
    " Not Found500 Internal Server Error501 Not Implemented503 Service UnavailableJan Feb Mar Apr May Jun Jul"
    " Aug Sept Oct Nov Dec 00:00:00 Mon, Tue, Wed, Thu, Fri, Sat, Sun, GMTchunked,text/html,image/png,image/j"
    "pg,image/gif,application/xml,application/xhtml+xml,text/plain,text/javascript,publicprivatemax-age=gzip,"
    "deflate,sdchcharset=utf-8charset=iso-8859-1,utf-,*,enq=0.",
    1423);
// clang-format on

void AppendFlagsLength(std::string& out, uint8_t flags, size_t len) {
  out.push_back(static_cast<char>(flags));
  // The length field has 24 bits and higher bits are dropped, so len must not exceed kMaxFrame. A
  // length of 70000 (0x011170) is written as 01 11 70.
  out.push_back(static_cast<char>(len >> 16));
  out.push_back(static_cast<char>(len >> 8));
  out.push_back(static_cast<char>(len));
}

// Lays out a header block before compression: the pair count, then each name and value behind its
// own 32-bit length. The single pair ("a", "bc") takes 4 + 4 + 1 + 4 + 2 = 15 bytes.
std::string Uncompressed(const HeaderList& headers) {
  std::string raw;
  AppendU32(raw, static_cast<uint32_t>(headers.size()));
  for (const auto& [k, v] : headers) {
    AppendU32(raw, static_cast<uint32_t>(k.size()));
    raw += k;
    AppendU32(raw, static_cast<uint32_t>(v.size()));
    raw += v;
  }
  return raw;
}

}  // namespace

// z_ starts zeroed, which makes zlib use its default allocators. No dictionary is set, so the
// stream does not ask the peer for one.
HeaderCompressor::HeaderCompressor() { deflateInit(&z_, Z_DEFAULT_COMPRESSION); }
HeaderCompressor::~HeaderCompressor() { deflateEnd(&z_); }

std::string HeaderCompressor::Compress(const HeaderList& headers) {
  std::string raw = Uncompressed(headers);
  std::string out;
  z_.next_in = reinterpret_cast<Bytef*>(raw.data());
  z_.avail_in = static_cast<uInt>(raw.size());
  char buf[4096];
  // A sync flush ends the output on a byte boundary, so the peer can read this block whole while
  // the window carries over to the next. A completely filled buffer may mean that more output is
  // waiting, so the loop goes on until some room is left.
  do {
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = sizeof buf;
    deflate(&z_, Z_SYNC_FLUSH);
    out.append(buf, sizeof buf - z_.avail_out);
  } while (z_.avail_out == 0);
  return out;
}

HeaderDecompressor::HeaderDecompressor() { inflateInit(&z_); }
HeaderDecompressor::~HeaderDecompressor() { inflateEnd(&z_); }

Result<HeaderList> HeaderDecompressor::Decompress(std::string_view block) {
  std::string raw;
  // zlib's input pointer is not const; inflate reads the block without changing it.
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
  z_.avail_in = static_cast<uInt>(block.size());
  char buf[4096];
  while (z_.avail_in > 0) {
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = sizeof buf;
    int rc = inflate(&z_, Z_SYNC_FLUSH);
    // inflate stops here before it yields output. Once the dictionary is accepted the same input
    // is resumed; a dictionary with another checksum is refused by zlib and ends in the error
    // below.
    if (rc == Z_NEED_DICT) {
      // Go's peer (spdystream) compresses with the dictionary; a stream without it never asks.
      rc = inflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(kHeaderDictionary.data()),
                                static_cast<uInt>(kHeaderDictionary.size()));
      if (rc == Z_OK) continue;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail(errors::Errorf("spdy: header block does not inflate ({})", rc));
    raw.append(buf, sizeof buf - z_.avail_out);
    // Z_BUF_ERROR with room left in the buffer means that inflate can make no progress, so looping
    // again would not end.
    if (rc == Z_BUF_ERROR && z_.avail_out != 0) break;
    // Limits how far a small block can expand. The check runs after each chunk of up to 4096
    // bytes, so raw passes 1 MiB by at most one chunk.
    if (raw.size() > (1 << 20)) return Fail(errors::New("spdy: header block too large"));
  }
  HeaderList out;
  std::string_view r = raw;
  // A block too short to hold the pair count yields an empty list and not an error.
  if (r.size() < 4) return out;
  uint32_t n = ReadU32(r);
  r.remove_prefix(4);
  // The count comes from the peer and is not used to reserve memory; a count larger than the data
  // fails at the first missing pair.
  for (uint32_t i = 0; i < n; ++i) {
    if (r.size() < 4) return Fail(errors::New("spdy: truncated header block"));
    uint32_t kl = ReadU32(r);
    r.remove_prefix(4);
    if (r.size() < kl + 4) return Fail(errors::New("spdy: truncated header block"));
    std::string k(r.substr(0, kl));
    r.remove_prefix(kl);
    uint32_t vl = ReadU32(r);
    r.remove_prefix(4);
    if (r.size() < vl) return Fail(errors::New("spdy: truncated header block"));
    // Pairs keep their order, and repeated names are kept as separate entries.
    out.emplace_back(std::move(k), std::string(r.substr(0, vl)));
    r.remove_prefix(vl);
  }
  return out;
}

// The bytes 00 00 00 05 01 00 00 03 followed by "abc" give a data frame for stream 5 with the FIN
// flag and a 3-byte payload, and the result is 8 + 3 = 11. On 0, out is left untouched. The
// payload points into buf, so it must be used before the caller erases or grows that buffer.
size_t ParseFrame(std::string_view buf, Frame* out) {
  if (buf.size() < 8) return 0;
  size_t len = size_t(uint8_t(buf[5])) << 16 | size_t(uint8_t(buf[6])) << 8 | size_t(uint8_t(buf[7]));
  if (buf.size() < 8 + len) return 0;
  *out = Frame();
  out->flags = uint8_t(buf[4]);
  out->payload = buf.substr(8, len);
  // The top bit of the first byte separates control frames from data frames.
  if (uint8_t(buf[0]) & 0x80) {
    out->control = true;
    out->type = static_cast<uint16_t>(uint8_t(buf[2]) << 8 | uint8_t(buf[3]));
    // The payload of SETTINGS and PING does not begin with a stream id. For GOAWAY the value is
    // the last stream the peer accepted. The four bytes stay in the payload, so readers of the
    // body must skip them.
    if (out->payload.size() >= 4 && out->type != kSettings && out->type != kPing) {
      out->stream_id = ReadU32(out->payload) & 0x7fffffff;
    }
  } else {
    out->stream_id = ReadU32(buf) & 0x7fffffff;
  }
  return 8 + len;
}

void AppendControl(std::string& out, uint16_t type, uint8_t flags, std::string_view body) {
  // 0x80 is the control bit and 3 the protocol version; together they fill the first two bytes.
  out.push_back(static_cast<char>(0x80));
  out.push_back(static_cast<char>(3));
  out.push_back(static_cast<char>(type >> 8));
  out.push_back(static_cast<char>(type));
  AppendFlagsLength(out, flags, body.size());
  out.append(body);
}

void AppendData(std::string& out, uint32_t stream_id, uint8_t flags, std::string_view data) {
  // Clearing the top bit keeps the receiver from taking the frame for a control frame.
  AppendU32(out, stream_id & 0x7fffffff);
  AppendFlagsLength(out, flags, data.size());
  out.append(data);
}

void AppendSynStream(std::string& out, uint32_t stream_id, HeaderCompressor& z, const HeaderList& headers) {
  std::string body;
  AppendU32(body, stream_id);
  AppendU32(body, 0);  // associated stream
  body.push_back(0);   // priority
  body.push_back(0);   // slot
  // Compressing advances the session's zlib state, so a frame built here has to be sent, and
  // before any frame compressed later with z. The block begins after ten bytes of fixed fields.
  body += z.Compress(headers);
  AppendControl(out, kSynStream, 0, body);
}

// Differs from SYN_STREAM in having just the stream id before the header block. Zero flags leave
// the sender's side open for data.
void AppendSynReply(std::string& out, uint32_t stream_id, HeaderCompressor& z, const HeaderList& headers) {
  std::string body;
  AppendU32(body, stream_id);
  body += z.Compress(headers);
  AppendControl(out, kSynReply, 0, body);
}

// The body is 8 bytes, so the frame is 16. No header block is involved, and the compression state
// does not move.
void AppendRst(std::string& out, uint32_t stream_id, uint32_t status) {
  std::string body;
  AppendU32(body, stream_id);
  AppendU32(body, status);
  AppendControl(out, kRstStream, 0, body);
}

}  // namespace quorv::kube::spdy
