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

void QuantileStream::Flush() {
  if (!sorted_) {
    std::sort(buffer_.begin(), buffer_.end(), [](const Sample& a, const Sample& b) { return a.value < b.value; });
    sorted_ = true;
  }
  Merge();
  buffer_.clear();
}

void QuantileStream::Merge() {
  double r = 0;
  size_t i = 0;
  for (const Sample& s : buffer_) {
    bool inserted = false;
    for (; i < list_.size(); ++i) {
      const Sample& c = list_[i];
      if (c.value > s.value) {
        list_.insert(list_.begin() + static_cast<std::ptrdiff_t>(i),
                     Sample{s.value, s.width, std::max(s.delta, std::floor(Invariant(r)) - 1)});
        ++i;
        inserted = true;
        break;
      }
      r += c.width;
    }
    if (!inserted) {
      list_.push_back({s.value, s.width, 0});
      ++i;
    }
    n_ += s.width;
    r += s.width;
  }
  Compress();
}

void QuantileStream::Compress() {
  if (list_.size() < 2) return;
  Sample x = list_.back();
  size_t xi = list_.size() - 1;
  double r = n_ - 1 - x.width;
  for (size_t k = list_.size() - 1; k-- > 0;) {
    Sample c = list_[k];
    if (c.width + x.width + x.delta <= Invariant(r)) {
      x.width += c.width;
      list_[xi] = x;
      list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(k));
      --xi;
    } else {
      x = c;
      xi = k;
    }
    r -= c.width;
  }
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
