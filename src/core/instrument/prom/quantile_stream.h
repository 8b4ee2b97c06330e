#pragma once

#include <cstddef>
#include <vector>

#include "core/instrument/scope/reporter.h"

// Targeted quantiles over a stream of values (Cormode, Korn, Muthukrishnan, Srivastava: "Effective Computation of
// Biased Quantiles over Data Streams"), within a chosen error per target quantile and in bounded memory.
namespace quorv::instrument::prom {

// A target quantile and the allowed absolute error of its rank, as a fraction.
using Objective = scope::Objective;

class QuantileStream {
 public:
  explicit QuantileStream(std::vector<Objective> targets);

  void Insert(double v);
  // Inserts values that are already sorted ascending, at once.
  void InsertSorted(const std::vector<double>& sorted);
  // The estimate for quantile q; 0 when nothing was inserted.
  double Query(double q);
  void Reset();
  size_t Count() const { return buffer_.size() + static_cast<size_t>(n_); }

 private:
  struct Sample {
    double value;
    double width;
    double delta;
  };

  double Invariant(double r) const;
  void Flush();
  void Merge();
  void Compress();

  std::vector<Objective> targets_;
  std::vector<Sample> buffer_;  // unsorted recent values, merged when full
  std::vector<Sample> list_;
  double n_ = 0;
  bool sorted_ = false;
};

}  // namespace quorv::instrument::prom
