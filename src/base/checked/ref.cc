/*
 * Counts references, reads and writes with atomics, and guards the finalisation state with a
 * mutex. The read and write calls change their own counter first and then load the reference
 * count, so a start or finish without a reference is reported. Finalize and Close both end in
 * FinalizeAndUnlock, whichever of them finds the request made and no delay open.
 */
#include "base/checked/ref.h"

#include <fmt/format.h>

#include "base/pool/misuse.h"

namespace quorv::checked {

using pool::FatalMisuse;

void RefCount::DecRef() {
  int32_t n = ref_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n < 0) FatalMisuse(fmt::format("negative ref count, ref={}", n));
}

void RefCount::IncReads() const {
  int32_t n = reads_.fetch_add(1, std::memory_order_acq_rel) + 1;
  int32_t ref = NumRef();
  if (n > 0 && ref < 1) FatalMisuse(fmt::format("read after free: reads={}, ref={}", n, ref));
}

void RefCount::DecReads() const {
  int32_t n = reads_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  int32_t ref = NumRef();
  if (ref < 1) FatalMisuse(fmt::format("read finish after free: reads={}, ref={}", n, ref));
}

void RefCount::IncWrites() {
  int32_t n = writes_.fetch_add(1, std::memory_order_acq_rel) + 1;
  int32_t ref = NumRef();
  if (n > 0 && ref < 1) FatalMisuse(fmt::format("write after free: writes={}, ref={}", n, ref));
  if (n > 1) FatalMisuse(fmt::format("double write: writes={}, ref={}", n, ref));
}

void RefCount::DecWrites() {
  int32_t n = writes_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  int32_t ref = NumRef();
  if (ref < 1) FatalMisuse(fmt::format("write finish after free: writes={}, ref={}", n, ref));
}

void RefCount::Finalize() {
  int32_t ref = NumRef();
  if (ref != 0) FatalMisuse(fmt::format("finalize before zero ref count, ref={}", ref));
  // Locked by hand because FinalizeAndUnlock takes over the held mutex and releases it before the
  // callback, which a scoped lock could not do.
  mu_.Lock();
  called_ = true;
  if (delay_ref_ == 0) return FinalizeAndUnlock();
  mu_.Unlock();
}

RefCount* RefCount::DelayFinalizer() {
  absl::MutexLock lock(&mu_);
  ++delay_ref_;
  return this;
}

void RefCount::Close() {
  mu_.Lock();
  --delay_ref_;
  // With two delays open when Finalize runs, the first Close leaves 1 and just unlocks; the second
  // reaches 0 and finalises.
  if (called_ && delay_ref_ == 0) return FinalizeAndUnlock();
  mu_.Unlock();
}

void RefCount::FinalizeAndUnlock() {
  // Cleared first, so the object can be used and finalised again once it comes back from its pool.
  called_ = false;
  OnFinalizeHandler* f = GetOnFinalize();
  mu_.Unlock();
  if (f != nullptr) f->OnFinalize();
}

}  // namespace quorv::checked
