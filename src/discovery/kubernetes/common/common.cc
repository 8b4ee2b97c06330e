/*
 * Helpers shared by Kubernetes discovery: a recognisable "no selector" error, service meta labels,
 * quoting for relabel rules and an allow-list of credential sources. LiteralRegex quotes text for
 * a rule's pattern and LiteralReplacement for its replacement; the two syntaxes differ, so they
 * are not interchangeable. The credential checks compare whole strings against the configured
 * lists.
 */
#include "discovery/kubernetes/common/common.h"

#include <algorithm>

#include "base/labels/sanitize.h"

namespace quorv::discovery::kubernetes::common {

namespace {
constexpr std::string_view kNoSelector = "no selector";
}

const Error& ErrNoSelectors() {
  static const Error err = errors::Plain(std::string(kNoSelector));
  return err;
}

bool IsNoSelectors(const Error& err) {
  if (!err) return false;
  if (errors::Is(err, ErrNoSelectors())) return true;
  // Falls back to the text of the root cause, so an error with the same message that is not the
  // shared instance also counts.
  return errors::RootCause(err).Message() == kNoSelector;
}

void AddServiceMetaLabels(const std::map<std::string, std::string>& labels, MetaLabelsBuilder& b) {
  for (const auto& [name, value] : labels) {
    const std::string s = labels::SanitizeLabelName(name);
    b.Set("__meta_kubernetes_service_label_" + s, value);
    // Lets a rule tell a label with an empty value from a label that is absent.
    b.Set("__meta_kubernetes_service_labelpresent_" + s, "true");
  }
}

std::string LiteralReplacement(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '$') out.push_back('$');
    out.push_back(c);
  }
  return out;
}

std::string LiteralRegex(std::string_view value) {
  // RE2's QuoteMeta, without the dependency in this header's users: every byte outside [A-Za-z0-9_] that has a
  // meaning in the syntax is escaped; bytes of multi-byte characters pass unchanged.
  std::string out;
  out.reserve(value.size() * 2);
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '_' || u >= 0x80) {
      out.push_back(c);
    } else if (c == '\0') {
      out += "\\x00";
    } else {
      // For example, "a.b-1" becomes "a\.b\-1".
      out.push_back('\\');
      out.push_back(c);
    }
  }
  return out;
}

bool CredentialSources::AllowsEnvVar(std::string_view name) const {
  // An empty name is refused even if the configured list holds an empty entry.
  return !name.empty() && std::find(env_vars_.begin(), env_vars_.end(), name) != env_vars_.end();
}

bool CredentialSources::AllowsFile(std::string_view path) const {
  // Paths are compared as text, without normalising: "/a/../b" does not match an entry "/b".
  return !path.empty() && std::find(files_.begin(), files_.end(), path) != files_.end();
}

}  // namespace quorv::discovery::kubernetes::common
