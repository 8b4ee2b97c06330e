/*
 * Writes and reads the snappy framed stream, at most 64 KiB of data per chunk. The encoder starts
 * with the identifier and gives each piece a type byte, a 24-bit length, a masked checksum and its
 * data. The decoder walks the same layout from the front, checking each length before it touches
 * the bytes it covers. Both take the checksum over the uncompressed bytes, from a table built at
 * compile time.
 */
#include "delivery/clients/gateway/framed_snappy.h"

#include <snappy.h>

#include <array>

namespace quorv::delivery::clients::gateway {
namespace {

// The length is given because the text holds zero bytes, at which a plain C string would end: 4
// header bytes and 6 of body.
constexpr std::string_view kStreamIdentifier("\xff\x06\x00\x00sNaPpY", 10);
constexpr size_t kMaxChunkData = 65536;
constexpr uint8_t kCompressedChunk = 0x00;
constexpr uint8_t kUncompressedChunk = 0x01;
constexpr uint8_t kPaddingChunk = 0xfe;
constexpr uint8_t kStreamIdentifierChunk = 0xff;

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // One step per bit, lowest first, with the reflected Castagnoli polynomial, so that Crc32c can
    // take a whole byte per lookup.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

void AppendLE24(std::string& out, size_t n) {
  out.push_back(static_cast<char>(n & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
}

void AppendLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t ReadLE32(std::string_view b) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[0])) | static_cast<uint32_t>(static_cast<uint8_t>(b[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[3])) << 24;
}

}  // namespace

uint32_t Crc32c(std::string_view data) {
  uint32_t c = 0xffffffffu;
  for (char ch : data) c = kCrcTable[(c ^ static_cast<uint8_t>(ch)) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

uint32_t MaskedCrc32c(std::string_view data) {
  uint32_t c = Crc32c(data);
  // A rotation right by 15 bits plus a constant; the sum wraps at 32 bits, as the format wants.
  return ((c >> 15) | (c << 17)) + 0xa282ead8u;
}

std::string EncodeFramedSnappy(std::string_view src) {
  std::string out(kStreamIdentifier);
  std::string block;
  for (size_t pos = 0; pos < src.size(); pos += kMaxChunkData) {
    std::string_view piece = src.substr(pos, kMaxChunkData);
    // RawCompress needs room for the worst case, which is larger than the input, and reports the
    // used size in n.
    block.resize(snappy::MaxCompressedLength(piece.size()));
    size_t n = 0;
    snappy::RawCompress(piece.data(), piece.size(), block.data(), &n);
    const bool compressed = n < piece.size();
    std::string_view data = compressed ? std::string_view(block.data(), n) : piece;
    out.push_back(static_cast<char>(compressed ? kCompressedChunk : kUncompressedChunk));
    // The length covers the 4 checksum bytes too: 100 data bytes give 104, written as 68 00 00.
    AppendLE24(out, data.size() + 4);
    AppendLE32(out, MaskedCrc32c(piece));
    out.append(data);
  }
  return out;
}

Result<std::string> DecodeFramedSnappy(std::string_view stream, size_t max_size) {
  std::string out;
  bool seen_identifier = false;
  while (!stream.empty()) {
    if (stream.size() < 4) return Fail(errors::New("snappy: truncated chunk header"));
    const auto type = static_cast<uint8_t>(stream[0]);
    const size_t len = static_cast<size_t>(static_cast<uint8_t>(stream[1])) |
                       static_cast<size_t>(static_cast<uint8_t>(stream[2])) << 8 |
                       static_cast<size_t>(static_cast<uint8_t>(stream[3])) << 16;
    // The 4 header bytes are known to be there, so the subtraction cannot wrap.
    if (stream.size() - 4 < len) return Fail(errors::New("snappy: truncated chunk"));
    std::string_view body = stream.substr(4, len);
    stream.remove_prefix(4 + len);
    if (type == kStreamIdentifierChunk) {
      // A repeated identifier is accepted, so joined streams decode as one.
      if (body != kStreamIdentifier.substr(4)) return Fail(errors::New("snappy: bad stream identifier"));
      seen_identifier = true;
      continue;
    }
    if (!seen_identifier) return Fail(errors::New("snappy: stream does not start with the stream identifier"));
    if (type == kCompressedChunk || type == kUncompressedChunk) {
      if (body.size() < 4) return Fail(errors::New("snappy: chunk too short for its checksum"));
      const uint32_t want = ReadLE32(body);
      body.remove_prefix(4);
      const size_t start = out.size();
      if (type == kCompressedChunk) {
        size_t n = 0;
        // The size comes from the block's own header and is checked before out grows, so a small
        // chunk that claims a huge size allocates nothing.
        if (!snappy::GetUncompressedLength(body.data(), body.size(), &n)) {
          return Fail(errors::New("snappy: corrupt compressed chunk"));
        }
        if (n > kMaxChunkData) return Fail(errors::New("snappy: chunk above 64 KiB"));
        // Each chunk is checked before it is added, so out stays within max_size and max_size -
        // start cannot wrap.
        if (n > max_size - start) return Fail(errors::Errorf("snappy: output above the limit of {} bytes", max_size));
        out.resize(start + n);
        if (!snappy::RawUncompress(body.data(), body.size(), out.data() + start)) {
          return Fail(errors::New("snappy: corrupt compressed chunk"));
        }
      } else {
        if (body.size() > kMaxChunkData) return Fail(errors::New("snappy: chunk above 64 KiB"));
        if (body.size() > max_size - start) {
          return Fail(errors::Errorf("snappy: output above the limit of {} bytes", max_size));
        }
        out.append(body);
      }
      // Taken over what this chunk added to out, not over the stored bytes.
      if (MaskedCrc32c(std::string_view(out).substr(start)) != want) {
        return Fail(errors::New("snappy: checksum mismatch"));
      }
      continue;
    }
    // 0x02..0x7f are reserved and must not be skipped; 0x80..0xfd and padding may be.
    if (type < 0x80) return Fail(errors::Errorf("snappy: unsupported chunk type {:#04x}", type));
    static_assert(kPaddingChunk >= 0x80);
  }
  return out;
}

}  // namespace quorv::delivery::clients::gateway
