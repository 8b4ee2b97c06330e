#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/config/configuration.h"

// The two configuration pages: the parsed configuration as JSON and the file as read, neither with a secret the
// collector knows in the clear.
namespace quorv::endpoints::debug {

// The configuration in its JSON form (YAML keys where the model has them, field names elsewhere, durations in
// nanoseconds). Secrets show as "<secret>" when set and "" when not: the model's own, those of the Prometheus
// scrape configurations (shown in their display form), passwords inside URLs and the values of remote-write
// headers that carry credentials.
nlohmann::ordered_json ConfigDumpJSON(const config::Configuration& cfg);

// The file as read, byte for byte, but for every secret of the configuration written literally in it, which reads
// "<secret>" instead: the values the model holds as secrets, those of the Prometheus scrape configurations,
// credential headers and passwords inside URLs. Environment references stay unexpanded.
std::string MaskedRawConfig(std::string_view raw, const config::Configuration& cfg);

// True for a header name that carries credentials: Authorization, Proxy-Authorization, Cookie, or one naming a
// token, key, secret, password, credential or auth, in any case.
bool IsCredentialHeader(std::string_view name);

}  // namespace quorv::endpoints::debug
