#pragma once

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

// Helpers of the commit-log tests: bytes written as hex, files read and written whole, a scratch directory.
namespace quorv::retry::commitlog::testing {

// "01 92 07 93" or "01920793" to bytes.
inline std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string ToHex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out += ' ';
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 15];
  }
  return out;
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::string& path, std::span<const uint8_t> b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// One chunk as a file holds it: the little-endian header with both checksums, then the data.
inline std::vector<uint8_t> Chunk(std::span<const uint8_t> data) {
  std::vector<uint8_t> out(12);
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, static_cast<uint32_t>(data.size()));
  put(4, static_cast<uint32_t>(adler32(adler32(0, Z_NULL, 0), out.data(), 4)));
  put(8, static_cast<uint32_t>(adler32(adler32(0, Z_NULL, 0), data.data(), static_cast<uInt>(data.size()))));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// A record: its one-byte length prefix (records of tests stay below 128 bytes) and the object.
inline std::vector<uint8_t> Record(std::span<const uint8_t> object) {
  std::vector<uint8_t> out = {static_cast<uint8_t>(object.size())};
  out.insert(out.end(), object.begin(), object.end());
  return out;
}

// A fresh directory under the system's temporary directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "commitlog-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace quorv::retry::commitlog::testing
