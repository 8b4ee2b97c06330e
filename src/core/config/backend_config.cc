/*
 * Converts the words of the backend settings to typed values and back, checks numeric ranges and
 * works out the values in effect. Parsing and naming share one word table per enumeration, so a
 * word's position fixes its value. Zero or an empty word means "not set" and is replaced on
 * reading, while the stored setting stays as written. The batching and zstd accessors do no range
 * check of their own; that is left to Validate.
 */
#include "core/config/backend_config.h"

#include <cctype>

#include "core/config/enum_words.h"
#include "core/log/logger.h"

namespace quorv::config {
namespace {

// The order must match the enumerators: Parse casts the index found here to Value, and String uses
// the value as an index. "snappy" is at index 1, which is kSnappy.
constexpr std::array<std::string_view, 2> kCompressionWords = {"zstd", "snappy"};
constexpr std::array<CompressionFormat, 2> kCompressionFormats = {CompressionFormat{CompressionFormat::kZSTD},
                                                                  CompressionFormat{CompressionFormat::kSnappy}};
constexpr std::array<std::string_view, 2> kLoadBalancingWords = {"round_robin", "least_in_flight"};
// Encoder levels start at 1, so index and level differ by one in both directions: "better" is at
// index 2 and stands for level 3.
constexpr std::array<std::string_view, 4> kZSTDLevelWords = {"fastest", "default", "better", "best"};

}  // namespace

Result<CompressionFormat> CompressionFormat::Parse(std::string_view word) {
  if (word.empty()) return CompressionFormat{};
  int i = WordIndex(word, kCompressionWords);
  if (i < 0) {
    return Fail(
        errors::Errorf("invalid compression format: {}, must be one of: [{}]", word, Join(kCompressionWords, " ")));
  }
  return CompressionFormat{Value(i)};
}

std::string_view CompressionFormat::String() const { return WordAt(value, kCompressionWords); }

std::span<const CompressionFormat> MetricCompressionFormats() { return kCompressionFormats; }
std::span<const std::string_view> MetricCompressionFormatWords() { return kCompressionWords; }

Result<ConnectionPoolLoadBalancing> ConnectionPoolLoadBalancing::Parse(std::string_view word) {
  if (word.empty()) return ConnectionPoolLoadBalancing{};
  int i = WordIndex(word, kLoadBalancingWords);
  if (i < 0) {
    return Fail(errors::Errorf("invalid connection pool load balancing: {}, must be one of: [{}]", GoQuote(word),
                               Join(kLoadBalancingWords, " ")));
  }
  return ConnectionPoolLoadBalancing{Value(i)};
}

std::string_view ConnectionPoolLoadBalancing::String() const { return WordAt(value, kLoadBalancingWords); }

std::span<const std::string_view> ConnectionPoolLoadBalancingWords() { return kLoadBalancingWords; }

Result<void> MetricsClientBatchingConfig::Validate() const {
  if (disabled) return {};
  // Zero passes because it selects the 20 s default. Anything else under 15 s fails, negative
  // values included: 10 s is refused, 15 s is accepted.
  if (ingest_timeout.count() != 0 && ingest_timeout < kMinIngestTimeout) {
    return Fail(errors::Errorf("ingestTimeout cannot be lower than {}", "15s"));
  }
  if (batch_timeout.count() < 0) return Fail(errors::New("batchTimeout cannot be lower than 0"));
  if (max_buffer_size < 0) return Fail(errors::New("maxBufferSize cannot be lower than 0"));
  if (max_concurrent_requests < 0) return Fail(errors::New("maxConcurrentRequests cannot be lower than 0"));
  if (max_request_size < 0) return Fail(errors::New("maxRequestSize cannot be lower than 0"));
  return {};
}

// As in the accessors below, only an exact zero gives way to the default. A negative value comes
// back unchanged, and Validate rejects it only while batching is enabled.
int64_t MetricsClientBatchingConfig::MaxConcurrentRequestsOrDefault() const {
  return max_concurrent_requests != 0 ? max_concurrent_requests : kDefaultMaxConcurrentRequests;
}
int64_t MetricsClientBatchingConfig::MaxBufferSizeOrDefault() const {
  return max_buffer_size != 0 ? max_buffer_size : kDefaultMaxBufferSize;
}
Duration MetricsClientBatchingConfig::BatchTimeoutOrDefault() const {
  return batch_timeout.count() != 0 ? batch_timeout : kDefaultBatchTimeout;
}
Duration MetricsClientBatchingConfig::IngestTimeoutOrDefault() const {
  return ingest_timeout.count() != 0 ? ingest_timeout : kDefaultIngestTimeout;
}
int64_t MetricsClientBatchingConfig::MaxRequestSizeOrDefault() const {
  return max_request_size != 0 ? max_request_size : kDefaultMaxRequestSize;
}

std::optional<ZSTDEncoderLevel> ParseZSTDEncoderLevel(std::string_view word) {
  std::string lower(word);
  // The cast matters because std::tolower is undefined for negative arguments other than EOF,
  // which a plain char can hold for non-ASCII bytes.
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  int i = WordIndex(lower, kZSTDLevelWords);
  if (i < 0) return std::nullopt;
  return ZSTDEncoderLevel(i + 1);
}

std::string_view ZSTDEncoderLevelName(ZSTDEncoderLevel level) { return WordAt(int(level) - 1, kZSTDLevelWords); }

int ZSTDLibraryLevel(ZSTDEncoderLevel level) {
  switch (level) {
    case ZSTDEncoderLevel::kFastest: return 1;
    case ZSTDEncoderLevel::kDefault: return 3;
    case ZSTDEncoderLevel::kBetter: return 7;
    case ZSTDEncoderLevel::kBest: return 11;
  }
  // Reached only by a value outside the enumerators, such as a cast integer; it gets the same
  // library level as kDefault.
  return 3;
}

ZSTDEncoderLevel ZSTDConfig::EncoderLevel(const log::Logger& logger) const {
  if (level.empty()) return ZSTDEncoderLevel::kDefault;
  // An unknown word is not an error here: the caller still gets a usable level, and the log shows
  // the word as it was written.
  if (auto parsed = ParseZSTDEncoderLevel(level)) return *parsed;
  logger.Warn("invalid zstd level, using default", {log::String("level", level)});
  return ZSTDEncoderLevel::kDefault;
}

int64_t ZSTDConfig::EncoderConcurrency() const { return concurrency > 0 ? concurrency : kDefaultConcurrency; }

Result<void> ZSTDConfig::Validate() const {
  // Zero is accepted since EncoderConcurrency turns it into 2.
  if (concurrency < 0) return Fail(errors::New("zstd concurrency must be positive"));
  return {};
}

Result<int64_t> ConnectionPoolingConfiguration::PoolSize() const {
  int64_t size = 1;
  // With pooling off the configured size is ignored, even one out of range: 20 gives 1 when
  // disabled but fails when enabled. A negative size with pooling on also reaches the range check
  // and fails.
  if (EnabledOrDefault() && pool_size != 0) size = pool_size;
  if (size < kMinPoolSize || size > kMaxPoolSize) {
    return Fail(errors::Errorf("invalid pool size {}, must be between {} and {}", size, kMinPoolSize, kMaxPoolSize));
  }
  return size;
}

}  // namespace quorv::config
