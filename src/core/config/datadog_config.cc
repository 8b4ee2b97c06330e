#include "core/config/datadog_config.h"

namespace quorv::config {

Result<void> DatadogForwardingConfiguration::Validate() const {
  if (!enabled) return {};
  if (endpoint.empty()) return Fail(errors::New("datadog forwarding enabled, but destination endpoint not set"));
  if (listen_address.empty()) {
    return Fail(errors::New("datadog forwarding enabled, but http server listen address not set"));
  }
  return {};
}

Result<ZSTDEncoderLevel> DatadogForwardingConfiguration::ZstdCompressionLevelOrDefault() const {
  std::string_view word = zstd_compression_level.empty() ? kDefaultZstdCompressionLevel : zstd_compression_level;
  if (auto level = ParseZSTDEncoderLevel(word)) return *level;
  return Fail(errors::Errorf("invalid zstd compression level: {}", word));
}

}  // namespace quorv::config
