#include "model/histogram/histogram.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorv::model::histogram {
namespace {

TEST(CompactTest, IntegerDeltas) {
  struct Case {
    std::vector<Span> spans;
    std::vector<int64_t> deltas;
    std::vector<Span> want_spans;
    std::vector<int64_t> want_deltas;
  };
  const Case cases[] = {
      // Already compact.
      {{{0, 2}, {3, 1}}, {1, 1, -1}, {{0, 2}, {3, 1}}, {1, 1, -1}},
      // Empty buckets at span edges and in the middle; an empty span; adjacent spans.
      {{{-2, 5}, {0, 0}, {0, 2}}, {0, 3, -3, 0, 1, -1, 4}, {{-1, 1}, {2, 1}, {1, 1}}, {3, -2, 3}},
      {{{0, 1}, {0, 1}}, {2, 1}, {{0, 2}}, {2, 1}},
      // Everything empty.
      {{{0, 3}}, {0, 0, 0}, {}, {}},
      // No buckets: no spans.
      {{{0, 3}}, {}, {}, {}},
      // Spans that do not describe the buckets are left for validation.
      {{{0, 3}}, {1, -1}, {{0, 3}}, {1, -1}},
  };
  for (const Case& c : cases) {
    Histogram h;
    h.positive_spans = c.spans;
    h.positive_buckets = c.deltas;
    h.negative_spans = c.spans;
    h.negative_buckets = c.deltas;
    std::vector<Span> scratch;
    h.Compact(scratch);
    EXPECT_EQ(h.positive_spans, c.want_spans);
    EXPECT_EQ(h.positive_buckets, c.want_deltas);
    EXPECT_EQ(h.negative_spans, c.want_spans);
    EXPECT_EQ(h.negative_buckets, c.want_deltas);
  }
}

TEST(CompactTest, FloatCounts) {
  FloatHistogram h;
  h.positive_spans = {{1, 4}};
  h.positive_buckets = {0, 2.5, 0, 1};
  h.Compact();
  EXPECT_EQ(h.positive_spans, (std::vector<Span>{{2, 1}, {1, 1}}));
  EXPECT_EQ(h.positive_buckets, (std::vector<double>{2.5, 1}));
}

}  // namespace
}  // namespace quorv::model::histogram
