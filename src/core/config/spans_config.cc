/*
 * Fills in defaults and checks words for the span settings. Nothing is stored back: each accessor
 * works out its answer from the member on every call, so an unset member stays empty in the record
 * and in anything written from it.
 */
#include "core/config/spans_config.h"

#include <algorithm>

namespace quorv::config {
namespace {

// Only the empty string counts as unset; text that is merely blank or malformed is returned as it
// stands.
std::string OrDefault(const std::string& value, std::string_view def) {
  return value.empty() ? std::string(def) : value;
}

}  // namespace

bool SpansCompressionFormat::Valid() const {
  return word_.empty() ||
         std::find(SpansSupportedCompressionAlgorithms.begin(), SpansSupportedCompressionAlgorithms.end(), word_) !=
             SpansSupportedCompressionAlgorithms.end();
}

// An unknown word is returned unchanged, since only emptiness is tested; Valid has to be asked
// separately.
std::string SpansCompressionConfiguration::GetOrDefaultFormat() const {
  return format.empty() ? std::string(SpansCompressionFormat::kDefault) : std::string(format.String());
}

std::string JaegerReceiverConfiguration::ListenAddressOrDefault() const {
  return OrDefault(listen_address, kDefaultListenAddress);
}
std::string OTelReceiverConfiguration::ListenAddressOrDefault() const {
  return OrDefault(listen_address, kDefaultListenAddress);
}
std::string OTelReceiverConfiguration::HTTPListenAddressOrDefault() const {
  return OrDefault(http_listen_address, kDefaultHTTPListenAddress);
}
std::string ZipkinReceiverConfiguration::ListenAddressOrDefault() const {
  return OrDefault(listen_address, kDefaultListenAddress);
}

}  // namespace quorv::config
