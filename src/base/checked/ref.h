#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <atomic>
#include <cstdint>

namespace quorv::checked {

// Called when a reference-counted object is finalised. (Named apart from its one operation, which C++ would take for
// a constructor.)
class OnFinalizeHandler {
 public:
  virtual ~OnFinalizeHandler() = default;
  virtual void OnFinalize() = 0;
};

// A reference count with counters of reads and writes in progress, which catch use after release, and a finaliser
// that may be postponed. Every misuse (a count below zero, a read or write without a reference, two writes at once,
// finalisation while referenced) ends the process with a fixed message.
class RefCount {
 public:
  RefCount() = default;
  RefCount(const RefCount&) = delete;
  RefCount& operator=(const RefCount&) = delete;

  void IncRef() { ref_.fetch_add(1, std::memory_order_acq_rel); }
  void DecRef();
  // Ownership moves without a change of count.
  void MoveRef() {}
  int32_t NumRef() const { return ref_.load(std::memory_order_acquire); }
  int32_t NumReaders() const { return reads_.load(std::memory_order_acquire); }
  int32_t NumWriters() const { return writes_.load(std::memory_order_acquire); }

  // Reads change only the read counter, so they work on a const object.
  void IncReads() const;
  void DecReads() const;
  void IncWrites();
  void DecWrites();

  // Finalises now, or once every open delay is closed. The count must be 0.
  void Finalize();
  // Postpones finalisation until the returned closer is closed (the closer is this object).
  RefCount* DelayFinalizer();
  // Closes one delay; finalises when finalisation was asked for and no delay is left.
  void Close();

  OnFinalizeHandler* GetOnFinalize() const { return on_finalize_.load(std::memory_order_acquire); }
  void SetOnFinalize(OnFinalizeHandler* f) { on_finalize_.store(f, std::memory_order_release); }

 private:
  // Runs with the mutex released: the finaliser may hand the object back to a pool that deletes it, so nothing of
  // this object is touched once the callback starts.
  void FinalizeAndUnlock() ABSL_UNLOCK_FUNCTION(mu_);

  std::atomic<int32_t> ref_{0};
  mutable std::atomic<int32_t> reads_{0};
  std::atomic<int32_t> writes_{0};
  std::atomic<OnFinalizeHandler*> on_finalize_{nullptr};
  absl::Mutex mu_;
  bool called_ ABSL_GUARDED_BY(mu_) = false;
  int32_t delay_ref_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace quorv::checked
