/*
 * Checks the text forms of the schema enumerations: number to name, name to number, and formatting
 * through fmt. The first test samples values from several schema files, the second walks one whole
 * table, and the last covers lookup by name and the formatter. Numbers without a name matter as
 * much as named ones, because a field may hold them and they must still print.
 */
#include "wire/enum_string.h"

#include <gtest/gtest.h>

#include "canonmetricpb/metric.pb.h"
#include "gatewaypb/gateway.pb.h"
#include "legacyprompb/types.pb.h"
#include "metricsingesterpb/metrics_ingester.pb.h"
#include "onpremgatewaypb/onpremgateway.pb.h"
#include "prompb/quorv.pb.h"
#include "prompb/remote.pb.h"
#include "prompb/types.pb.h"

namespace quorv::wire {
namespace {

// For nested enumerations the generated C++ constant has the message and enumeration names in
// front, but the descriptor stores the bare name, so Histogram_ResetHint_GAUGE prints as GAUGE.
// GAUGE_HISTOGRAM and GAUGEHISTOGRAM come from two different enumerations and must stay distinct.
// The casts make numbers that have no name, and the negative ones check that the sign is kept down
// to the smallest 32-bit value.
TEST(EnumStringTest, NamesAndNumbers) {
  const std::pair<std::string, std::string> cases[] = {
      {EnumString(canonmetric::INVALID), "INVALID"},
      {EnumString(canonmetric::DELTA_EXPONENTIAL_HISTOGRAM), "DELTA_EXPONENTIAL_HISTOGRAM"},
      {EnumString(static_cast<canonmetric::MetricType>(7)), "7"},
      {EnumString(quorvprometheus::GAUGE_HISTOGRAM), "GAUGE_HISTOGRAM"},
      {EnumString(quorvprometheus::MetricMetadata_MetricType_GAUGEHISTOGRAM), "GAUGEHISTOGRAM"},
      {EnumString(static_cast<quorvprometheus::MetricMetadata_MetricType>(9)), "9"},
      {EnumString(quorvprometheus::MX_TDIGEST), "MX_TDIGEST"},
      {EnumString(static_cast<quorvprometheus::MXType>(7)), "7"},
      {EnumString(quorvprometheus::PROMETHEUS), "PROMETHEUS"},
      {EnumString(quorvprometheus::QUORV_GCP), "QUORV_GCP"},
      {EnumString(static_cast<quorvprometheus::Source>(-1)), "-1"},
      {EnumString(quorvprometheus::OTEL_EXPONENTIAL_HISTOGRAM), "OTEL_EXPONENTIAL_HISTOGRAM"},
      {EnumString(quorvprometheus::CUMULATIVE_TEMPORALITY), "CUMULATIVE_TEMPORALITY"},
      {EnumString(quorvprometheus::ON), "ON"},
      {EnumString(quorvprometheus::UNKNOWN_COST_ACCOUNTING), "UNKNOWN_COST_ACCOUNTING"},
      {EnumString(quorvprometheus::TRUSTED_EXPONENTIAL_HISTOGRAM), "TRUSTED_EXPONENTIAL_HISTOGRAM"},
      {EnumString(quorvprometheus::Histogram_ResetHint_GAUGE), "GAUGE"},
      {EnumString(static_cast<quorvprometheus::Histogram_ResetHint>(4)), "4"},
      {EnumString(quorvprometheus::LabelMatcher_Type_NRE), "NRE"},
      {EnumString(quorvprometheus::Chunk_Encoding_XOR), "XOR"},
      {EnumString(quorvprometheus::ReadRequest_ResponseType_STREAMED_XOR_CHUNKS), "STREAMED_XOR_CHUNKS"},
      {EnumString(metricsingester::PROMETHEUS_WRITE_REQUEST_V2_PROTO_SNAPPY_METRICS_ENCODING),
       "PROMETHEUS_WRITE_REQUEST_V2_PROTO_SNAPPY_METRICS_ENCODING"},
      {EnumString(static_cast<metricsingester::MetricsEncoding>(2)), "2"},
      {EnumString(static_cast<metricsingester::MetricsEncoding>(7)), "7"},
      {EnumString(static_cast<gateway::GetConfigurationResponse_CompressionFormat>(3)), "3"},
      {EnumString(mxprometheus::CARBON), "CARBON"},
      {EnumString(static_cast<mxprometheus::Source>(4)), "4"},
      {EnumString(onpremgateway::RelabelConfig_Action_UPPERCASE), "UPPERCASE"},
      {EnumString(static_cast<onpremgateway::RelabelConfig_Action>(12)), "12"},
      {EnumString(onpremgateway::HTTPClientConfig_AuthMode_BEARER_TOKEN), "BEARER_TOKEN"},
      {EnumString(static_cast<quorvprometheus::Source>(std::numeric_limits<int32_t>::min())), "-2147483648"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(EnumStringTest, EveryRowOfATablePrintsItsName) {
  const auto* d = google::protobuf::GetEnumDescriptor<metricsingester::MetricsEncoding>();
  // Fixes the table's size, so adding or removing an encoding in the schema means updating this
  // number.
  EXPECT_EQ(d->value_count(), 17);
  // Goes by index, not by number, because the numbers have gaps: 2 and 7 have no name. Each name
  // must survive the trip through its number; a second name for the same number would fail here,
  // since lookup by number returns the first one defined.
  for (int i = 0; i < d->value_count(); ++i) {
    EXPECT_EQ(EnumString(static_cast<metricsingester::MetricsEncoding>(d->value(i)->number())), d->value(i)->name());
  }
}

TEST(EnumStringTest, NameLookupAndFormatting) {
  EXPECT_EQ(EnumFromName<quorvprometheus::Source>("DOGSTATSD"), quorvprometheus::DOGSTATSD);
  // Lookup is exact, so a name in the wrong case gives nullopt and not a default value.
  EXPECT_EQ(EnumFromName<quorvprometheus::Source>("dogstatsd"), std::nullopt);
  // The header's formatter goes through EnumString, so a number without a name prints as digits
  // here too.
  EXPECT_EQ(fmt::format("{} {}", quorvprometheus::STATSD, static_cast<quorvprometheus::MXType>(9)), "STATSD 9");
}

}  // namespace
}  // namespace quorv::wire
