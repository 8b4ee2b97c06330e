#include "base/checksum/crc32.h"

#include <immintrin.h>
#include <zlib.h>

namespace quorv::checksum {
namespace {

// Below this the set-up of the folding costs more than it saves.
constexpr size_t kMinFoldBytes = 64;

// Folding constants for the reflected polynomial: x^(4*128+32) and x^(4*128-32) mod P for the 512-bit folds,
// x^(128+32) and x^(128-32) mod P for the 128-bit folds, x^64 mod P for the last 64 bits, and P with the Barrett
// constant floor(x^64 / P).
alignas(16) constexpr uint64_t kFold4[2] = {0x0154442bd4, 0x01c6e41596};
alignas(16) constexpr uint64_t kFold1[2] = {0x01751997d0, 0x00ccaa009e};
alignas(16) constexpr uint64_t kFold64[2] = {0x0163cd6124, 0};
alignas(16) constexpr uint64_t kBarrett[2] = {0x01db710641, 0x01f7011641};

#define QUORV_FOLDING __attribute__((target("pclmul,sse4.1")))

QUORV_FOLDING inline __m128i Load(const uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// One fold of 128 bits onto the next: the low half times the first constant plus the high half times the second,
// added to b.
QUORV_FOLDING inline __m128i Fold(__m128i a, __m128i k, __m128i b) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11)), b);
}

// The register of a running CRC (not inverted) over len bytes, len a multiple of 16 and at least 64.
QUORV_FOLDING uint32_t FoldCrc(const uint8_t* p, size_t len, uint32_t crc) {
  __m128i x1 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = Load(p + 16), x3 = Load(p + 32), x4 = Load(p + 48);
  p += 64;
  len -= 64;
  const __m128i k4 = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold4));
  while (len >= 64) {
    x1 = Fold(x1, k4, Load(p));
    x2 = Fold(x2, k4, Load(p + 16));
    x3 = Fold(x3, k4, Load(p + 32));
    x4 = Fold(x4, k4, Load(p + 48));
    p += 64;
    len -= 64;
  }
  const __m128i k1 = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold1));
  x1 = Fold(x1, k1, x2);
  x1 = Fold(x1, k1, x3);
  x1 = Fold(x1, k1, x4);
  while (len >= 16) {
    x1 = Fold(x1, k1, Load(p));
    p += 16;
    len -= 16;
  }
  // 128 bits to 64.
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x2 = _mm_clmulepi64_si128(x1, k1, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  const __m128i k64 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kFold64));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k64, 0x00), x2);
  // Barrett reduction to 32 bits.
  const __m128i poly = _mm_load_si128(reinterpret_cast<const __m128i*>(kBarrett));
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, low32), poly, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

#undef QUORV_FOLDING

bool HasFolding() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}

}  // namespace

uint32_t Crc32(uint32_t crc, std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t len = data.size();
  if (len >= kMinFoldBytes && HasFolding()) {
    const size_t folded = len & ~size_t{15};
    crc = ~FoldCrc(p, folded, ~crc);
    p += folded;
    len -= folded;
  }
  if (len == 0) return crc;
  return static_cast<uint32_t>(crc32_z(crc, p, len));
}

}  // namespace quorv::checksum
