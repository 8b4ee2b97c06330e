#include "core/instrument/prom/quantile_stream.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace quorv::instrument::prom {
namespace {
constexpr size_t kBufferCap = 500;
}

QuantileStream::QuantileStream(std::vector<Objective> targets) : targets_(std::move(targets)) {
  buffer_.reserve(kBufferCap);
}

double QuantileStream::Invariant(double r) const {
  double m = DBL_MAX;
  for (const Objective& t : targets_) {
    double f;
    if (t.quantile * n_ <= r) {
      f = (2 * t.error * r) / t.quantile;
    } else {
      f = (2 * t.error * (n_ - r)) / (1 - t.quantile);
    }
    m = std::min(m, f);
  }
  return m;
}

void QuantileStream::Insert(double v) {
  buffer_.push_back({v, 1, 0});
  sorted_ = false;
  if (buffer_.size() == kBufferCap) Flush();
}

void QuantileStream::InsertSorted(const std::vector<double>& sorted) {
  // Small sets stay in the buffer, where queries are exact; a full batch is merged without sorting again.
  if (buffer_.size() + sorted.size() > kBufferCap) Flush();
  const bool was_empty = buffer_.empty();
  for (double v : sorted) buffer_.push_back({v, 1, 0});
  sorted_ = was_empty || (sorted_ && sorted.empty());
  if (buffer_.size() >= kBufferCap) Flush();
}

void QuantileStream::Flush() {
  if (!sorted_) {
    std::sort(buffer_.begin(), buffer_.end(), [](const Sample& a, const Sample& b) { return a.value < b.value; });
    sorted_ = true;
  }
  Merge();
  buffer_.clear();
}

// Merges the sorted buffer into the list in one pass; a sample inserted before larger ones gets the rank error
// the invariant allows at its place, one appended at the end none.
void QuantileStream::Merge() {
  std::vector<Sample> merged;
  merged.reserve(list_.size() + buffer_.size());
  double r = 0;
  size_t j = 0;
  for (const Sample& s : buffer_) {
    while (j < list_.size() && list_[j].value <= s.value) {
      r += list_[j].width;
      merged.push_back(list_[j++]);
    }
    double delta = j < list_.size() ? std::max(s.delta, std::floor(Invariant(r)) - 1) : 0;
    merged.push_back({s.value, s.width, delta});
    n_ += s.width;
    r += s.width;
  }
  merged.insert(merged.end(), list_.begin() + static_cast<std::ptrdiff_t>(j), list_.end());
  list_.swap(merged);
  Compress();
}

// From the largest value down, folds each sample into its right neighbour while the invariant allows it.
void QuantileStream::Compress() {
  if (list_.size() < 2) return;
  std::vector<Sample> kept;
  kept.reserve(list_.size());
  Sample x = list_.back();
  double r = n_ - 1 - x.width;
  for (size_t k = list_.size() - 1; k-- > 0;) {
    const Sample& c = list_[k];
    if (c.width + x.width + x.delta <= Invariant(r)) {
      x.width += c.width;
    } else {
      kept.push_back(x);
      x = c;
    }
    r -= c.width;
  }
  kept.push_back(x);
  std::reverse(kept.begin(), kept.end());
  list_.swap(kept);
}

double QuantileStream::Query(double q) {
  if (list_.empty()) {
    // Nothing merged yet: the buffer itself answers exactly.
    if (buffer_.empty()) return 0;
    if (!sorted_) {
      std::sort(buffer_.begin(), buffer_.end(), [](const Sample& a, const Sample& b) { return a.value < b.value; });
      sorted_ = true;
    }
    auto i = static_cast<size_t>(std::ceil(static_cast<double>(buffer_.size()) * q));
    if (i > 0) --i;
    if (i >= buffer_.size()) i = buffer_.size() - 1;
    return buffer_[i].value;
  }
  Flush();
  double t = std::ceil(q * n_);
  t += std::ceil(Invariant(t) / 2);
  const Sample* p = &list_[0];
  double r = 0;
  for (size_t k = 1; k < list_.size(); ++k) {
    const Sample& c = list_[k];
    r += p->width;
    if (r + c.width + c.delta > t) return p->value;
    p = &c;
  }
  return p->value;
}

void QuantileStream::Reset() {
  list_.clear();
  buffer_.clear();
  n_ = 0;
  sorted_ = false;
}

}  // namespace quorv::instrument::prom
