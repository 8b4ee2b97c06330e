#include "discovery/prometheus/sd/values.h"

#include <fmt/format.h>

namespace quorv::discovery::prometheus::sd {
namespace {

// The length of the UTF-8 sequence that starts with lead, or 1 for a byte that cannot start one.
size_t SequenceLength(unsigned char lead) {
  if (lead < 0xC2) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF5) return 4;
  return 1;
}

bool Continues(std::string_view s, size_t i, size_t n) {
  if (i + n > s.size()) return false;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
  }
  return true;
}

}  // namespace

std::string SanitizeLabelName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('_');
    const size_t n = SequenceLength(c);
    i += (n > 1 && Continues(name, i, n)) ? n : 1;
  }
  return out;
}

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string JoinTags(const std::vector<std::string>& list, std::string_view sep) {
  if (list.empty()) return {};
  std::string out(sep);
  for (const auto& item : list) {
    out += item;
    out += sep;
  }
  return out;
}

}  // namespace quorv::discovery::prometheus::sd
