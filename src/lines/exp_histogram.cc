/*
 * Counts values in buckets whose bounds grow by powers of two, 2^schema buckets to each doubling,
 * and converts them to spans and deltas. ObserveN finds a bucket index for each value and passes
 * it to Add, which keeps one sparse list sorted by sign and index. That order is what the search
 * in Add, the merging in ReduceResolution and the sign split in ToIntHistogram rely on. The list's
 * storage is borrowed from a shared pool on the first Add and returned by Release.
 */
#include "lines/exp_histogram.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "base/pool/sized.h"

namespace quorv::lines {
namespace {

using BucketList = std::vector<ExpBucket>;

constexpr std::array<int, 7> kListCapacities = {8, 32, 64, 96, 160, 200, 256};
// Below this many buckets a linear scan beats a binary search.
constexpr size_t kLinearSearchBelow = 16;

// Built on first use and never destroyed, since release gives up ownership, so a histogram that is
// itself static can still hand its list back at exit.
pool::SizedPool<BucketList>& BucketsPool() {
  static auto* p = [] {
    auto buckets = pool::NewCapacityBuckets(kListCapacities);
    return pool::NewSizedPoolWithAllocator<BucketList>(buckets,
                                                       [](int capacity) {
                                                         BucketList l;
                                                         l.reserve(static_cast<size_t>(capacity));
                                                         return l;
                                                       })
        .release();
  }();
  return *p;
}

// Per schema 1 to 8, the lower bounds 2^(i/2^s)/2 of the buckets within one power of two.
const std::vector<double>& Bounds(int32_t schema) {
  // Slot 0 stays empty, so schema must be at least 1 here. Halving puts the bounds in the range of
  // frexp's fraction, from 0.5 to below 1: schema 1 gives 0.5 and about 0.707.
  static const auto* tables = [] {
    auto* t = new std::array<std::vector<double>, kExpHistogramMaxSchema + 1>();
    for (int s = 1; s <= kExpHistogramMaxSchema; ++s) {
      int n = 1 << s;
      for (int i = 0; i < n; ++i) (*t)[s].push_back(std::exp2(static_cast<double>(i) / n) / 2);
    }
    return t;
  }();
  return (*tables)[schema];
}

// Negative buckets sort before positive ones; within a sign, by index.
bool KeyLess(const ExpBucketKey& a, const ExpBucketKey& b) {
  if (a.negative != b.negative) return a.negative;
  return a.index < b.index;
}

}  // namespace

// Bucket i ends at 2^(i/2^schema), that bound included. For 3 at schema 1, frexp gives 0.75 and
// exponent 2; both bounds lie below 0.75, so pos is 2 and the index 2 + 1 * 2 = 4, the bucket from
// about 2.83 to 4.
int32_t ExpBucketIndex(double abs_value, int32_t schema) {
  int exp = 0;
  double frac = std::frexp(abs_value, &exp);
  if (schema > 0) {
    const auto& bounds = Bounds(schema);
    auto pos = static_cast<int32_t>(std::lower_bound(bounds.begin(), bounds.end(), frac) - bounds.begin());
    return pos + (exp - 1) * (int32_t{1} << schema);
  }
  // An exact power of two belongs to the bucket it closes: 8 is 0.5 * 2^4, so at schema 0 it gets
  // index 3, not 4.
  if (frac == 0.5) --exp;
  int shift = -schema;
  // Divides by 2^shift, rounding up. For 5 at schema -1 the exponent is 3 and (3 + 1) >> 1 = 2,
  // the bucket from 4 to 16.
  return (exp + (int32_t{1} << shift) - 1) >> shift;
}

ExpHistogram::ExpHistogram(int32_t schema) : schema_(schema) {}

ExpHistogram::~ExpHistogram() { Release(); }

ExpHistogram::ExpHistogram(ExpHistogram&& other) noexcept
    : buckets_(std::move(other.buckets_)),
      zero_count_(other.zero_count_),
      count_(other.count_),
      sum_(other.sum_),
      schema_(other.schema_) {
  // With no capacity left, the source's Release does nothing, so the storage goes back to the pool
  // only once.
  other.buckets_ = BucketList();
}

ExpHistogram& ExpHistogram::operator=(ExpHistogram&& other) noexcept {
  if (this != &other) {
    Release();
    buckets_ = std::move(other.buckets_);
    other.buckets_ = BucketList();
    zero_count_ = other.zero_count_;
    count_ = other.count_;
    sum_ = other.sum_;
    schema_ = other.schema_;
  }
  return *this;
}

void ExpHistogram::Release() {
  if (buckets_.capacity() == 0) return;
  // Read before the move, because Put needs the capacity to file the list; it is cleared first so
  // that the pool holds empty lists.
  int capacity = Capacity();
  buckets_.clear();
  BucketsPool().Put(std::move(buckets_), capacity);
  buckets_ = BucketList();
}

void ExpHistogram::ObserveN(int64_t n, std::span<const double> values) {
  double total = 0;
  for (double v : values) {
    // Added before the value is tested or clamped, so infinities and NaN reach the sum unchanged.
    total += v;
    if (std::isnan(v)) continue;
    int32_t increment = 0;
    if (std::isinf(v)) {
      // Infinity lands one bucket above the largest finite double: at schema 0 that double has
      // index 1024 and infinity 1025.
      v = std::copysign(std::numeric_limits<double>::max(), v);
      increment = 1;
    }
    if (v > kExpHistogramZeroThreshold) {
      Add({ExpBucketIndex(v, schema_) + increment, false}, n);
    } else if (v < -kExpHistogramZeroThreshold) {
      Add({ExpBucketIndex(-v, schema_) + increment, true}, n);
    } else {
      zero_count_ += static_cast<uint64_t>(n);
    }
  }
  count_ += static_cast<uint64_t>(n) * values.size();
  sum_ += static_cast<double>(n) * total;
}

void ExpHistogram::Add(ExpBucketKey key, int64_t n) {
  size_t pos = 0;
  if (buckets_.size() < kLinearSearchBelow) {
    while (pos < buckets_.size() && KeyLess(buckets_[pos].key, key)) ++pos;
  } else {
    pos = static_cast<size_t>(
        std::lower_bound(buckets_.begin(), buckets_.end(), key,
                         [](const ExpBucket& b, const ExpBucketKey& k) { return KeyLess(b.key, k); }) -
        buckets_.begin());
  }
  if (pos < buckets_.size() && buckets_[pos].key == key) {
    buckets_[pos].value += n;
    return;
  }
  if (buckets_.capacity() == 0) {
    // The list was empty, so pos is 0 and the insert at the end still fits.
    buckets_ = BucketsPool().Get(1);
  } else if (buckets_.size() == buckets_.capacity()) {
    // Grow by a quarter through the pool's classes, handing the old list back.
    int c = Capacity();
    // A full list of 8 asks for 8 + 2 = 10. The max keeps the request above c even when a quarter
    // rounds down to zero.
    BucketList grown = BucketsPool().Get(c + std::max(c / 4, 1));
    grown.insert(grown.end(), buckets_.begin(), buckets_.begin() + static_cast<ptrdiff_t>(pos));
    grown.push_back({key, n});
    grown.insert(grown.end(), buckets_.begin() + static_cast<ptrdiff_t>(pos), buckets_.end());
    buckets_.clear();
    BucketsPool().Put(std::move(buckets_), c);
    buckets_ = std::move(grown);
    return;
  }
  // There is spare capacity here, so the insert does not reallocate and the list keeps the
  // capacity the pool gave it.
  buckets_.insert(buckets_.begin() + static_cast<ptrdiff_t>(pos), {key, n});
}

bool ExpHistogram::ReduceResolution() {
  if (schema_ < kExpHistogramMinSchema + 1) return false;
  --schema_;
  // The mapping keeps the order, so equal keys end up next to each other and merge in one pass.
  size_t out = 0;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    ExpBucket b = buckets_[i];
    // Halves the index, rounding up, so that two neighbours share the wider bucket ending at the
    // same bound: 3 and 4 become 2, -1 and 0 become 0.
    b.key.index = ((b.key.index - 1) >> 1) + 1;
    if (out > 0 && buckets_[out - 1].key == b.key) {
      buckets_[out - 1].value += b.value;
    } else {
      // out never passes i, so no unread bucket is overwritten.
      buckets_[out++] = b;
    }
  }
  buckets_.resize(out);
  return true;
}

void ExpHistogram::Reset(int32_t schema) {
  Release();
  count_ = 0;
  sum_ = 0;
  zero_count_ = 0;
  schema_ = schema;
}

void ExpHistogram::ToIntHistogram(model::histogram::Histogram& dst) const {
  dst.counter_reset_hint = model::histogram::CounterResetHint::kGaugeType;
  dst.schema = schema_;
  dst.zero_threshold = kExpHistogramZeroThreshold;
  dst.zero_count = zero_count_;
  dst.count = count_;
  dst.sum = sum_;
  dst.negative_spans.clear();
  dst.negative_buckets.clear();
  dst.positive_spans.clear();
  dst.positive_buckets.clear();
  auto first_positive =
      std::find_if(buckets_.begin(), buckets_.end(), [](const ExpBucket& b) { return !b.key.negative; });
  auto split = static_cast<size_t>(first_positive - buckets_.begin());
  std::span<const ExpBucket> all(buckets_);
  BucketsToDeltas(all.first(split), dst.negative_buckets, dst.negative_spans);
  BucketsToDeltas(all.subspan(split), dst.positive_buckets, dst.positive_spans);
}

// Buckets at 1, 4 and 10 with counts 3, 5 and 2 give spans {1, 4} and {5, 1} and deltas 3, -3, 0,
// 5, -3: the gap of two is filled, the gap of five opens a span. The first offset is the index
// itself, later ones count from the end of the span before.
void BucketsToDeltas(std::span<const ExpBucket> buckets, std::vector<int64_t>& deltas,
                     std::vector<model::histogram::Span>& spans) {
  int64_t prev = 0;
  int32_t next = 0;
  bool first = true;
  for (const ExpBucket& b : buckets) {
    int32_t gap = b.key.index - next;
    // The first bucket must open its own span even at a small index, as back() would otherwise hit
    // an empty list or a span from an earlier run.
    if (!first && gap <= 2) {
      for (int32_t j = 0; j < gap; ++j) {
        spans.back().length++;
        deltas.push_back(-prev);
        prev = 0;
      }
    } else {
      spans.push_back({gap, 0});
    }
    first = false;
    spans.back().length++;
    deltas.push_back(b.value - prev);
    prev = b.value;
    next = b.key.index + 1;
  }
}

}  // namespace quorv::lines
