/*
 * Tests label names byte by byte against the classic character set and label values for valid
 * UTF-8, reporting a failure with the offending text quoted.
 */
#include "discovery/prometheus/label_names.h"

#include "base/strconv/quote.h"
#include "core/instrument/prom/desc.h"

namespace quorv::discovery::prometheus {

bool IsLegacyLabelName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // A digit passes only after the first byte: "a1" is accepted, "1a" is not.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

Result<void> CheckLabelName(std::string_view name) {
  if (!IsLegacyLabelName(name)) return Fail(errors::Errorf("{} is not a valid label name", strconv::Quote(name)));
  return {};
}

Result<void> CheckLabelValue(std::string_view value) {
  if (!instrument::prom::IsValidUTF8(value)) {
    return Fail(errors::Errorf("{} is not a valid label value", strconv::Quote(value)));
  }
  return {};
}

}  // namespace quorv::discovery::prometheus
