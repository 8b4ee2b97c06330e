/*
 * Converts 16-byte identifiers between raw bytes, text and the column form, and makes new ones
 * from the kernel's random source. Parse reduces each accepted text form to 32 digits, with or
 * without dashes, and decodes them in one loop; String and Value write the bytes back in the same
 * order. Bad input comes back as a failed Result, while New ends the process when no random bytes
 * can be had.
 */
#include "core/uuid/uuid.h"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorv::uuid {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Returns -1 for a non-digit, which Parse checks before it combines the two halves of a byte.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendHex(std::string& out, uint8_t b) {
  out += kHex[b >> 4];
  out += kHex[b & 0xf];
}

}  // namespace

Result<UUID> UUID::FromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != 16) return Fail(errors::Errorf("invalid UUID (got {} bytes)", bytes.size()));
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), bytes.data(), 16);
  return UUID(b);
}

Result<UUID> UUID::Parse(std::string_view text) {
  std::string_view s = text;
  // Length alone picks the form: 45 for the URN, 38 for braces, 36 dashed, 32 bare. Whichever
  // branch runs, s ends up with 36 or 32 characters, so the unchecked indexing in the loop below
  // stays in range.
  if (s.size() == 36 + 9) {
    std::string_view prefix = s.substr(0, 9);
    bool ok = prefix.size() == 9;
    static constexpr std::string_view kUrn = "urn:uuid:";
    // The cast matters: tolower is undefined for a negative char, which a non-ASCII byte can be.
    for (size_t i = 0; ok && i < 9; ++i) ok = std::tolower(static_cast<unsigned char>(prefix[i])) == kUrn[i];
    if (!ok) return Fail(errors::Errorf("invalid urn prefix: \"{}\"", prefix));
    s.remove_prefix(9);
  } else if (s.size() == 36 + 2) {
    if (s.front() != '{' || s.back() != '}') return Fail(errors::New("invalid UUID format"));
    s = s.substr(1, 36);
  } else if (s.size() != 36 && s.size() != 32) {
    return Fail(errors::Errorf("invalid UUID length: {}", text.size()));
  }

  std::array<uint8_t, 16> b{};
  size_t pos = 0;
  const bool dashed = s.size() == 36;
  for (size_t i = 0; i < 16; ++i) {
    // pos counts characters, not bytes. After four bytes it is 8; the dash there moves it to 9,
    // and two more bytes bring it to the next dash at 13. A dash anywhere else fails as a digit.
    if (dashed && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) {
      if (s[pos] != '-') return Fail(errors::New("invalid UUID format"));
      ++pos;
    }
    int hi = HexValue(s[pos]);
    int lo = HexValue(s[pos + 1]);
    if (hi < 0 || lo < 0) return Fail(errors::New("invalid UUID format"));
    // The first digit is the high half: "6b" gives 6 << 4 | 11 = 0x6b.
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return UUID(b);
}

bool UUID::IsZeroValue() const {
  for (uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

std::string UUID::String() const {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    AppendHex(out, bytes_[i]);
  }
  return out;
}

std::optional<std::string> UUID::Value() const {
  if (IsZeroValue()) return std::nullopt;
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes_) AppendHex(out, b);
  return out;
}

UUID::Variant UUID::GetVariant() const {
  // The variant is a prefix of one to three bits at the top of byte 8: 10 is RFC 4122, 110
  // Microsoft, 111 future. What remains starts with 0, hence the final return.
  uint8_t b = bytes_[8];
  if ((b & 0xc0) == 0x80) return Variant::kRFC4122;
  if ((b & 0xe0) == 0xc0) return Variant::kMicrosoft;
  if ((b & 0xe0) == 0xe0) return Variant::kFuture;
  return Variant::kReserved;
}

Result<UUID> NewRandom() {
  std::array<uint8_t, 16> b;
  size_t got = 0;
  // getrandom may be interrupted or deliver fewer bytes than asked, so each round requests only
  // the rest, starting at got.
  while (got < b.size()) {
    ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::Errorf("reading random bytes: {}", std::strerror(errno)));
    }
    got += static_cast<size_t>(n);
  }
  // Six bits are fixed here and 122 stay random: 0xab becomes 0x4b in byte 6, and 0xff becomes
  // 0xbf in byte 8.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return UUID(b);
}

UUID New() {
  auto u = NewRandom();
  if (!u) {
    std::fprintf(stderr, "uuid: %s\n", u.error().Message().c_str());
    std::abort();
  }
  return *u;
}

}  // namespace quorv::uuid
