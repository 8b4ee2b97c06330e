/*
 * Encodes and decodes msgpack values over byte vectors and spans, keeping no state between calls.
 * The size functions and the appenders choose a form by the same thresholds, so a change to one
 * side has to be made on the other or a size computed beforehand no longer matches. Readers take
 * the span by reference and move it past what they decode, so successive calls walk a record in
 * the order it was appended. Both integer readers go through ReadIntBits, both length readers
 * through ReadLength with a table of forms, and SkipValues parses codes on its own.
 */
#include "retry/commitlog/msgpack.h"

#include <bit>
#include <cstring>

namespace quorv::retry::commitlog::msgpack {
namespace {

template <class T>
void PutBig(std::vector<uint8_t>& out, T v) {
  uint8_t b[sizeof(T)];
  // Shifting gives the same bytes on hosts of either byte order: 0x012c as uint16_t is shifted by
  // 8 and then by 0, giving 01 2c. The number of bytes follows from T, so callers cast to the
  // width that their code byte announces.
  for (size_t i = 0; i < sizeof(T); ++i)
    b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * (sizeof(T) - 1 - i)));
  out.insert(out.end(), b, b + sizeof(T));
}

// Callers check first that n bytes are there, and n is at most 8 so that no byte is shifted out of
// v. The bytes 01 2c give (1 << 8) | 0x2c = 300.
uint64_t GetBig(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// The expected count is signed because ReadBytes passes on lengths that can be negative, and the
// message shows them so.
Error NotEnough(const char* fn, int64_t expected, size_t had) {
  return errors::Errorf("not enough bytes for msgpack decode in {}, expected {} but had {}", fn, expected, had);
}

// The payload width of an integer form, 0 for a one-byte fixint or nil, -1 for a code that is no integer.
int IntWidth(uint8_t code) {
  // Codes up to 7f stand for themselves and codes from e0 up are the values -32 to -1. Nil has no
  // payload either; ReadIntBits tells it apart.
  if (code <= 0x7f || code >= 0xe0 || code == 0xc0) return 0;
  switch (code) {
    case 0xcc:
    case 0xd0: return 1;
    case 0xcd:
    case 0xd1: return 2;
    case 0xce:
    case 0xd2: return 4;
    case 0xcf:
    case 0xd3: return 8;
    default: return -1;
  }
}

// Both integer readers accept the same forms; only their names and the type of the result differ.
Result<uint64_t> ReadIntBits(Bytes& in, const char* fn, const char* kind) {
  // Besides reporting empty input, this keeps in.size() - 1 below from wrapping around.
  if (in.empty()) return Fail(NotEnough(fn, 1, 0));
  const uint8_t code = in[0];
  const int width = IntWidth(code);
  if (width < 0) return Fail(errors::Errorf("error decoding {}: invalid code: {}", kind, code));
  if (width == 0) {
    in = in.subspan(1);
    // Nil reads as 0. This has to come before the sign extension, which would turn c0 into -64.
    if (code == 0xc0) return 0;
    // Going through int8_t extends the sign: e0 becomes -32, while 7f stays 127.
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(code)));
  }
  if (in.size() - 1 < static_cast<size_t>(width)) return Fail(NotEnough(fn, width, in.size() - 1));
  uint64_t v = GetBig(in.data() + 1, width);
  // Among the codes with a payload, cc to cf are unsigned and d0 to d3 signed.
  const bool is_signed = code >= 0xd0;
  if (is_signed && width < 8) {
    // Moves the payload's sign bit to bit 63 and shifts back arithmetically. For d0 df the shift
    // is 56, and 0xdf becomes -33. An 8-byte payload already fills the word.
    const int shift = 64 - 8 * width;
    v = static_cast<uint64_t>(static_cast<int64_t>(v << shift) >> shift);
  }
  in = in.subspan(1 + width);
  return v;
}

// The forms of a length (of a byte string or an array): nil, a fix form carrying it in its low bits, and codes
// followed by a big-endian length of the width that width() gives (0: no such code).
struct LengthForms {
  // Goes into the messages about short input, whereas kind goes into those about a wrong code.
  const char* fn;
  const char* kind;
  // Both ends of the range are included, and the mask takes the length out of such a code: a3 & 1f
  // is 3.
  uint8_t fix_first;
  uint8_t fix_last;
  uint8_t fix_mask;
  int (*width)(uint8_t code);
  // Read 4-byte lengths as signed 32-bit values.
  bool signed32 = false;
};

// Moves in past the header only. Whether the announced payload or elements are really there is for
// the caller to check.
Result<int64_t> ReadLength(Bytes& in, const LengthForms& f) {
  if (in.empty()) return Fail(NotEnough(f.fn, 1, 0));
  const uint8_t code = in[0];
  if (code == 0xc0) {
    in = in.subspan(1);
    return -1;
  }
  if (code >= f.fix_first && code <= f.fix_last) {
    in = in.subspan(1);
    return code & f.fix_mask;
  }
  const int width = f.width(code);
  // Zero means an unknown code here, unlike in IntWidth, where it stands for a valid form without
  // payload.
  if (width == 0) return Fail(errors::Errorf("error decoding {}: invalid code: {}", f.kind, code));
  if (in.size() - 1 < static_cast<size_t>(width)) return Fail(NotEnough(f.fn, width, in.size() - 1));
  const uint64_t n = GetBig(in.data() + 1, width);
  in = in.subspan(1 + width);
  // A signed 4-byte length of 2 GiB and more comes out negative, and the caller fails it.
  if (f.signed32 && width == 4) return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(n)));
  // With widths of at most 4 this cannot be negative, so unless signed32 is set, -1 comes from nil
  // alone.
  return static_cast<int64_t>(n);
}

}  // namespace

// One code byte plus a payload of 1, 2, 4 or 8 bytes. There is no 3-byte payload, so 65536 already
// takes 5 bytes.
size_t UintSize(uint64_t v) {
  if (v <= 0x7f) return 1;
  if (v <= 0xff) return 2;
  if (v <= 0xffff) return 3;
  if (v <= 0xffffffffULL) return 5;
  return 9;
}

// Mirrors AppendInt: the tests run from narrow to wide and the first match wins. -32 still fits
// into the code byte, -33 needs a payload byte.
size_t IntSize(int64_t v) {
  if (v >= 0) return UintSize(static_cast<uint64_t>(v));
  if (v >= -32) return 1;
  if (v >= INT8_MIN) return 2;
  if (v >= INT16_MIN) return 3;
  if (v >= INT32_MIN) return 5;
  return 9;
}

// Nil takes 1 byte and an empty string 2, the code and a zero length. A string of 300 bytes takes
// 3 + 300 = 303.
size_t BytesSize(const OptBytes& b) {
  if (!b) return 1;
  const size_t n = b->size();
  if (n <= 0xff) return 2 + n;
  if (n <= 0xffff) return 3 + n;
  return 5 + n;
}

// Fifteen is the most that the low four bits of the code can hold. Arrays have no form with a
// 1-byte length, so 16 elements go straight to a 3-byte header.
size_t ArrayHeaderSize(uint32_t n) {
  if (n <= 15) return 1;
  if (n <= 0xffff) return 3;
  return 5;
}

void AppendUint(std::vector<uint8_t>& out, uint64_t v) {
  if (v <= 0x7f) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v <= 0xff) {
    out.push_back(0xcc);
    out.push_back(static_cast<uint8_t>(v));
  } else if (v <= 0xffff) {
    out.push_back(0xcd);
    PutBig(out, static_cast<uint16_t>(v));
  } else if (v <= 0xffffffffULL) {
    out.push_back(0xce);
    PutBig(out, static_cast<uint32_t>(v));
  } else {
    out.push_back(0xcf);
    PutBig(out, v);
  }
}

void AppendInt(std::vector<uint8_t>& out, int64_t v) {
  if (v >= 0) {
    // Non-negative values take the unsigned forms, which are shorter for some: 128 becomes cc 80,
    // where a signed form would need two payload bytes.
    AppendUint(out, static_cast<uint64_t>(v));
  } else if (v >= -32) {
    // The two's complement byte is itself the code: -1 is ff and -32 is e0.
    out.push_back(static_cast<uint8_t>(static_cast<int8_t>(v)));
  } else if (v >= INT8_MIN) {
    out.push_back(0xd0);
    out.push_back(static_cast<uint8_t>(static_cast<int8_t>(v)));
  } else if (v >= INT16_MIN) {
    out.push_back(0xd1);
    // The casts keep the low 16 bits, so -129 is written as ff 7f, and ReadIntBits restores the
    // sign.
    PutBig(out, static_cast<uint16_t>(static_cast<int16_t>(v)));
  } else if (v >= INT32_MIN) {
    out.push_back(0xd2);
    PutBig(out, static_cast<uint32_t>(static_cast<int32_t>(v)));
  } else {
    out.push_back(0xd3);
    PutBig(out, static_cast<uint64_t>(v));
  }
}

void AppendFloat64(std::vector<uint8_t>& out, double v) {
  out.push_back(0xcb);
  // Copies the bit pattern, not the numeric value, so infinities and the sign of zero survive.
  PutBig(out, std::bit_cast<uint64_t>(v));
}

void AppendBytes(std::vector<uint8_t>& out, const OptBytes& b) {
  if (!b) {
    out.push_back(0xc0);
    return;
  }
  const size_t n = b->size();
  // Only the bin codes are written, though ReadBytesLen takes the str codes as well.
  if (n <= 0xff) {
    out.push_back(0xc4);
    out.push_back(static_cast<uint8_t>(n));
  } else if (n <= 0xffff) {
    out.push_back(0xc5);
    PutBig(out, static_cast<uint16_t>(n));
  } else {
    out.push_back(0xc6);
    PutBig(out, static_cast<uint32_t>(n));
  }
  out.insert(out.end(), b->begin(), b->end());
}

void AppendArrayHeader(std::vector<uint8_t>& out, uint32_t n) {
  if (n <= 15) {
    out.push_back(static_cast<uint8_t>(0x90 | n));
  } else if (n <= 0xffff) {
    out.push_back(0xdc);
    PutBig(out, static_cast<uint16_t>(n));
  } else {
    out.push_back(0xdd);
    PutBig(out, n);
  }
}

Result<int64_t> ReadInt(Bytes& in) {
  auto v = ReadIntBits(in, "decodeInt", "int");
  if (!v) return Fail(v.error());
  // Reinterprets the 64 bits, so a negative value that ReadIntBits sign-extended comes out as
  // itself.
  return static_cast<int64_t>(*v);
}

Result<uint64_t> ReadUint(Bytes& in) { return ReadIntBits(in, "decodeUInt", "uint"); }

Result<double> ReadFloat64(Bytes& in) {
  // Five bytes are the shorter form, code and float32. The test precedes the look at the code, so
  // input below five bytes is reported as short whatever its code is.
  if (in.size() < 5) return Fail(NotEnough("decodeFloat64", 5, in.size()));
  const uint8_t code = in[0];
  if (code == 0xca) {
    const auto bits = static_cast<uint32_t>(GetBig(in.data() + 1, 4));
    in = in.subspan(5);
    return static_cast<double>(std::bit_cast<float>(bits));
  }
  if (code == 0xcb) {
    // The test above covers only four payload bytes, and this form needs eight.
    if (in.size() - 1 < 8) return Fail(NotEnough("decodeFloat64", 8, in.size() - 1));
    const uint64_t bits = GetBig(in.data() + 1, 8);
    in = in.subspan(9);
    return std::bit_cast<double>(bits);
  }
  return Fail(errors::Errorf("error decoding float64: invalid code: {}", code));
}

Result<int64_t> ReadBytesLen(Bytes& in) {
  static constexpr LengthForms kForms{.fn = "decodeBytesLen",
                                      .kind = "bytes len",
                                      .fix_first = 0xa0,
                                      .fix_last = 0xbf,
                                      .fix_mask = 0x1f,
                                      .width =
                                          [](uint8_t code) {
                                            switch (code) {
                                              case 0xd9:
                                              case 0xc4: return 1;
                                              case 0xda:
                                              case 0xc5: return 2;
                                              case 0xdb:
                                              case 0xc6: return 4;
                                              default: return 0;
                                            }
                                          },
                                      .signed32 = true};
  return ReadLength(in, kForms);
}

Result<OptBytes> ReadBytes(Bytes& in) {
  // Nil has to be noticed before the header is consumed: ReadBytesLen gives -1 for it, but also
  // for the 4-byte length ff ff ff ff, which must fail instead of reading as absent.
  const bool is_nil = !in.empty() && in[0] == 0xc0;
  auto n = ReadBytesLen(in);
  if (!n) return Fail(n.error());
  if (is_nil) return OptBytes{};
  // By now in starts at the payload, so the count of available bytes in the message leaves out the
  // header.
  if (*n < 0 || static_cast<uint64_t>(*n) > in.size()) return Fail(NotEnough("decodeBytes", *n, in.size()));
  // The slice points into the caller's buffer and is valid only as long as that buffer is.
  Bytes out = in.subspan(0, static_cast<size_t>(*n));
  in = in.subspan(static_cast<size_t>(*n));
  return OptBytes{out};
}

Result<int64_t> ReadArrayLen(Bytes& in) {
  static constexpr LengthForms kForms{.fn = "decodeArrayLen",
                                      .kind = "array len",
                                      .fix_first = 0x90,
                                      .fix_last = 0x9f,
                                      .fix_mask = 0x0f,
                                      .width = [](uint8_t code) { return code == 0xdc   ? 2
                                                                         : code == 0xdd ? 4
                                                                                        : 0; }};
  // With signed32 left false, dd ff ff ff ff reads as 4294967295, not as -1.
  return ReadLength(in, kForms);
}

Error SkipValues(Bytes& in, uint64_t count) {
  // Every value takes at least one byte, so a count above what is left can never be met; checking it keeps the
  // running count (which nested headers raise) far from overflow.
  while (count > 0) {
    if (count > in.size()) return NotEnough("skip", static_cast<int64_t>(count), in.size());
    // The test above guarantees a byte here, as count is at least 1.
    const uint8_t code = in[0];
    --count;
    size_t fixed = 0;       // bytes after the code
    size_t len_width = 0;   // width of a big-endian length after the code
    size_t extra = 0;       // bytes after the length (an extension's type)
    uint64_t elements = 0;  // values that follow inside (array elements, map keys and values)
    int elements_width = 0;
    uint64_t per_element = 1;
    // The code is the whole value, so the counters stay zero and only one byte is dropped.
    if (code <= 0x7f || code >= 0xe0 || code == 0xc0 || code == 0xc2 || code == 0xc3) {
    } else if (code <= 0x8f) {
      // A map entry is two values, key and value, so 82 announces four.
      elements = (code & 0x0f) * 2ULL;
    } else if (code <= 0x9f) {
      elements = code & 0x0f;
    } else if (code <= 0xbf) {
      fixed = code & 0x1f;
    } else {
      switch (code) {
        case 0xc4:
        case 0xd9: len_width = 1; break;
        case 0xc5:
        case 0xda: len_width = 2; break;
        case 0xc6:
        case 0xdb: len_width = 4; break;
        case 0xc7:
          len_width = 1;
          extra = 1;
          break;
        case 0xc8:
          len_width = 2;
          extra = 1;
          break;
        case 0xc9:
          len_width = 4;
          extra = 1;
          break;
        case 0xca:
        case 0xce:
        case 0xd2: fixed = 4; break;
        case 0xcb:
        case 0xcf:
        case 0xd3: fixed = 8; break;
        case 0xcc:
        case 0xd0: fixed = 1; break;
        case 0xcd:
        case 0xd1: fixed = 2; break;
        // These extensions hold 1, 2, 4, 8 or 16 data bytes, and each count includes one more for
        // the type byte.
        case 0xd4: fixed = 2; break;
        case 0xd5: fixed = 3; break;
        case 0xd6: fixed = 5; break;
        case 0xd7: fixed = 9; break;
        case 0xd8: fixed = 17; break;
        case 0xdc: elements_width = 2; break;
        case 0xdd: elements_width = 4; break;
        case 0xde:
          elements_width = 2;
          per_element = 2;
          break;
        case 0xdf:
          elements_width = 4;
          per_element = 2;
          break;
        // Only c1 gets here; the other codes are handled above.
        default: return errors::Errorf("error skipping value: invalid code: {}", code);
      }
    }
    in = in.subspan(1);
    if (elements_width > 0) {
      if (in.size() < static_cast<size_t>(elements_width)) return NotEnough("skip", elements_width, in.size());
      elements = GetBig(in.data(), elements_width) * per_element;
      in = in.subspan(elements_width);
    }
    if (len_width > 0) {
      if (in.size() < len_width) return NotEnough("skip", static_cast<int64_t>(len_width), in.size());
      // An extension's length leaves out its type byte: c7 01 is followed by 1 + 1 = 2 bytes.
      fixed = GetBig(in.data(), len_width) + extra;
      in = in.subspan(len_width);
    }
    if (in.size() < fixed) return NotEnough("skip", static_cast<int64_t>(fixed), in.size());
    in = in.subspan(fixed);
    // Inner values join the same count instead of a recursive call. For 91 c4 01 ff and a count of
    // 1, the header takes it to 0, its element back to 1, and the byte string to 0 again.
    count += elements;
  }
  return {};
}

}  // namespace quorv::retry::commitlog::msgpack
