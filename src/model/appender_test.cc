/*
 * Runs the interface's default methods against a recording appender and checks which required
 * calls they reach, in what order and with what error. A second test checks that the staleness
 * marker is recognised by its exact bits, not by being a NaN.
 */
#include "model/appender.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quorv::model {
namespace {

// Implements only what an appender must; the rest is the interface's defaults.
class Recording final : public OptimizedAppender {
 public:
  Error Add(ExposureFormat exp, const Metadata& md, const labels::Labels& lset, int64_t t, double v) override {
    calls.push_back(std::to_string(static_cast<int>(exp)) + " " + std::string(MetricTypeText(md.Type)) + " " +
                    lset.String() + " " + std::to_string(t) + " " + std::to_string(v));
    return result;
  }
  Error AddHistogram(ExposureFormat, const Metadata&, const labels::Labels&, int64_t, histogram::Histogram*,
                     histogram::FloatHistogram*) override {
    return {};
  }
  Error FlushAndWait() override {
    calls.push_back("flush");
    return result;
  }
  void BeginBatch() override { calls.push_back("begin"); }
  void EndBatch() override { calls.push_back("end"); }

  std::vector<std::string> calls;
  // Handed back by Add and FlushAndWait, so a test can see whether the defaults pass an error
  // through unchanged.
  Error result;
};

TEST(AppenderTest, DefaultsPassOnToTheRequiredCalls) {
  std::vector<std::string> messages(2);
  AppendLabelMessage(messages[0], "__name__", "up");
  // At 130 bytes the value needs a two-byte length, so decoding this label leaves the fixed-place
  // path.
  AppendLabelMessage(messages[1], "job", std::string(130, 'j'));
  const std::vector<std::string_view> table(messages.begin(), messages.end());
  const std::vector<uint32_t> ids = {0, 1};

  Recording app;
  app.result = errors::New("refused");
  {
    // The inner scope ends the batch before the flush, which puts "end" ahead of "flush" in calls.
    AppendBatch batch(app);
    Error err = app.AddEncoded(ExposureFormat::kOpenMetrics, Metadata{.Type = MetricType::kCounter},
                               EncodedLabels(ids, table.data(), false), 7, 1.5);
    EXPECT_EQ(err.Message(), "refused");
  }
  Error flushed;
  bool done = false;
  // The default FlushAsync runs the callback before it returns, so done can be checked without
  // waiting.
  app.FlushAsync([&](Error err) {
    flushed = std::move(err);
    done = true;
  });
  ASSERT_TRUE(done);
  EXPECT_EQ(flushed.Message(), "refused");
  ASSERT_EQ(app.calls.size(), 4u);
  EXPECT_EQ(app.calls[0], "begin");
  EXPECT_EQ(app.calls[1], "1 counter {__name__=\"up\", job=\"" + std::string(130, 'j') + "\"} 7 1.500000");
  EXPECT_EQ(app.calls[2], "end");
  EXPECT_EQ(app.calls[3], "flush");
}

TEST(AppenderTest, StaleNaNIsToldApartFromOtherNaNs) {
  EXPECT_TRUE(std::isnan(StaleNaN()));
  EXPECT_TRUE(IsStaleNaN(StaleNaN()));
  // Infinity is the closest case: its bits, 0x7ff0000000000000, differ from the marker's in a
  // single bit.
  for (double v : {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::signaling_NaN(), 0.0, std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(IsStaleNaN(v)) << v;
  }
}

}  // namespace
}  // namespace quorv::model
