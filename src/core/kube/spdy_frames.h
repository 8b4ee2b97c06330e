#pragma once

#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"

// SPDY/3.1 framing, as the API server's port forwarding speaks it: control frames (SYN_STREAM, SYN_REPLY,
// RST_STREAM, SETTINGS, PING, GOAWAY, HEADERS, WINDOW_UPDATE) and data frames, big-endian, with header blocks
// compressed by one zlib stream per direction for the whole session.
namespace quorv::kube::spdy {

enum FrameType : uint16_t {
  kSynStream = 1,
  kSynReply = 2,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoAway = 7,
  kHeaders = 8,
  kWindowUpdate = 9,
};

inline constexpr uint8_t kFlagFin = 0x01;
inline constexpr uint32_t kRstCancel = 5;
inline constexpr size_t kMaxFrame = (1 << 24) - 1;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One direction's header compression.
class HeaderCompressor {
 public:
  HeaderCompressor();
  ~HeaderCompressor();
  HeaderCompressor(const HeaderCompressor&) = delete;
  HeaderCompressor& operator=(const HeaderCompressor&) = delete;
  std::string Compress(const HeaderList& headers);

 private:
  z_stream z_{};
};

class HeaderDecompressor {
 public:
  HeaderDecompressor();
  ~HeaderDecompressor();
  HeaderDecompressor(const HeaderDecompressor&) = delete;
  HeaderDecompressor& operator=(const HeaderDecompressor&) = delete;
  Result<HeaderList> Decompress(std::string_view block);

 private:
  z_stream z_{};
};

struct Frame {
  bool control = false;
  uint16_t type = 0;       // control frames
  uint32_t stream_id = 0;  // data frames, and the control frames that name a stream
  uint8_t flags = 0;
  std::string_view payload;  // after the 8-byte header
};

// The first complete frame of buf: its size in bytes, or 0 when more bytes are needed.
size_t ParseFrame(std::string_view buf, Frame* out);

void AppendU32(std::string& out, uint32_t v);
uint32_t ReadU32(std::string_view b);
void AppendControl(std::string& out, uint16_t type, uint8_t flags, std::string_view body);
void AppendData(std::string& out, uint32_t stream_id, uint8_t flags, std::string_view data);
void AppendSynStream(std::string& out, uint32_t stream_id, HeaderCompressor& z, const HeaderList& headers);
void AppendSynReply(std::string& out, uint32_t stream_id, HeaderCompressor& z, const HeaderList& headers);
void AppendRst(std::string& out, uint32_t stream_id, uint32_t status);

}  // namespace quorv::kube::spdy
