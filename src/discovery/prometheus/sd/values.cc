#include "discovery/prometheus/sd/values.h"

namespace quorv::discovery::prometheus::sd {

std::string SanitizeLabelName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    const auto c = static_cast<unsigned char>(name[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      out.push_back(char(c));
      ++i;
      continue;
    }
    // One "_" per code point: skip the continuation bytes of a well-formed sequence.
    size_t len = 1;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
    }
    size_t k = 1;
    while (k < len && i + k < name.size() && (static_cast<unsigned char>(name[i + k]) & 0xC0) == 0x80) ++k;
    if (k != len) k = 1;  // a broken sequence: its lead byte alone
    out.push_back('_');
    i += k;
  }
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out.push_back('[');
    out.append(host);
    out.push_back(']');
  } else {
    out.append(host);
  }
  out.push_back(':');
  out.append(port);
  return out;
}

std::string JoinTags(const std::vector<std::string>& list, std::string_view sep) {
  std::string out(sep);
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(list[i]);
  }
  out.append(sep);
  return out;
}

}  // namespace quorv::discovery::prometheus::sd
