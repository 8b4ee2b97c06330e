/*
 * Pins the text exposition down to the byte. The first test records through the series of four
 * registered families, a counter, a gauge, a summary and a histogram, and compares what the
 * renderer returns for the whole registry. The second passes hand-built families straight to
 * WriteText to reach a NaN quantile and timestamps. Since whole strings are compared, a change of
 * order, escaping or number format fails here.
 */
#include "core/instrument/prom/text_writer.h"

#include <gtest/gtest.h>

#include "core/instrument/prom/handler.h"
#include "core/instrument/prom/metric_vec.h"
#include "core/instrument/prom/registry.h"

namespace quorv::instrument::prom {
namespace {

// The values follow the label order given to the vector, so {"/", "GET"} means path "/" and method
// "GET".
template <class T>
std::shared_ptr<typename T::element_type::ChildType> Series(T& vec, std::vector<std::string> values) {
  auto s = vec->WithLabelValues(values);
  EXPECT_TRUE(s.has_value());
  return *s;
}

TEST(TextWriterTest, GoldenExpositionOfASmallRegistry) {
  auto reg = std::make_shared<Registry>();
  auto requests = NewCounterVec("http_requests_total", "Requests served.\nBy path \\ method.", {"path", "method"});
  auto temp = NewGaugeVec("temperature", "", {});
  auto latency = *NewSummaryVec("rpc_seconds", "rpc_seconds summary", {"svc"}, {{0.5, 0.05}, {0.9, 0.01}});
  auto sizes = *NewHistogramVec("payload_bytes", "payload_bytes histogram", {}, {100, 1000});
  // A false result means the family was accepted. The registration order differs on purpose from
  // the expected output, which lists families by name.
  ASSERT_FALSE(reg->Register(requests));
  ASSERT_FALSE(reg->Register(temp));
  ASSERT_FALSE(reg->Register(latency));
  ASSERT_FALSE(reg->Register(sizes));

  Series(requests, {"/a\"b", "GET"})->AddInt(3);
  Series(requests, {"/", "GET"})->AddInt(1234567);
  Series(requests, {"C:\\x\ny", "POST"})->Add(0.5);
  Series(temp, {})->Set(-2.5);
  auto rpc = Series(latency, {"api"});
  for (int i = 1; i <= 10; ++i) rpc->Observe(i);
  auto h = Series(sizes, {});
  // Bounds are inclusive and bucket counts cumulative: 50 and 100 give 2 at le 100, 101 raises it
  // to 3 at le 1000, and 5000 is counted only at +Inf, giving 4.
  for (double v : {50.0, 100.0, 101.0, 5000.0}) h->Observe(v);

  std::string got = NewExpositionRenderer(reg, nullptr)();
  // Labels come out sorted by name, so method precedes path although it was declared second. Help
  // text escapes backslash and newline; label values escape the double quote too.
  EXPECT_EQ(got,
            "# HELP http_requests_total Requests served.\\nBy path \\\\ method.\n"
            "# TYPE http_requests_total counter\n"
            "http_requests_total{method=\"GET\",path=\"/\"} 1.234567e+06\n"
            "http_requests_total{method=\"GET\",path=\"/a\\\"b\"} 3\n"
            "http_requests_total{method=\"POST\",path=\"C:\\\\x\\ny\"} 0.5\n"
            "# HELP payload_bytes payload_bytes histogram\n"
            "# TYPE payload_bytes histogram\n"
            "payload_bytes_bucket{le=\"100\"} 2\n"
            "payload_bytes_bucket{le=\"1000\"} 3\n"
            "payload_bytes_bucket{le=\"+Inf\"} 4\n"
            "payload_bytes_sum 5251\n"
            "payload_bytes_count 4\n"
            "# HELP rpc_seconds rpc_seconds summary\n"
            "# TYPE rpc_seconds summary\n"
            "rpc_seconds{svc=\"api\",quantile=\"0.5\"} 5\n"
            "rpc_seconds{svc=\"api\",quantile=\"0.9\"} 9\n"
            "rpc_seconds_sum{svc=\"api\"} 55\n"
            "rpc_seconds_count{svc=\"api\"} 10\n"
            "# HELP temperature \n"
            "# TYPE temperature gauge\n"
            "temperature -2.5\n");
}

TEST(TextWriterTest, SummaryWithoutObservationsHasNaNQuantilesAndTimestampsAreWritten) {
  MetricFamily empty_summary{"s", "h", MetricType::kSummary, {}};
  Metric m;
  m.quantiles = {{0.99, std::nan("")}};
  // The metric's one timestamp is repeated on its quantile, sum and count lines.
  m.timestamp_ms = 1700000000123;
  empty_summary.metrics.push_back(m);
  MetricFamily nothing{"n", "h", MetricType::kGauge, {}};
  std::string out;
  std::vector<MetricFamily> fams{empty_summary, nothing};
  WriteText(fams, &out);
  EXPECT_EQ(out,
            "# HELP s h\n# TYPE s summary\n"
            "s{quantile=\"0.99\"} NaN 1700000000123\n"
            "s_sum 0 1700000000123\n"
            "s_count 0 1700000000123\n");
}

}  // namespace
}  // namespace quorv::instrument::prom
