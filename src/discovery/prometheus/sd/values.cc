#include "discovery/prometheus/sd/values.h"

#include <string>

namespace quorv::discovery::prometheus::sd {
namespace {

// Length of the UTF-8 sequence that starts with b; 1 for a byte that starts none.
size_t SequenceLength(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = 1;
  if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
  } else if (b >= 0xE0) {
    n = b >= 0xF0 ? 1 : 3;
  } else if (b >= 0xC2) {
    n = 2;
  }
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string SanitizeLabelName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    if (IsNameByte(name[i])) {
      out += name[i++];
      continue;
    }
    out += '_';
    i += SequenceLength(name, i);
  }
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

std::string JoinHostPort(std::string_view host, int port) { return JoinHostPort(host, std::to_string(port)); }

std::string JoinTags(std::span<const std::string> list, std::string_view sep) {
  if (list.empty()) return {};
  std::string out(sep);
  for (const auto& item : list) {
    out += item;
    out += sep;
  }
  return out;
}

}  // namespace quorv::discovery::prometheus::sd
