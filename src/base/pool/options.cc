/*
 * Builds pool options by value: the setters go through With, which copies the object and changes
 * one field, so calls chain.
 */
#include "base/pool/options.h"

#include "base/pool/misuse.h"

namespace quorv::pool {

ObjectPoolOptions::ObjectPoolOptions()
    : instrument_opts_(metrics::NoopScope()),
      on_pool_access_error_fn_([](const Error& err) { FatalMisuse(err.Message()); }) {}

// The stored size survives: with size 10 and the flag set Size() gives -1, and clearing the flag
// gives 10 again.
ObjectPoolOptions ObjectPoolOptions::SetDynamic(bool v) const { return With(&ObjectPoolOptions::dynamic_, v); }

ObjectPoolOptions ObjectPoolOptions::SetInstrumentOptions(std::shared_ptr<metrics::Scope> v) const {
  // Null becomes the no-op scope because FixedObjectPool dereferences the scope unchecked.
  return With(&ObjectPoolOptions::instrument_opts_, v ? std::move(v) : metrics::NoopScope());
}

ObjectPoolOptions ObjectPoolOptions::SetOnPoolAccessErrorFn(pool::OnPoolAccessErrorFn v) const {
  // An empty function is stored as is; FixedObjectPool then substitutes one that ends the process.
  return With(&ObjectPoolOptions::on_pool_access_error_fn_, std::move(v));
}

ObjectPoolOptions ObjectPoolOptions::SetRefillHighWatermark(double v) const {
  return With(&ObjectPoolOptions::refill_high_watermark_, v);
}

ObjectPoolOptions ObjectPoolOptions::SetRefillLowWatermark(double v) const {
  return With(&ObjectPoolOptions::refill_low_watermark_, v);
}

ObjectPoolOptions ObjectPoolOptions::SetSize(int v) const { return With(&ObjectPoolOptions::size_, v); }

ObjectPoolOptions ObjectPoolOptions::SetSkipFillOnInit(bool v) const {
  return With(&ObjectPoolOptions::skip_fill_on_init_, v);
}

}  // namespace quorv::pool
