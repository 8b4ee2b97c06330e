/*
 * Holds three tables of codec expectations as plain data: exact encodings, unusual input that must
 * decode, and input that must be refused. A row names its message type through the generated
 * default instance and gives bytes as hex and messages as protobuf text, so one test loop can
 * handle every type through the Message interface. Each function builds and returns a new vector,
 * so callers share no state apart from the default instances.
 */
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <vector>

#include "gatewaypb/gateway.pb.h"
#include "legacyprompb/remote.pb.h"
#include "legacyprompb/types.pb.h"
#include "metricsingesterpb/metrics_ingester.pb.h"
#include "onpremgatewaypb/onpremgateway.pb.h"
#include "prompb/quorv.pb.h"
#include "prompb/remote.pb.h"
#include "prompb/types.pb.h"

// Cases that every codec of a message must pass: the generic codec for all messages, the hand-written ones for
// the messages they cover.
namespace quorv::wire::testing {

// A message in text format and its exact encoding; the encoding also decodes back to the message.
struct Golden {
  // A prototype that the generated code owns: never delete or modify it. Calling New() on it gives
  // an empty, mutable message of the same type to parse into.
  const google::protobuf::Message* type;
  // Protobuf text format, so fields may stand in any order here; the bytes in hex fix the order on
  // the wire.
  std::string text;
  std::string hex;
};

// Input that no encoder writes but that decodes, by the codec's rules, to the message in text format.
struct Decoded {
  // In these rows the hex comes before the text, the reverse of Golden. Both are strings, so the
  // compiler accepts a swapped pair.
  const google::protobuf::Message* type;
  std::string hex;
  // The expected result after decoding. Encoding it again generally gives other bytes than hex, so
  // a round trip cannot be demanded of these rows.
  std::string text;
};

// Input that fails to decode, with the error text.
struct Failing {
  // Selects the decoder, and with it the message and field names that appear in the error.
  const google::protobuf::Message* type;
  std::string hex;
  // The complete text, including the "proto: " prefix where there is one; short input is reported
  // without it.
  std::string error;
};

// Fields are written in ascending number, whatever their order in the text. The row with staleness
// markers, source and unit shows it: unit is field 1002 (key D2 3E), source 1005 (E8 3E) and the
// markers 1006 (F0 3E), and they come out in that order. Sub-messages that are present but empty
// still cost a key and a zero length, as in 0A 00 for an empty series. The count members of
// Histogram are written even when zero, hence 08 00 for count_int: 0.
inline std::vector<Golden> GoldenCases() {
  // Negative numbers take two forms. Plain integers and enumerations are sign-extended, so a
  // source of -1 needs ten bytes; zig-zag fields stay short, so a schema of -1 is 01 and 8 is 10
  // (16). Repeated numbers are packed: deltas 1 and -1 become 4A 02 02 01, a length of two and
  // then the zig-zag values 2 and 1. Keep common_labels to one entry per row, since protobuf
  // leaves the order of map entries unspecified. An entry writes its value even when the text
  // leaves it out, as the trailing 12 00 shows.
  return {
      {&quorvprometheus::WriteRequest::default_instance(), "", ""},
      {&quorvprometheus::WriteRequest::default_instance(), "timeseries {}", "0A 00"},
      {&quorvprometheus::WriteRequest::default_instance(), "metadata { type: COUNTER metric_family_name: 'up' }",
       "1A 06 08 01 12 02 75 70"},
      {&quorvprometheus::Exemplar::default_instance(), "value: 1.5 timestamp: 1000",
       "11 00 00 00 00 00 00 F8 3F 18 E8 07"},
      {&quorvprometheus::Exemplar::default_instance(), "timestamp: -1", "18 FF FF FF FF FF FF FF FF FF 01"},
      {&quorvprometheus::ReadRequest::default_instance(), "queries {} accepted_response_types: STREAMED_XOR_CHUNKS",
       "0A 00 12 01 01"},
      {&quorvprometheus::ReadRequest::default_instance(), "accepted_response_types: -1",
       "12 0A FF FF FF FF FF FF FF FF FF 01"},
      {&quorvprometheus::Query::default_instance(), "hints {}", "22 00"},
      {&quorvprometheus::Query::default_instance(), "hints { grouping: '' grouping: 'job' by: true }",
       "22 09 2A 00 2A 03 6A 6F 62 30 01"},
      {&quorvprometheus::LabelMatcher::default_instance(), "type: RE name: 'job' value: 'up'",
       "08 02 12 03 6A 6F 62 1A 02 75 70"},
      {&quorvprometheus::Chunk::default_instance(), "min_time_ms: 1000 max_time_ms: 2000 type: XOR data: '\\x01\\x02'",
       "08 E8 07 10 D0 0F 18 01 22 02 01 02"},
      {&quorvprometheus::ChunkedReadResponse::default_instance(), "chunked_series {} query_index: 3", "0A 00 10 03"},
      {&quorvprometheus::TimeSeries::default_instance(), "labels { name: 'a' value: 'b' }", "0A 06 0A 01 61 12 01 62"},
      {&quorvprometheus::TimeSeries::default_instance(), "samples {}", "12 00"},
      {&quorvprometheus::TimeSeries::default_instance(), "staleness_markers_enabled: true source: QUORV_GCP unit: 's'",
       "D2 3E 01 73 E8 3E 08 F0 3E 01"},
      {&quorvprometheus::TimeSeries::default_instance(), "scrape_interval {}", "8A 3F 00"},
      {&quorvprometheus::TimeSeries::default_instance(), "source: -1", "E8 3E FF FF FF FF FF FF FF FF FF 01"},
      {&quorvprometheus::TimeSeries::default_instance(), "samples { value: 1 timestamp: -1 }",
       "12 14 09 00 00 00 00 00 00 F0 3F 10 FF FF FF FF FF FF FF FF FF 01"},
      {&quorvprometheus::Histogram::default_instance(), "schema: 8", "20 10"},
      {&quorvprometheus::Histogram::default_instance(), "count_int: 0", "08 00"},
      {&quorvprometheus::Histogram::default_instance(), "count_float: 1.5", "11 00 00 00 00 00 00 F8 3F"},
      {&quorvprometheus::Histogram::default_instance(), "schema: -1", "20 01"},
      {&quorvprometheus::Histogram::default_instance(), "negative_deltas: [1, -1]", "4A 02 02 01"},
      {&quorvprometheus::Histogram::default_instance(), "negative_counts: 1", "52 08 00 00 00 00 00 00 F0 3F"},
      {&quorvprometheus::Histogram::default_instance(), "custom_values: 1", "82 01 08 00 00 00 00 00 00 F0 3F"},
      {&quorvprometheus::Histogram::default_instance(), "reset_hint: GAUGE", "70 03"},
      {&quorvprometheus::BucketSpan::default_instance(), "offset: -2 length: 3", "08 03 10 03"},
      {&quorvprometheus::TDigest::default_instance(), "centroids { mean: 1 weight: 2 } timestamp: 5",
       "0A 12 09 00 00 00 00 00 00 F0 3F 11 00 00 00 00 00 00 00 40 10 05"},
      {&quorvprometheus::TDigest::default_instance(), "centroids {}", "0A 00"},
      {&metricsingester::MetricsPayload::default_instance(),
       "encoding: PROMETHEUS_WRITE_REQUEST_PROTO_ZSTD_METRICS_ENCODING data: '\\xAB\\xCD\\xEF'",
       "10 0D 1A 03 AB CD EF"},
      {&metricsingester::IngestRequest::default_instance(),
       "metrics_payload { encoding: PROMETHEUS_WRITE_REQUEST_PROTO_ZSTD_METRICS_ENCODING data: '\\xAB\\xCD\\xEF' }",
       "52 07 10 0D 1A 03 AB CD EF"},
      {&metricsingester::IngestRequest::default_instance(), "metrics_payload {}", "52 00"},
      {&metricsingester::MetricsPayload::default_instance(), "metadata {}", "0A 00"},
      {&metricsingester::MetricsPayload::Metadata::default_instance(), "common_labels { key: 'job' value: 'x' }",
       "0A 08 0A 03 6A 6F 62 12 01 78"},
      {&metricsingester::MetricsPayload::Metadata::default_instance(), "common_labels { key: 'job' }",
       "0A 07 0A 03 6A 6F 62 12 00"},
      {&metricsingester::MetricsPayload::Metadata::default_instance(), "default_unix_timestamp_millis: 1",
       "19 01 00 00 00 00 00 00 00"},
      {&gateway::GetConfigurationResponse::default_instance(), "metric_push_timeout {}", "2A 00"},
      {&gateway::GetConfigurationResponse::default_instance(),
       "legacy_metric_push_timeout: 20 disable_span_collection: true datadog_forwarder_metric_name_include_list: 'a' "
       "datadog_forwarder_metric_name_include_list: '' datadog_forwarder_metric_name_exclude_list: 'b'",
       "08 14 68 01 D2 01 01 61 D2 01 00 DA 01 01 62"},
      {&gateway::GetConfigurationResponse::default_instance(), "scrape_readahead_num_buffers: -1",
       "98 01 FF FF FF FF FF FF FF FF FF 01"},
      {&mxprometheus::TimeSeries::default_instance(),
       "labels { name: 'a' value: 'b' } samples { value: 1 } staleness_markers_enabled: true",
       "0A 06 0A 01 61 12 01 62 12 09 09 00 00 00 00 00 00 F0 3F B8 06 01"},
      {&mxprometheus::TimeSeries::default_instance(), "source: OPEN_METRICS", "B0 06 02"},
      {&mxprometheus::LabelMatcher::default_instance(), "type: RE name: 'a'", "08 02 12 01 61"},
      {&onpremgateway::ScrapeTarget::default_instance(), "scrape_job_name: 'a' target_labels { key: 'k' value: 'v' }",
       "0A 01 61 12 06 0A 01 6B 12 01 76"},
      {&onpremgateway::HTTPClientConfig::default_instance(),
       "auth_mode: BEARER_TOKEN enable_http2: true tls_config { insecure_skip_verify: true }",
       "08 03 18 01 22 02 28 01"},
      {&onpremgateway::ScrapeConfiguration::default_instance(), "scrape_interval {}", "2A 00"},
      {&onpremgateway::RelabelConfig::default_instance(), "action: 12", "38 0C"},
      {&onpremgateway::RelabelConfig::default_instance(), "action: -1", "38 FF FF FF FF FF FF FF FF FF 01"},
  };
}

// Input here is valid but not what the encoder would produce: unpacked lists, split messages,
// unknown fields and odd orders. In 48 02 48 01 each delta has its own key, and undoing the
// zig-zag turns 2 and 1 into 1 and -1, the same list as the packed form. The Query row sends hints
// three times: step 1, grouping 'ab', then step 2. Merging keeps the grouping while the later step
// replaces the earlier one.
inline std::vector<Decoded> DecodedCases() {
  // Rows that test skipping end with a known field, so a skip that stops a byte early or late
  // shows as a wrong or missing value. In the long row, 2B opens group 5, 33 and 34 enclose group
  // 6 inside it, 2C closes it, and unit 's' must still be found. In the odd map entry, 18 05 is
  // skipped; then 08 carries wire type 0, yet the 01 6B after it is read as a length of one and
  // the text 'k'. An entry without a value still adds its key.
  return {
      // Packed fields accept single values; the last occurrence of a scalar wins; messages merge.
      {&quorvprometheus::ReadRequest::default_instance(), "10 01 10 00",
       "accepted_response_types: STREAMED_XOR_CHUNKS accepted_response_types: SAMPLES"},
      {&quorvprometheus::Histogram::default_instance(), "48 02 48 01", "negative_deltas: [1, -1]"},
      {&quorvprometheus::Histogram::default_instance(), "08 05 11 00 00 00 00 00 00 00 40", "count_float: 2"},
      {&quorvprometheus::Histogram::default_instance(), "08 05 08 07", "count_int: 7"},
      {&quorvprometheus::Histogram::default_instance(), "52 00", ""},
      {&quorvprometheus::TimeSeries::default_instance(), "D2 3E 01 61 D2 3E 01 62", "unit: 'b'"},
      {&quorvprometheus::TimeSeries::default_instance(), "8A 3F 02 08 05 8A 3F 02 10 07",
       "scrape_interval { seconds: 5 nanos: 7 }"},
      {&quorvprometheus::Query::default_instance(), "22 02 08 01 22 04 2A 02 61 62 22 02 08 02",
       "hints { step_ms: 2 grouping: 'ab' }"},
      {&onpremgateway::ScrapeConfiguration::default_instance(), "62 02 10 01 62 02 18 01",
       "http_config { follow_redirects: true enable_http2: true }"},
      // Reserved and unknown numbers of every wire type are skipped, groups with whatever nests inside them.
      {&quorvprometheus::WriteRequest::default_instance(), "12 00", ""},
      {&quorvprometheus::MetricMetadata::default_instance(), "1A 00", ""},
      {&quorvprometheus::TimeSeries::default_instance(),
       "28 01 29 01 02 03 04 05 06 07 08 2A 01 00 2D 01 02 03 04 2B 08 01 33 10 02 34 2C BA 3F 00 D2 3E 01 73",
       "unit: 's'"},
      // Fields in any order: extension fields first, labels and samples interleaved.
      {&quorvprometheus::TimeSeries::default_instance(), "F0 3E 01 0A 06 0A 01 61 12 01 62 12 00 0A 00",
       "labels { name: 'a' value: 'b' } labels {} samples {} staleness_markers_enabled: true"},
      // A group's end key need not repeat the group's number.
      {&quorvprometheus::TimeSeries::default_instance(), "2B 3C D2 3E 01 73", "unit: 's'"},
      {&gateway::GetConfigurationResponse::default_instance(), "18 01 22 00 30 05 38 01 C2 01 00 68 01",
       "disable_span_collection: true"},
      {&mxprometheus::TimeSeries::default_instance(), "C8 3E 02", ""},
      // Enumerations are open; a map key that repeats replaces the value.
      {&quorvprometheus::Chunk::default_instance(), "18 02", "type: 2"},
      {&gateway::GetConfigurationResponse::default_instance(), "58 03", "compression_format: 3"},
      {&metricsingester::MetricsPayload::default_instance(), "10 07", "encoding: 7"},
      {&metricsingester::MetricsPayload::Metadata::default_instance(),
       "0A 06 0A 01 6B 12 01 61 0A 06 0A 01 6B 12 01 62 0A 03 0A 01 6A",
       "common_labels { key: 'k' value: 'b' } common_labels { key: 'j' value: '' }"},
      // A map entry reads its key and value as texts whatever their wire type, and skips other fields.
      {&metricsingester::MetricsPayload::Metadata::default_instance(), "0A 07 18 05 08 01 6B 10 00",
       "common_labels { key: 'k' value: '' }"},
      // The concatenation of two requests is one request with both series.
      {&quorvprometheus::WriteRequest::default_instance(), "0A 00 0A 04 0A 02 0A 00",
       "timeseries {} timeseries { labels { name: '' } }"},
      // Bits above 32 of an enumeration number are dropped.
      {&quorvprometheus::TimeSeries::default_instance(), "E8 3E 81 80 80 80 10", "source: STATSD"},
  };
}

// Which text applies depends on how far decoding gets. Wire type 6 on known field 1 (0E) names the
// field, but on field 2 (16), which WriteRequest skips, it is an illegal wire type. An error
// inside a nested message comes back unchanged: a bad label name within a series within a request
// reports just Name. The key 80 80 80 80 40 is 2^34, and shifting out the wire type leaves 2^31,
// which becomes -2147483648 as a signed 32-bit number.
inline std::vector<Failing> FailingCases() {
  // Nested lengths bound what may be read, even if the input goes on. The packed run 52 04
  // declares four bytes while a double needs eight, so it fails although eight bytes follow; 4A 01
  // 80 01 likewise ends its run in the middle of a varint. Nine continuation bytes at the end of
  // input are a plain EOF, but a tenth already makes an overflow. The length FE FF ... 7F is 2^63
  // - 2: positive by itself, but adding the current position passes the signed 64-bit limit, so it
  // is reported as negative.
  return {
      {&quorvprometheus::WriteRequest::default_instance(), "00", "proto: WriteRequest: illegal tag 0 (wire type 0)"},
      {&quorvprometheus::WriteRequest::default_instance(), "02", "proto: WriteRequest: illegal tag 0 (wire type 2)"},
      {&quorvprometheus::WriteRequest::default_instance(), "0C",
       "proto: WriteRequest: wiretype end group for non-group"},
      {&metricsingester::MetricsPayload::default_instance(), "04",
       "proto: MetricsPayload: wiretype end group for non-group"},
      // Field numbers from 2^31 on read as negative.
      {&quorvprometheus::WriteRequest::default_instance(), "80 80 80 80 40",
       "proto: WriteRequest: illegal tag -2147483648 (wire type 0)"},
      {&quorvprometheus::WriteRequest::default_instance(), "0E", "proto: wrong wireType = 6 for field Timeseries"},
      {&quorvprometheus::WriteRequest::default_instance(), "16", "proto: illegal wireType 6"},
      {&quorvprometheus::TimeSeries::default_instance(), "08 00", "proto: wrong wireType = 0 for field Labels"},
      {&quorvprometheus::TimeSeries::default_instance(), "8B 3F", "proto: wrong wireType = 3 for field ScrapeInterval"},
      {&quorvprometheus::TimeSeries::default_instance(), "E2 3E 00", "proto: wrong wireType = 2 for field MXType"},
      {&quorvprometheus::WriteRequest::default_instance(), "0A 04 0A 02 08 00",
       "proto: wrong wireType = 0 for field Name"},
      {&quorvprometheus::Histogram::default_instance(), "1A 00", "proto: wrong wireType = 2 for field Sum"},
      {&quorvprometheus::TDigest::default_instance(), "0A 01 0C", "proto: Centroid: wiretype end group for non-group"},
      {&quorvprometheus::ReadRequest::default_instance(), "11",
       "proto: wrong wireType = 1 for field AcceptedResponseTypes"},
      {&onpremgateway::ScrapeConfiguration::default_instance(), "08 01", "proto: wrong wireType = 0 for field JobName"},
      {&onpremgateway::HTTPClientConfig::default_instance(), "20 00", "proto: wrong wireType = 0 for field TlsConfig"},
      {&gateway::GetConfigurationResponse::default_instance(), "10 01 12",
       "proto: wrong wireType = 2 for field SendMetricsType"},
      {&mxprometheus::TimeSeries::default_instance(), "AA 06 00", "proto: wrong wireType = 2 for field MXType"},
      {&metricsingester::MetricsPayload::Metadata::default_instance(), "0B",
       "proto: wrong wireType = 3 for field CommonLabels"},
      // Short input.
      {&quorvprometheus::TimeSeries::default_instance(), "0A 05 0A 01", "unexpected EOF"},
      {&quorvprometheus::Sample::default_instance(), "09 00 00 00 00 00 00 00", "unexpected EOF"},
      {&quorvprometheus::TimeSeries::default_instance(), "A8 06 80", "unexpected EOF"},
      {&quorvprometheus::TimeSeries::default_instance(), "29 01 02", "unexpected EOF"},
      {&quorvprometheus::TimeSeries::default_instance(), "2A 05 00", "unexpected EOF"},
      {&quorvprometheus::TimeSeries::default_instance(), "2B 08 01", "unexpected EOF"},
      {&metricsingester::MetricsPayload::Metadata::default_instance(), "19 01 02", "unexpected EOF"},
      // A map entry's members end inside the entry.
      {&metricsingester::MetricsPayload::Metadata::default_instance(), "0A 02 0A 05 6B 6B 6B 6B 6B", "unexpected EOF"},
      // A packed run whose last value crosses the run's end is refused, not read into what follows.
      {&quorvprometheus::Histogram::default_instance(), "52 04 00 00 00 00 00 00 F0 3F", "unexpected EOF"},
      {&quorvprometheus::Histogram::default_instance(), "4A 01 80 01", "unexpected EOF"},
      // Varints of more than ten bytes; a ten-byte run of continuation bits fails even at the end of the input.
      {&quorvprometheus::TimeSeries::default_instance(), "FF FF FF FF FF FF FF FF FF FF 01", "proto: integer overflow"},
      {&quorvprometheus::TimeSeries::default_instance(), "FF FF FF FF FF FF FF FF FF FF", "proto: integer overflow"},
      {&quorvprometheus::TimeSeries::default_instance(), "FF FF FF FF FF FF FF FF FF", "unexpected EOF"},
      // Negative lengths, and lengths whose end overflows.
      {&quorvprometheus::TimeSeries::default_instance(), "0A FF FF FF FF FF FF FF FF FF 01",
       "proto: negative length found during unmarshaling"},
      {&quorvprometheus::TimeSeries::default_instance(), "0A FE FF FF FF FF FF FF FF 7F",
       "proto: negative length found during unmarshaling"},
      {&quorvprometheus::TimeSeries::default_instance(), "2A FF FF FF FF FF FF FF FF FF 01",
       "proto: negative length found during unmarshaling"},
  };
}

}  // namespace quorv::wire::testing
