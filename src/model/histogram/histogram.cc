#include "model/histogram/histogram.h"

namespace quorv::model::histogram {
namespace {

// Rebuilds spans and buckets in place so that no empty bucket remains. Buckets are rewritten front to back (the
// output never overtakes the input); spans go through a scratch list since splitting can add spans.
template <class T>
void CompactBuckets(std::vector<T>& buckets, std::vector<Span>& spans, bool deltas, std::vector<Span>& out) {
  if (buckets.empty()) {
    spans.clear();
    return;
  }
  uint64_t described = 0;
  for (const Span& s : spans) described += s.length;
  if (described != buckets.size()) return;

  out.clear();
  size_t in_pos = 0, out_pos = 0;
  int64_t idx = 0;      // index of the next input bucket
  int64_t out_end = 0;  // index after the last output bucket
  bool have_out = false;
  T abs_in = 0, abs_out = 0;  // running absolute counts (for deltas)
  for (size_t si = 0; si < spans.size(); ++si) {
    idx = si == 0 ? spans[si].offset : idx + spans[si].offset;
    for (uint32_t k = 0; k < spans[si].length; ++k, ++idx) {
      T v = buckets[in_pos++];
      T count = deltas ? (abs_in += v) : v;
      if (count == 0) continue;
      if (have_out && idx == out_end) {
        ++out.back().length;
      } else {
        int64_t off = have_out ? idx - out_end : idx;
        out.push_back({static_cast<int32_t>(off), 1});
        have_out = true;
      }
      buckets[out_pos++] = deltas ? count - abs_out : count;
      abs_out = count;
      out_end = idx + 1;
    }
  }
  buckets.resize(out_pos);
  spans.swap(out);
}

// Nothing to do, the common case: no empty bucket, no empty span, no span touching its predecessor.
template <class T>
bool AlreadyCompact(const std::vector<T>& buckets, const std::vector<Span>& spans, bool deltas) {
  uint64_t described = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (spans[i].length == 0 || (i > 0 && spans[i].offset <= 0)) return false;
    described += spans[i].length;
  }
  if (described != buckets.size()) return buckets.empty() && spans.empty();
  T abs = 0;
  for (T v : buckets) {
    T count = deltas ? (abs += v) : v;
    if (count == 0) return false;
  }
  return true;
}

template <class T>
void CompactSide(std::vector<T>& buckets, std::vector<Span>& spans, bool deltas, std::vector<Span>& scratch) {
  if (AlreadyCompact(buckets, spans, deltas)) return;
  CompactBuckets(buckets, spans, deltas, scratch);
}

}  // namespace

void Histogram::Compact() {
  std::vector<Span> scratch;
  Compact(scratch);
}

void Histogram::Compact(std::vector<Span>& scratch) {
  CompactSide(positive_buckets, positive_spans, true, scratch);
  CompactSide(negative_buckets, negative_spans, true, scratch);
}

void FloatHistogram::Compact() {
  std::vector<Span> scratch;
  Compact(scratch);
}

void FloatHistogram::Compact(std::vector<Span>& scratch) {
  CompactSide(positive_buckets, positive_spans, false, scratch);
  CompactSide(negative_buckets, negative_spans, false, scratch);
}

}  // namespace quorv::model::histogram
