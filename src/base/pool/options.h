#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/errors/error.h"
#include "base/metrics/scope.h"

namespace quorv::pool {

// Called when a pool is misused (a second Init, access before Init).
using OnPoolAccessErrorFn = std::function<void(const Error&)>;

// A size that asks for a dynamic pool.
inline constexpr int DynamicPoolSize = -1;

// Options of an object pool: an immutable value; every setter returns a changed copy.
class ObjectPoolOptions {
 public:
  // Dynamic unless a size is set; misuse ends the process.
  ObjectPoolOptions();

  // True when the size is DynamicPoolSize or the dynamic flag is set.
  bool Dynamic() const { return size_ == DynamicPoolSize || dynamic_; }
  const std::shared_ptr<metrics::Scope>& InstrumentOptions() const { return instrument_opts_; }
  const pool::OnPoolAccessErrorFn& OnPoolAccessErrorFn() const { return on_pool_access_error_fn_; }
  // Fractions of the size.
  double RefillHighWatermark() const { return refill_high_watermark_; }
  double RefillLowWatermark() const { return refill_low_watermark_; }
  // DynamicPoolSize when dynamic.
  int Size() const { return dynamic_ ? DynamicPoolSize : size_; }
  bool SkipFillOnInit() const { return skip_fill_on_init_; }

  ObjectPoolOptions SetDynamic(bool v) const;
  ObjectPoolOptions SetInstrumentOptions(std::shared_ptr<metrics::Scope> v) const;
  ObjectPoolOptions SetOnPoolAccessErrorFn(pool::OnPoolAccessErrorFn v) const;
  ObjectPoolOptions SetRefillHighWatermark(double v) const;
  ObjectPoolOptions SetRefillLowWatermark(double v) const;
  ObjectPoolOptions SetSize(int v) const;
  ObjectPoolOptions SetSkipFillOnInit(bool v) const;

 private:
  // A copy with one field changed.
  template <class F, class V>
  ObjectPoolOptions With(F ObjectPoolOptions::*field, V v) const {
    ObjectPoolOptions o = *this;
    o.*field = std::move(v);
    return o;
  }

  int size_ = DynamicPoolSize;
  bool skip_fill_on_init_ = false;
  double refill_low_watermark_ = 0;
  double refill_high_watermark_ = 0;
  std::shared_ptr<metrics::Scope> instrument_opts_;
  pool::OnPoolAccessErrorFn on_pool_access_error_fn_;
  bool dynamic_ = false;
};

inline ObjectPoolOptions NewObjectPoolOptions() { return ObjectPoolOptions(); }

}  // namespace quorv::pool
