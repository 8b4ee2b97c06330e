/*
 * Turns the words and optional numbers of the line-protocol listener sections into checked values.
 * The enumerations are tied to word tables by position: Parse casts a found index to the enum
 * value, and String looks the stored value up in the same table. The other methods work out the
 * effective setting from fields that may be unset and leave those fields as they are, so they can
 * be called repeatedly and in any order. Failures go back to the caller as Result values.
 */
#include "core/config/graphite_config.h"

#include <arpa/inet.h>

#include <array>

#include "core/config/enum_words.h"
#include "core/config/scrape_config.h"

namespace quorv::config {
namespace {

// Positions equal the enum values, because Parse casts an index to Value; reordering the words
// without the enum would swap the protocols.
constexpr std::array<std::string_view, 3> kListenProtocolWords = {"udp", "tcp", "tcp/udp"};
// Index 0 is "not set": it is read from the empty text only.
constexpr std::array<std::string_view, 4> kTimerAggWords = {"", "histogram", "tdigest", "none"};
constexpr std::array<std::string_view, 3> kSanitizeModeWords = {"dogstatsd-prom", "dogstatsd-legacy", "dogstatsd"};
// Used for the error text alone. It includes the two aliases, so its positions do not match the
// enum.
constexpr std::array<std::string_view, 5> kSanitizeModeAllWords = {"datadog", "disabled", "dogstatsd-prom",
                                                                   "dogstatsd-legacy", "dogstatsd"};

// The 16 bytes hold the larger binary form, IPv6; only the return code 1 matters, and the bytes
// are dropped.
bool IsIP(const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

Result<ListenProtocol> ListenProtocol::Parse(std::string_view word) {
  auto i = ParseWord("ListenProtocol", word, kListenProtocolWords);
  if (!i) return Fail(i.error());
  return ListenProtocol{Value(*i)};
}

std::string_view ListenProtocol::String() const { return WordAt(value, kListenProtocolWords); }

Result<void> ListenProtocol::Validate() const {
  return CheckWordIndex("ListenProtocol", value, kListenProtocolWords.size());
}

Result<GraphiteTimerAggType> GraphiteTimerAggType::Parse(std::string_view word) {
  // The index is cast unchanged, so it must count from the empty word: "histogram" has to come
  // back as 1.
  auto i = ParseWord("GraphiteTimerAggType", word, kTimerAggWords, std::span(kTimerAggWords).subspan(1));
  if (!i) return Fail(i.error());
  return GraphiteTimerAggType{Value(*i)};
}

std::string_view GraphiteTimerAggType::String() const { return WordAt(value, kTimerAggWords); }

Result<DogStatsDSanitizeMode> DogStatsDSanitizeMode::Parse(std::string_view word) {
  // The aliases are not in the three-word table, so they are resolved first. They are not
  // remembered: "disabled" becomes 1, which String gives back as "dogstatsd-legacy".
  if (word.empty() || word == "datadog") return DogStatsDSanitizeMode{kPrometheus};
  if (word == "disabled") return DogStatsDSanitizeMode{kLegacy};
  int i = WordIndex(word, kSanitizeModeWords);
  if (i < 0) {
    return Fail(errors::Errorf("invalid DogStatsDSanitizeMode '{}' valid types are: {}", word,
                               Join(kSanitizeModeAllWords, ", ")));
  }
  return DogStatsDSanitizeMode{Value(i)};
}

std::string_view DogStatsDSanitizeMode::String() const { return WordAt(value, kSanitizeModeWords); }

Result<void> DogStatsDSanitizeMode::Validate() const {
  return CheckWordIndex("DogStatsDSanitizeMode", value, kSanitizeModeWords.size());
}

// Defaults fill absent fields only: an explicit precision of 0 is kept and passes, while an
// explicit compression of 0 fails.
Result<TDigestParameters> GraphiteTimersAggregationConfiguration::TDigestOptions() const {
  TDigestParameters p{sketch_precision.value_or(kDefaultSketchPrecision),
                      sketch_compression.value_or(kDefaultSketchCompression)};
  // Written so that NaN fails too.
  if (!(p.compression >= kMinSketchCompression && p.compression <= kMaxSketchCompression)) {
    return Fail(
        errors::Errorf("compression must be between {:f} and {:f}", kMinSketchCompression, kMaxSketchCompression));
  }
  if (p.precision < kMinSketchPrecision || p.precision > kMaxSketchPrecision) {
    return Fail(errors::Errorf("precision must be between {} and {}", kMinSketchPrecision, kMaxSketchPrecision));
  }
  return p;
}

Duration GraphiteAggregationConfiguration::IntervalOrDefault(Duration own) const {
  // A shared 30 s beats a kind's own 10 s; with the shared one at 0 the 10 s counts.
  if (interval.count() != 0) return interval;
  if (own.count() != 0) return own;
  return kDefaultInterval;
}

Duration GraphiteAggregationConfiguration::InactiveExpireAfterOrDefault() const {
  // Here a negative duration counts as unset too, unlike in IntervalOrDefault.
  return inactive_expire_after.count() > 0 ? inactive_expire_after : kDefaultInactiveExpireAfter;
}

std::string GraphiteKubernetesPodMetaAttributesConfiguration::BearerTokenFileOrDefault() const {
  // Only an absent value takes the default; a present but empty one is returned empty.
  return kubelet_node_bearer_token_file ? *kubelet_node_bearer_token_file : std::string(kServiceAccountTokenFile);
}

Result<std::string> GraphiteKubernetesPodMetaAttributesConfiguration::PodsEndpoint(
    std::string_view kubernetes_node_ip) const {
  // A configured endpoint is returned as written, so it needs no node IP.
  if (!kubelet_node_pods_endpoint.empty()) return kubelet_node_pods_endpoint;
  std::string ip = !kubelet_node_ip.empty() ? kubelet_node_ip : std::string(kubernetes_node_ip);
  if (ip.empty()) return Fail(errors::Errorf("kubernetes node IP not set by env var {}", kNodeIPEnvVar));
  // Host names and bracketed addresses fail here, so a ":" below can only mean IPv6: "::1" becomes
  // "[::1]:10250" with the default port.
  if (!IsIP(ip)) return Fail(errors::Errorf("kubernetes node IP '{}' is not a valid IP", ip));
  const int64_t port = KubeletNodePortOrDefault();
  std::string host =
      ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
  return fmt::format("https://{}/pods", host);
}

Result<void> TaggedStatsDSanitization::Validate() const {
  for (const auto& [from, to] : metric_name) {
    // Sizes count bytes, so a non-ASCII UTF-8 character fails, and so does an empty replacement: a
    // byte can be swapped but not deleted.
    if (from.size() != 1 || to.size() != 1) {
      return Fail(errors::New("metric name sanitization must transform a single byte to a single byte"));
    }
  }
  for (const auto& [from, to] : label_value) {
    if (from.size() != 1 || to.size() != 1) {
      return Fail(errors::New("label value sanitization must transform a single byte to a single byte"));
    }
  }
  return {};
}

}  // namespace quorv::config
