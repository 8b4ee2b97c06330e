// The line processor over arbitrary payloads: the first byte picks the dialect and the timer aggregation, the rest
// is parsed, aggregated, flushed and pushed. Every payload handed to the metric client must read back as a
// write request whose series all carry labels.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/log/logger.h"
#include "delivery/clients/metrics.h"
#include "delivery/executor.h"
#include "delivery/metricencoding/encoder.h"
#include "lines/processor.h"
#include "prompb/remote.pb.h"

namespace {

using namespace quorv::lines;

// Stands at the end of the delivery path and checks each payload as it arrives. It aborts on a bad
// one and otherwise reports success, so the processor never sees a failed delivery here.
class CheckingClient final : public quorv::delivery::clients::Metrics {
 public:
  quorv::Error Ingest(const quorv::delivery::Context&, const quorv::delivery::clients::MetricsPayload& p) override {
    quorvprometheus::WriteRequest req;
    if (!req.ParseFromArray(p.data.data(), static_cast<int>(p.data.size()))) Abort("payload does not parse");
    // The bound is twice the message limit, so a payload somewhat over the limit passes and only a
    // runaway one aborts.
    if (p.data.size() > 2 * quorv::proto::MaxWriteRequestMessage) Abort("payload far past the bound");
    for (const auto& ts : req.timeseries()) {
      if (ts.labels_size() == 0) Abort("series without labels");
    }
    return {};
  }
  quorv::Error IngestWithDeadline(const quorv::delivery::Context& ctx, std::chrono::system_clock::time_point,
                                  std::chrono::nanoseconds,
                                  std::span<const quorv::delivery::clients::MetricsPayload> payloads) override {
    // The result can be dropped, since Ingest either aborts or returns no error.
    for (const auto& p : payloads) (void)Ingest(ctx, p);
    return {};
  }

 private:
  [[noreturn]] static void Abort(const char* what) {
    std::fprintf(stderr, "line processor payload is inconsistent: %s\n", what);
    std::abort();
  }
};

// The remainder is taken over the whole byte, so a settings bit also shifts the dialect: 0x00 is
// StatsD with its flag off, 0x10 (16) is Carbon with the flag on, and 0x14 (20) is StatsD with the
// flag on.
ParserConfig ConfigFor(uint8_t b) {
  switch (b % 5) {
    case 0: return StatsDParserConfig(b & 0x10);
    case 1: return CarbonParserConfig(b & 0x10);
    case 2: {
      ParserConfig cfg = DogStatsDParserConfig();
      // The top three bits give 0 to 7, folded to 0 to 2 before the cast. For 0x2A (42) the
      // dialect is 42 % 5 = 2 and the mode 42 >> 5 = 1.
      cfg.dogstatsd_sanitize_mode.value = static_cast<quorv::config::DogStatsDSanitizeMode::Value>((b >> 5) % 3);
      return cfg;
    }
    case 3: return WavefrontParserConfig(kTaggedModeRegular);
    default: return TaggedStatsDParserConfig();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static quorv::delivery::InlineExecutor executor;
  ParserConfig cfg = ConfigFor(data[0]);
  // The processor's clock reads this variable by reference, so time moves only when the loop below
  // adds to it. It is declared before the processor and so outlives it, as does cfg, which is
  // passed by pointer.
  int64_t now_ms = 1700000000000;
  ProcessorOptions o;
  o.metrics_client = std::make_shared<CheckingClient>();
  o.parser_config = &cfg;
  o.now = [&now_ms] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms)); };
  o.source = std::string(ParserTypeString(cfg.type));
  o.scope = quorv::instrument::scope::Scope();
  o.logger = quorv::log::Nop();
  o.encoder = quorv::delivery::metricencoding::NewNoopEncoder();
  o.send_executor = &executor;
  // These two bits also count towards the dialect: 0xC0 (192) gives DogStatsD with mode 0,
  // t-digest timers and a ten second interval.
  if (data[0] & 0x80) o.aggregation.timers.aggregation_type.value = quorv::config::GraphiteTimerAggType::kTDigest;
  if (data[0] & 0x40) o.aggregation.interval = std::chrono::seconds(10);
  auto p = Processor::New(std::move(o));
  if (!p) return 0;
  Processor& processor = **p;
  (void)processor.Send(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  // A flush, then a pass long after, which expires everything.
  for (int64_t step : {int64_t{60000}, int64_t{600000}}) {
    // The steps add up, so the passes run 60 and then 660 seconds after the payload was sent.
    now_ms += step;
    // Both timer kinds get a pass, whichever aggregation the first byte chose.
    for (AggKind k : {AggKind::kCounter, AggKind::kGauge, AggKind::kTimerHistogram, AggKind::kTimerTDigest}) {
      processor.AggregationPass(k);
    }
    // Comes after all four kinds and before the clock moves again.
    processor.PushPass();
  }
  processor.Close();
  return 0;
}
