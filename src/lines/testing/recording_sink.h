/*
 * Copies each sample with its labels in order of arrival, so tests can inspect them after the
 * caller has reused its buffers.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lines/label_encoder.h"
#include "lines/sample.h"

namespace quorv::lines::testing {

// A sink that keeps a copy of every sample handed to it.
class RecordingSink final : public SampleSink {
 public:
  struct Sample {
    std::vector<std::pair<std::string, std::string>> labels;  // sorted by name
    std::vector<double> values;
    MXType mx_type;
    SampleMetricType metric_type;
    int64_t receipt_time_ms;
    int64_t timestamp_ms;
    int64_t sample_count;
  };

  void MaybeAggregateAndAppendSeries(LabelEncoder& labels, const LineSample& s) override {
    // The values arrive as a view of the caller's storage, which the next sample may overwrite, so
    // the numbers are copied out.
    Sample out{{},
               {s.values.begin(), s.values.end()},
               s.mx_type,
               s.metric_type,
               s.receipt_time_ms,
               s.timestamp_ms,
               s.sample_count};
    labels.labels().Iter([&](std::string_view n, std::string_view v) {
      out.labels.emplace_back(n, v);
      // True keeps the iteration going to the next label.
      return true;
    });
    samples.push_back(std::move(out));
  }

  std::vector<Sample> samples;
};

}  // namespace quorv::lines::testing
