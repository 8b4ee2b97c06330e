#include "discovery/prometheus/sd/values.h"

#include "base/labels/sanitize.h"

namespace quorv::discovery::prometheus::sd {

std::string SanitizeLabelName(std::string_view name) { return labels::SanitizeLabelName(name); }

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

std::string JoinTags(const std::vector<std::string>& list, std::string_view sep) {
  std::string out(sep);
  for (const auto& t : list) out.append(t).append(sep);
  if (list.empty()) out.append(sep);
  return out;
}

}  // namespace quorv::discovery::prometheus::sd
