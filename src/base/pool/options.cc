#include "base/pool/options.h"

#include "base/pool/misuse.h"

namespace quorv::pool {

ObjectPoolOptions::ObjectPoolOptions()
    : instrument_opts_(NoopMetricsScope()),
      on_pool_access_error_fn_([](const Error& err) { FatalMisuse(err.Message()); }) {}

ObjectPoolOptions ObjectPoolOptions::SetDynamic(bool v) const {
  ObjectPoolOptions o = *this;
  o.dynamic_ = v;
  return o;
}

ObjectPoolOptions ObjectPoolOptions::SetInstrumentOptions(std::shared_ptr<MetricsScope> v) const {
  ObjectPoolOptions o = *this;
  o.instrument_opts_ = v ? std::move(v) : NoopMetricsScope();
  return o;
}

ObjectPoolOptions ObjectPoolOptions::SetOnPoolAccessErrorFn(pool::OnPoolAccessErrorFn v) const {
  ObjectPoolOptions o = *this;
  o.on_pool_access_error_fn_ = std::move(v);
  return o;
}

ObjectPoolOptions ObjectPoolOptions::SetRefillHighWatermark(double v) const {
  ObjectPoolOptions o = *this;
  o.refill_high_watermark_ = v;
  return o;
}

ObjectPoolOptions ObjectPoolOptions::SetRefillLowWatermark(double v) const {
  ObjectPoolOptions o = *this;
  o.refill_low_watermark_ = v;
  return o;
}

ObjectPoolOptions ObjectPoolOptions::SetSize(int v) const {
  ObjectPoolOptions o = *this;
  o.size_ = v;
  return o;
}

ObjectPoolOptions ObjectPoolOptions::SetSkipFillOnInit(bool v) const {
  ObjectPoolOptions o = *this;
  o.skip_fill_on_init_ = v;
  return o;
}

}  // namespace quorv::pool
