/*
 * Turns text reported by peers into label names, addresses and list values. The functions keep no
 * state and return new strings, so their order of calls doesn't matter.
 */
#include "discovery/prometheus/sd/values.h"

#include <string>

namespace quorv::discovery::prometheus::sd {
namespace {

// The length of the UTF-8 sequence starting at s[i], or 1 for a byte that starts none.
size_t SequenceLength(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = 1;
  // 0xC0, 0xC1 and 0xF5 upward never occur in UTF-8, so they keep n = 1, as a stray continuation
  // byte does.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
  }
  // A sequence cut off by the end of the name counts as one byte; this also keeps the loop below
  // in bounds.
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

bool NameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

std::string SanitizeLabelName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    if (NameChar(name[i])) {
      out.push_back(name[i]);
      ++i;
      continue;
    }
    out.push_back('_');
    // "é" is the bytes C3 A9: one "_" is written and i moves on by 2.
    i += SequenceLength(name, i);
  }
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // The 3 covers the colon and the two brackets.
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

std::string JoinHostPort(std::string_view host, long long port) { return JoinHostPort(host, std::to_string(port)); }

std::string JoinTags(std::span<const std::string> tags, std::string_view sep) {
  std::string out(sep);
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(tags[i]);
  }
  out.append(sep);
  return out;
}

}  // namespace quorv::discovery::prometheus::sd
