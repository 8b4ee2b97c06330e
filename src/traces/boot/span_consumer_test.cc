/*
 * Runs the consumer with the real converter behind a small wrapper and a sender that only records,
 * then checks the queued batches, the counters and the log. The fixture owns the kill-switch flag
 * and the count of drop notices, and the consumer reaches both through lambdas, so a test can flip
 * the flag between two requests.
 */
#include "traces/boot/span_consumer.h"

#include <gtest/gtest.h>

#include "core/instrument/testing/capturing_logger.h"
#include "core/instrument/testing/capturing_reporter.h"

namespace quorv::traces::boot {
namespace {

using wire::otlp::AnyValue;

// Keeps the batches in the order they were queued, so tests can compare them with the order of the
// resources.
class RecordingSender final : public sender::Sender {
 public:
  void EnqueueBatch(const core::Context&, sender::BatchPtr batch) override { batches.push_back(std::move(batch)); }
  std::vector<sender::BatchPtr> batches;
};

// Yields no batch for a resource whose first attribute is "skip".
class SkippingConverter final : public convert::Converter {
 public:
  // The inner converter does the real work for resources that are not skipped. The wrapper is
  // needed because DefaultConverter returns a batch even when it dropped every span, which would
  // leave the consumer's null branch untested.
  explicit SkippingConverter(std::shared_ptr<const convert::Converter> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<const convert::Batch> Convert(const core::Context& ctx,
                                                const wire::otlp::ExportTraceServiceRequest& td, size_t i,
                                                const convert::NotifyDropSpanFn& drop) const override {
    const auto& attrs = td.resource_spans[i].resource.attributes;
    if (!attrs.empty() && attrs[0].key == "skip") return nullptr;
    return inner_->Convert(ctx, td, i, drop);
  }

 private:
  std::shared_ptr<const convert::Converter> inner_;
};

// Builds a resource whose only attribute key is name, which later identifies its batch by its
// first tag. The valid spans come first, followed by zero_spans spans that the converter drops.
wire::otlp::ResourceSpans Resource(std::string name, int spans, int zero_spans) {
  wire::otlp::ResourceSpans rs;
  rs.resource.attributes = {{std::move(name), AnyValue::String("x")}};
  auto& ss = rs.scope_spans.emplace_back();
  for (int i = 0; i < spans + zero_spans; ++i) {
    wire::otlp::Span& s = ss.spans.emplace_back();
    s.trace_id.fill(1);
    // The remaining spans keep an all-zero span id, and that is what gets them dropped, as their
    // trace id is set. The cast to one byte means at most 255 valid spans: the 256th would get id
    // 0 and be dropped too.
    if (i < spans) s.span_id.fill(uint8_t(i + 1));
  }
  return rs;
}

// Each test gets a fresh consumer, scope and log, so counts start at zero. consumer_ is declared
// last and therefore destroyed first, before the flag and counter its lambdas point to.
class ConsumerTest : public ::testing::Test {
 protected:
  ConsumerTest() {
    auto [root, closer] = instrument::scope::NewRootScope({.reporter = reporter_}, instrument::scope::Duration::zero());
    closer_ = closer;
    // Only the default options carry the capturing logger, and the consumer takes its logger from
    // them.
    opts_.default_options = instrument::NewOptions().SetMetricsScope(root.SubScope("default")).SetLogger(logger_);
    opts_.extended_options = instrument::NewOptions().SetMetricsScope(root.SubScope("extended"));
    auto c = convert::DefaultConverter::New(log::Logger{}, nullptr, root.SubScope("conv"));
    EXPECT_TRUE(c.has_value());
    std::shared_ptr<const convert::Converter> real = std::move(*c);
    consumer_ = std::make_unique<ConvertingSpanConsumer>(
        sender_, [this] { ++dropped_; }, std::make_shared<SkippingConverter>(real), [this] { return disabled_; },
        opts_);
  }
  ~ConsumerTest() override { (void)closer_(); }

  // Looks the counter up by name in the scope the consumer registered it on, so a renamed counter
  // reads as 0 here.
  int64_t Count(std::string_view name) const { return opts_.default_options.MetricsScope().Counter(name).Value(); }
  std::vector<instrument::testing::LoggedEntry> StateChanges() const {
    std::vector<instrument::testing::LoggedEntry> out;
    for (auto& e : log_core_->Entries()) {
      if (e.message == "Span collection state changed") out.push_back(e);
    }
    return out;
  }

  std::shared_ptr<instrument::testing::CapturingReporter> reporter_ =
      std::make_shared<instrument::testing::CapturingReporter>();
  instrument::scope::Closer closer_;
  std::shared_ptr<instrument::testing::CapturingCore> log_core_ =
      std::make_shared<instrument::testing::CapturingCore>();
  log::Logger logger_{log_core_};
  instrument::pair::Options opts_;
  std::shared_ptr<RecordingSender> sender_ = std::make_shared<RecordingSender>();
  bool disabled_ = false;
  int dropped_ = 0;
  std::unique_ptr<ConvertingSpanConsumer> consumer_;
};

TEST_F(ConsumerTest, OneBatchPerResourceInOrder) {
  wire::otlp::ExportTraceServiceRequest td;
  // Expected sums: spans kept are 2 + 1 + 0 = 3, spans dropped are 0 + 2 + 1 = 3. The 5 spans of
  // "skip" appear in neither sum, as that resource counts only as one dropped batch.
  td.resource_spans = {Resource("r0", 2, 0), Resource("r1", 1, 2), Resource("skip", 5, 0), Resource("r3", 0, 1)};
  EXPECT_FALSE(consumer_->ConsumeTraces({}, td));
  ASSERT_EQ(sender_->batches.size(), 3U);
  EXPECT_EQ(sender_->batches[0]->tags.at(0).key, "r0");
  EXPECT_EQ(sender_->batches[1]->tags.at(0).key, "r1");
  EXPECT_EQ(sender_->batches[2]->tags.at(0).key, "r3");
  EXPECT_TRUE(sender_->batches[2]->spans.empty());  // all dropped: still handed over
  EXPECT_EQ(Count("consumed_span_batches_total"), 3);
  EXPECT_EQ(Count("consumed_spans_total"), 3);
  EXPECT_EQ(Count("dropped_spans_total"), 3);
  EXPECT_EQ(Count("dropped_span_batches_total"), 1);
  EXPECT_EQ(dropped_, 3);
  int64_t bytes = 0;
  for (const auto& b : sender_->batches) bytes += int64_t(b->Size());
  EXPECT_EQ(Count("consumed_span_batches_uncompressed_estimated_bytes"), bytes);
  EXPECT_TRUE(StateChanges().empty());
}

TEST_F(ConsumerTest, KillSwitchDropsRequestsAndLogsEachChangeOnce) {
  wire::otlp::ExportTraceServiceRequest td;
  td.resource_spans = {Resource("r0", 1, 0)};
  disabled_ = true;
  EXPECT_FALSE(consumer_->ConsumeTraces({}, td));
  // The second request under the same state must add no further log entry.
  EXPECT_FALSE(consumer_->ConsumeTraces({}, td));
  EXPECT_TRUE(sender_->batches.empty());
  EXPECT_EQ(Count("consumed_span_batches_total"), 0);
  disabled_ = false;
  EXPECT_FALSE(consumer_->ConsumeTraces({}, td));
  EXPECT_EQ(sender_->batches.size(), 1U);
  auto changes = StateChanges();
  ASSERT_EQ(changes.size(), 2U);
  EXPECT_EQ(changes[0].level, log::Level::kWarn);
  EXPECT_EQ(changes[0].Field("state"), "DISABLED");
  EXPECT_EQ(changes[1].Field("state"), "ENABLED");
  EXPECT_EQ(changes[0].Field("component"), "converting_span_consumer");
}

}  // namespace
}  // namespace quorv::traces::boot
