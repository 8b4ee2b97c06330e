// Single MetricFamily messages of the protobuf exposition format, through the hand-written decoder: every text is a
// view into the input and every list range lies inside its family's store, also when a decoder and a family are
// reused for the next message (as the parser reuses them).
#include <cstdio>
#include <cstdlib>
#include <span>

#include "scrape/textparse/proto_decoder.h"

namespace {

using quorv::textparse::MetricFamily;
using quorv::textparse::Range;

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "decoded family is inconsistent: %s\n", what);
    std::abort();
  }
}

void CheckView(std::string_view v, std::span<const uint8_t> in, const char* what) {
  if (v.empty()) return;
  auto* p = reinterpret_cast<const uint8_t*>(v.data());
  Require(p >= in.data() && p + v.size() <= in.data() + in.size(), what);
}

template <class T>
void CheckRange(Range r, const std::vector<T>& store, const char* what) {
  Require(r.begin <= r.end && r.end <= store.size(), what);
}

void CheckFamily(const MetricFamily& mf, std::span<const uint8_t> in) {
  CheckView(mf.name, in, "name");
  CheckView(mf.help, in, "help");
  for (const auto& m : mf.metrics) {
    CheckRange(m.label, mf.store.labels, "label range");
    for (const auto& l : mf.Labels(m)) {
      CheckView(l.name, in, "label name");
      CheckView(l.value, in, "label value");
    }
    if (m.has_summary) CheckRange(m.summary.quantile, mf.store.quantiles, "quantile range");
    if (m.has_histogram) {
      const auto& h = m.histogram;
      CheckRange(h.bucket, mf.store.buckets, "bucket range");
      for (const auto* side : {&h.negative, &h.positive}) {
        const auto& store = side == &h.negative ? mf.store.negative : mf.store.positive;
        CheckRange(side->span, store.spans, "span range");
        CheckRange(side->delta, store.deltas, "delta range");
        CheckRange(side->count, store.counts, "count range");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quorv::textparse::decoder dec;
  static MetricFamily mf;
  std::span<const uint8_t> in(data, size);
  // The same message twice: the second decode starts from the storage the first left behind.
  for (int pass = 0; pass < 2; ++pass) {
    quorv::Error err = dec.unmarshalMetricFamilyInto(&mf, in);
    if (!err) CheckFamily(mf, in);
  }
  return 0;
}
