#include "core/kube/spdy_frames.h"

namespace quorv::kube::spdy {

void AppendU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

uint32_t ReadU32(std::string_view b) {
  return uint32_t(uint8_t(b[0])) << 24 | uint32_t(uint8_t(b[1])) << 16 | uint32_t(uint8_t(b[2])) << 8 |
         uint32_t(uint8_t(b[3]));
}

namespace {

void AppendFlagsLength(std::string& out, uint8_t flags, size_t len) {
  out.push_back(static_cast<char>(flags));
  out.push_back(static_cast<char>(len >> 16));
  out.push_back(static_cast<char>(len >> 8));
  out.push_back(static_cast<char>(len));
}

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

HeaderCompressor::HeaderCompressor() { deflateInit(&z_, Z_DEFAULT_COMPRESSION); }
HeaderCompressor::~HeaderCompressor() { deflateEnd(&z_); }

std::string HeaderCompressor::Compress(const HeaderList& headers) {
  std::string raw = Uncompressed(headers);
  std::string out;
  z_.next_in = reinterpret_cast<Bytef*>(raw.data());
  z_.avail_in = static_cast<uInt>(raw.size());
  char buf[4096];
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
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
  z_.avail_in = static_cast<uInt>(block.size());
  char buf[4096];
  while (z_.avail_in > 0) {
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = sizeof buf;
    int rc = inflate(&z_, Z_SYNC_FLUSH);
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail(errors::Errorf("spdy: header block does not inflate ({})", rc));
    raw.append(buf, sizeof buf - z_.avail_out);
    if (rc == Z_BUF_ERROR && z_.avail_out != 0) break;
    if (raw.size() > (1 << 20)) return Fail(errors::New("spdy: header block too large"));
  }
  HeaderList out;
  std::string_view r = raw;
  if (r.size() < 4) return out;
  uint32_t n = ReadU32(r);
  r.remove_prefix(4);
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
    out.emplace_back(std::move(k), std::string(r.substr(0, vl)));
    r.remove_prefix(vl);
  }
  return out;
}

size_t ParseFrame(std::string_view buf, Frame* out) {
  if (buf.size() < 8) return 0;
  size_t len = size_t(uint8_t(buf[5])) << 16 | size_t(uint8_t(buf[6])) << 8 | size_t(uint8_t(buf[7]));
  if (buf.size() < 8 + len) return 0;
  *out = Frame();
  out->flags = uint8_t(buf[4]);
  out->payload = buf.substr(8, len);
  if (uint8_t(buf[0]) & 0x80) {
    out->control = true;
    out->type = static_cast<uint16_t>(uint8_t(buf[2]) << 8 | uint8_t(buf[3]));
    if (out->payload.size() >= 4 && out->type != kSettings && out->type != kPing) {
      out->stream_id = ReadU32(out->payload) & 0x7fffffff;
    }
  } else {
    out->stream_id = ReadU32(buf) & 0x7fffffff;
  }
  return 8 + len;
}

void AppendControl(std::string& out, uint16_t type, uint8_t flags, std::string_view body) {
  out.push_back(static_cast<char>(0x80));
  out.push_back(static_cast<char>(3));
  out.push_back(static_cast<char>(type >> 8));
  out.push_back(static_cast<char>(type));
  AppendFlagsLength(out, flags, body.size());
  out.append(body);
}

void AppendData(std::string& out, uint32_t stream_id, uint8_t flags, std::string_view data) {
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
  body += z.Compress(headers);
  AppendControl(out, kSynStream, 0, body);
}

void AppendSynReply(std::string& out, uint32_t stream_id, HeaderCompressor& z, const HeaderList& headers) {
  std::string body;
  AppendU32(body, stream_id);
  body += z.Compress(headers);
  AppendControl(out, kSynReply, 0, body);
}

void AppendRst(std::string& out, uint32_t stream_id, uint32_t status) {
  std::string body;
  AppendU32(body, stream_id);
  AppendU32(body, status);
  AppendControl(out, kRstStream, 0, body);
}

}  // namespace quorv::kube::spdy
