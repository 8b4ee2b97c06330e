/*
 * Holds the settings of the `spans` section and the keys they are stored under. Each record is a
 * plain struct with a Describe template beside it, which hands every member to a visitor together
 * with its key; SpansConfiguration nests the others, so a visitor descends from it through their
 * own Describe overloads. Empty addresses and an empty compression format mean "use the default",
 * and the OrDefault accessors resolve that at the time of use. Loading accepts any compression
 * word, so validity is a separate question, asked through Valid.
 */
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

namespace quorv::config {

// The gzip variants of span batches, in this order.
inline constexpr std::array<std::string_view, 3> SpansSupportedCompressionAlgorithms = {"gzip", "gzip_best_compression",
                                                                                        "gzip_best_speed"};

// A span compression format word. Any word loads; Valid tells whether the trace pipeline can use it.
class SpansCompressionFormat {
 public:
  static constexpr std::string_view kDefault = "gzip_best_speed";

  SpansCompressionFormat() = default;
  explicit SpansCompressionFormat(std::string word) : word_(std::move(word)) {}

  // Never fails: an unknown word such as "zstd" is kept as written, and Valid then returns false
  // for it.
  static Result<SpansCompressionFormat> Parse(std::string_view word) {
    return SpansCompressionFormat(std::string(word));
  }
  // A view into this object's own text, so it must not be kept after the object is changed or
  // destroyed.
  std::string_view String() const { return word_; }
  // Empty, or one of the supported words.
  bool Valid() const;
  bool empty() const { return word_.empty(); }
  bool operator==(const SpansCompressionFormat&) const = default;

 private:
  std::string word_;
};

struct SpansCompressionConfiguration {
  bool enabled = false;
  SpansCompressionFormat format;

  // The enabled switch is not consulted: a misspelt format makes the record invalid even while
  // compression is off.
  bool Valid() const { return format.Valid(); }
  // The format, "gzip_best_speed" when empty.
  std::string GetOrDefaultFormat() const;
};

// The strings are the keys in the file, and the order of the calls is the order the writer prints
// them in. Members are passed by non-const reference so that one function serves both reading and
// writing; a new member without a line here is neither read nor written.
template <class V>
void Describe(V& v, SpansCompressionConfiguration& c) {
  v("enabled", c.enabled);
  v("format", c.format);
}

// Retired: read by nothing.
struct SpanTagRuleConfiguration {
  std::string source_attribute_name;
  std::string dest_attribute_name;
  std::string value_type;
};

template <class V>
void Describe(V& v, SpanTagRuleConfiguration& c) {
  v("sourceAttributeName", c.source_attribute_name);
  v("destAttributeName", c.dest_attribute_name);
  v("valueType", c.value_type);
}

struct JaegerReceiverConfiguration {
  static constexpr std::string_view kDefaultListenAddress = "0.0.0.0:6831";

  bool enabled = false;
  std::string listen_address;
  int64_t queue_size = 0;  // 0: the receiver's own default
  int64_t workers = 0;     // 0: the receiver's own default

  // The enabled switch plays no part in the result; callers test it themselves.
  std::string ListenAddressOrDefault() const;
};

template <class V>
void Describe(V& v, JaegerReceiverConfiguration& c) {
  v("enabled", c.enabled);
  v("listenAddress", c.listen_address);
  v("queueSize", c.queue_size);
  v("workers", c.workers);
}

// Two endpoints in one record, each with its own switch and address. The defaults differ in port,
// 4317 and 4318, so both can listen at once without any address being set.
struct OTelReceiverConfiguration {
  static constexpr std::string_view kDefaultListenAddress = "0.0.0.0:4317";
  static constexpr std::string_view kDefaultHTTPListenAddress = "0.0.0.0:4318";

  bool enabled = false;  // the OTLP gRPC receiver
  std::string listen_address;
  uint32_t max_streams = 0;  // 0: the receiver's own default
  bool http_enabled = false;
  std::string http_listen_address;

  std::string ListenAddressOrDefault() const;
  std::string HTTPListenAddressOrDefault() const;
};

template <class V>
void Describe(V& v, OTelReceiverConfiguration& c) {
  v("enabled", c.enabled);
  v("listenAddress", c.listen_address);
  v("maxStreams", c.max_streams);
  v("httpEnabled", c.http_enabled);
  v("httpListenAddress", c.http_listen_address);
}

struct ZipkinReceiverConfiguration {
  static constexpr std::string_view kDefaultListenAddress = "0.0.0.0:9411";

  bool enabled = false;
  std::string listen_address;

  std::string ListenAddressOrDefault() const;
};

template <class V>
void Describe(V& v, ZipkinReceiverConfiguration& c) {
  v("enabled", c.enabled);
  v("listenAddress", c.listen_address);
}

// `spans`.
struct SpansConfiguration {
  bool enabled = false;
  std::vector<SpanTagRuleConfiguration> tag_rules;  // retired
  JaegerReceiverConfiguration jaeger;
  OTelReceiverConfiguration otel;
  ZipkinReceiverConfiguration zipkin;
  bool span_decorator_enabled = false;  // retired
  std::string test_span_handler_address;
  bool log_spans_only = false;
  SpansCompressionConfiguration compression;
};

// Nested records and the rule list are passed whole; the writer encodes them by calling the
// Describe of their own type. Retired members are still listed, which keeps their keys known.
template <class V>
void Describe(V& v, SpansConfiguration& c) {
  v("enabled", c.enabled);
  v("tagRules", c.tag_rules);
  v("jaeger", c.jaeger);
  v("otel", c.otel);
  v("zipkin", c.zipkin);
  v("spanDecoratorEnabled", c.span_decorator_enabled);
  v("testSpanHandlerAddress", c.test_span_handler_address);
  v("logSpansOnly", c.log_spans_only);
  v("compression", c.compression);
}

}  // namespace quorv::config
