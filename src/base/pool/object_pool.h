#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/pool/free_list.h"
#include "base/pool/misuse.h"
#include "base/pool/options.h"
#include "base/pool/pool.h"

namespace quorv::pool {

// The gauges of a fixed pool are sampled on about one Get in this many.
inline constexpr uint32_t sampleObjectPoolLengthEvery = 2048;

namespace internal {
// A fast per-thread random draw in [0, n).
uint32_t FastRandN(uint32_t n);
}  // namespace internal

// A fixed-size pool: at most `size` idle objects, filled at Init unless told not to, refilled in the background once
// it falls to the low watermark. An empty pool makes a new object; a full one drops what is returned. The idle
// objects sit in the sharded free list, bounded to `size` in all, so threads do not meet on one queue head.
template <class T>
class FixedObjectPool final : public ObjectPool<T> {
 public:
  explicit FixedObjectPool(const ObjectPoolOptions& opts) : state_(std::make_shared<State>(opts)) {}

  void Init(Allocator<T> alloc) override {
    State& s = *state_;
    bool expected = false;
    if (!s.initialized.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      s.on_error(ErrPoolAlreadyInitialized());
      return;
    }
    auto values = std::make_unique<FreeList<T>>(nullptr, static_cast<size_t>(s.size > 0 ? s.size : 1));
    if (!s.skip_fill_on_init) {
      for (int i = 0; i < s.size; ++i) values->Put(alloc());
    }
    s.alloc = std::move(alloc);
    s.free->Update(static_cast<double>(values->IdleCount()));
    s.total->Update(static_cast<double>(s.size));
    s.values_owner = std::move(values);
    s.values.store(s.values_owner.get(), std::memory_order_release);
  }

  T Get() override {
    State& s = *state_;
    s.get->Inc(1);
    if (s.size == 0) {
      s.get_on_empty->Inc(1);
      return s.Alloc();
    }
    FreeList<T>* values = s.values.load(std::memory_order_acquire);
    T out{};
    if (values == nullptr || !values->TryGet(out)) {
      out = s.Alloc();
      s.get_on_empty->Inc(1);
    }
    if (values == nullptr) return out;
    if (internal::FastRandN(sampleObjectPoolLengthEvery) == 0) {
      s.free->Update(static_cast<double>(values->IdleCount()));
      s.total->Update(static_cast<double>(s.size));
    }
    if (s.refill_low_watermark > 0 && values->IdleCount() <= static_cast<size_t>(s.refill_low_watermark)) TryFill();
    return out;
  }

  void Put(T object) override {
    State& s = *state_;
    FreeList<T>* values = s.values.load(std::memory_order_acquire);
    if (values == nullptr) {
      s.on_error(ErrPoolAccessBeforeInitialized());
      return;
    }
    s.put->Inc(1);
    if (s.size == 0) return;
    if (!values->Put(std::move(object))) s.put_on_full->Inc(1);
  }

  int RefillLowWatermark() const { return state_->refill_low_watermark; }
  int RefillHighWatermark() const { return state_->refill_high_watermark; }
  // Idle objects now (approximate under concurrent use).
  size_t Len() const {
    auto* v = state_->values.load(std::memory_order_acquire);
    return v ? v->IdleCount() : 0;
  }
  bool Filling() const { return state_->filling.load(std::memory_order_acquire); }

 private:
  struct State {
    explicit State(const ObjectPoolOptions& opts)
        : on_error(opts.OnPoolAccessErrorFn()),
          size(opts.Size()),
          skip_fill_on_init(opts.SkipFillOnInit()),
          refill_low_watermark(
              static_cast<int>(std::ceil(static_cast<double>(opts.Size()) * opts.RefillLowWatermark()))),
          refill_high_watermark(
              static_cast<int>(std::ceil(static_cast<double>(opts.Size()) * opts.RefillHighWatermark()))) {
      const auto& scope = opts.InstrumentOptions();
      free = scope->Gauge("free");
      total = scope->Gauge("total");
      get_on_empty = scope->Counter("get-on-empty");
      put_on_full = scope->Counter("put-on-full");
      get = scope->Counter("get");
      put = scope->Counter("put");
      background_put = scope->Counter("background-put");
      free->Update(0);
      total->Update(static_cast<double>(size));
      if (!on_error) on_error = [](const Error& err) { FatalMisuse(err.Message()); };
    }

    T Alloc() {
      if (!alloc) {
        on_error(ErrPoolAccessBeforeInitialized());
        return T{};
      }
      return alloc();
    }

    // The hot field sits alone on its cache line.
    alignas(64) std::atomic<FreeList<T>*> values{nullptr};
    alignas(64) std::unique_ptr<FreeList<T>> values_owner;
    Allocator<T> alloc;
    std::shared_ptr<metrics::Gauge> free, total;
    std::shared_ptr<metrics::Counter> get_on_empty, put_on_full, get, put, background_put;
    OnPoolAccessErrorFn on_error;
    int size;
    bool skip_fill_on_init;
    int refill_low_watermark;
    int refill_high_watermark;
    std::atomic<bool> filling{false};
    std::atomic<bool> initialized{false};
  };

  // At most one refill runs per pool; it holds the pool's state, so it may outlive the pool object.
  void TryFill() {
    bool expected = false;
    if (!state_->filling.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
    std::thread([state = state_] {
      FreeList<T>* values = state->values.load(std::memory_order_acquire);
      int64_t added = 0;
      bool full = false;
      while (values->IdleCount() < static_cast<size_t>(state->refill_high_watermark)) {
        if (!values->Put(state->alloc())) {
          full = true;
          break;
        }
        ++added;
      }
      if (!full) state->background_put->Inc(added);
      state->filling.store(false, std::memory_order_release);
    }).detach();
  }

  std::shared_ptr<State> state_;
};

// No options or dynamic options: an uninitialised typed pool. Otherwise a fixed-size pool.
template <class T>
std::unique_ptr<ObjectPool<T>> NewObjectPool(const std::optional<ObjectPoolOptions>& opts = std::nullopt) {
  ObjectPoolOptions o = opts.value_or(NewObjectPoolOptions());
  if (o.Dynamic()) return NewPool<T>();
  return std::make_unique<FixedObjectPool<T>>(o);
}

}  // namespace quorv::pool
