// The line grammars of every dialect over arbitrary payloads: the first byte picks the dialect and its settings,
// the rest is the payload. Every sample handed over must carry non-empty labels with unique names in order.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/metrics/scope.h"
#include "core/log/logger.h"
#include "lines/label_encoder.h"
#include "lines/line_parser.h"

namespace {

using namespace quorv::lines;

// Aborts instead of using assert, so the checks also hold in builds that define NDEBUG.
void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "line sample is inconsistent: %s\n", what);
    std::abort();
  }
}

class CheckingSink final : public SampleSink {
 public:
  void MaybeAggregateAndAppendSeries(LabelEncoder& labels, const LineSample& s) override {
    const auto& ls = labels.labels().AsPromLabels();
    for (size_t i = 0; i < ls.Len(); ++i) {
      Require(!ls[i].name.empty(), "empty label name");
      Require(!ls[i].value.empty(), "empty label value");
      // A strict comparison of neighbours proves order and uniqueness at once: a, b, b fails at
      // the third label.
      if (i > 0) Require(ls[i - 1].name < ls[i].name, "labels out of order or repeated");
    }
    Require(s.sample_count >= 0, "negative sample count");
  }
};

// Bit 0x20 means something different per dialect. 0x21 (33) is Wavefront in the expanded mode,
// 0x22 (34) is tagged StatsD with prefixed pairs, and for DogStatsD the bit is part of the
// sanitize mode.
ParserConfig ConfigFor(uint8_t b) {
  ParserConfig cfg;
  switch (b % 5) {
    case 0: cfg = StatsDParserConfig(b & 0x10); break;
    case 1: cfg = CarbonParserConfig(b & 0x10); break;
    case 2:
      cfg = DogStatsDParserConfig();
      // Folding by 3 keeps the cast within 0 to 2; 0x43 (67) gives 67 >> 5 = 2.
      cfg.dogstatsd_sanitize_mode.value = static_cast<quorv::config::DogStatsDSanitizeMode::Value>((b >> 5) % 3);
      break;
    case 3: cfg = WavefrontParserConfig((b & 0x20) ? kTaggedModeGraphiteExpanded : kTaggedModeRegular); break;
    default:
      cfg = TaggedStatsDParserConfig();
      if (b & 0x20) {
        cfg.prefixed_key_value_pairs =
            std::make_shared<PrefixedKeyValuePairsConfig>(PrefixedKeyValuePairsConfig{"_t_", "none"});
      }
      break;
  }
  return cfg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ParserConfig cfg = ConfigFor(data[0]);
  // The parser gets the sink and cfg by pointer, so both are declared before it and outlive it.
  CheckingSink sink;
  LineParserOptions o;
  o.config = &cfg;
  o.sink = &sink;
  o.scope = quorv::metrics::NoopScope();
  o.sampled_logger = quorv::log::Nop();
  // A fixed clock makes a run depend on the input alone.
  o.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
  // The generated prefix goes to StatsD only, the string prefix and the constant label to every
  // dialect: 0x41 (65) is StatsD and gets all three, 0x42 (66) is Carbon and gets the last two.
  if (data[0] & 0x40) {
    auto prefix = GeneratePrefixTypes("stats.{{.MetricType}}", ParserType::kStatsD);
    if (prefix && cfg.type == ParserType::kStatsD) o.prefix = std::move(*prefix);
    o.prefix_str = "app.";
    o.constant_labels = {{"team", "core"}};
  }
  LineParser parser(std::move(o));
  // The payload is a view into the input after the first byte; an input of one byte still runs the
  // parser, on empty text.
  quorv::metric::Payload p{std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), {}};
  parser.Process(std::span<const quorv::metric::Payload>(&p, 1));
  return 0;
}
