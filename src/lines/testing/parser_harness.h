/*
 * Feeds text through a real LineParser and leaves its output in sink and its counters in scope for
 * a test to read. The parser is given the addresses of cfg and sink, so the harness must stay in
 * place while it is in use.
 */
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/metrics/testing/fake_scope.h"
#include "lines/line_parser.h"
#include "lines/testing/recording_sink.h"

namespace quorv::lines::testing {

// 2024-01-01T00:00:00.123Z: the time every harness parser reads.
inline constexpr int64_t kHarnessNowMs = 1704067200123;

// A line parser of one dialect over a recording sink and a fake scope, at a fixed time.
struct ParserHarness {
  explicit ParserHarness(ParserConfig c, std::vector<std::pair<std::string, std::string>> constants = {},
                         ContainerAugmenter* augmenter = nullptr,
                         const std::function<void(LineParserOptions&)>& customize = nullptr)
      : cfg(std::move(c)) {
    LineParserOptions o;
    o.config = &cfg;
    o.sink = &sink;
    o.scope = scope;
    o.sampled_logger = log::Nop();
    o.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kHarnessNowMs)); };
    o.constant_labels = std::move(constants);
    o.augmenter = augmenter;
    // Runs after the defaults are set, so a test can replace any of them, the clock included.
    if (customize) customize(o);
    parser = std::make_unique<LineParser>(std::move(o));
  }

  void Run(std::string_view data) {
    metric::Payload p{data, {}};
    parser->Process(std::span<const metric::Payload>(&p, 1));
  }

  int64_t Counter(const std::string& key) const { return scope->CounterValue(key); }
  // The key must match the scope's text form exactly: type "x" reads "sample_error{error_type=x}".
  int64_t ErrorCount(const std::string& type) const {
    return scope->CounterValue("sample_error{error_type=" + type + "}");
  }
  // The error types counted so far, each with its count.
  std::map<std::string, int64_t> Errors() const {
    std::map<std::string, int64_t> out;
    for (std::string_view name : SampleErrorTypeNames()) {
      std::string t(name);
      // Types with a zero count are left out, so a run without errors compares equal to an empty
      // map.
      if (int64_t n = ErrorCount(t); n > 0) out[t] = n;
    }
    return out;
  }

  ParserConfig cfg;
  std::shared_ptr<metrics::testing::FakeScope> scope = std::make_shared<metrics::testing::FakeScope>();
  RecordingSink sink;
  // Declared last so that it is destroyed first, while the config, scope and sink it was given
  // still exist.
  std::unique_ptr<LineParser> parser;
};

}  // namespace quorv::lines::testing
