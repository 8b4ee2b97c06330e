/*
 * Builds the collector's user agent, replacing an empty version or revision independently: "" and
 * "abc123" give "quorvcollector/UnknownVersion-abc123".
 */
#include "core/env/user_agent.h"

#include <fmt/format.h>

#include "core/instrument/build_vars.h"

namespace quorv::env {

std::string UserAgent(std::string_view version, std::string_view revision) {
  return fmt::format("quorvcollector/{}-{}", version.empty() ? "UnknownVersion" : version,
                     revision.empty() ? "UnknownRevision" : revision);
}

std::string UserAgent() { return UserAgent(instrument::Version, instrument::Revision); }

}  // namespace quorv::env
