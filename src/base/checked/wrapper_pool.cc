/*
 * Lends out pooled Bytes wrappers: Init's factory makes them with options that name this pool as
 * finaliser, Get points one at the caller's bytes, and FinalizeBytes puts it back.
 */
#include "base/checked/wrapper_pool.h"

namespace quorv::checked {
namespace {

class CheckedPool final : public CheckedBytesWrapperPool, private BytesFinalizer {
 public:
  explicit CheckedPool(const pool::ObjectPoolOptions& opts)
      : pool_(pool::NewObjectPool<std::unique_ptr<Bytes>>(opts)),
        opts_(std::make_shared<const BytesOptions>(BytesOptions().SetFinalizer(this))) {}

  void Init() override {
    pool_->Init([opts = opts_] { return NewBytes({}, opts); });
  }

  Bytes* Get(std::span<const uint8_t> b) override {
    Bytes* w = pool_->Get().release();
    // The reference spans only the Reset, so the count leaves as it came.
    w->IncRef();
    w->Reset(b);
    w->DecRef();
    return w;
  }

 private:
  void FinalizeBytes(Bytes* b) override {
    b->IncRef();
    // An idle wrapper keeps no view of the borrowed array.
    b->Reset(std::span<const uint8_t>());
    b->DecRef();
    pool_->Put(std::unique_ptr<Bytes>(b));
  }

  std::unique_ptr<pool::ObjectPool<std::unique_ptr<Bytes>>> pool_;
  std::shared_ptr<const BytesOptions> opts_;
};

}  // namespace

std::unique_ptr<CheckedBytesWrapperPool> NewCheckedBytesWrapperPool(const pool::ObjectPoolOptions& opts) {
  return std::make_unique<CheckedPool>(opts);
}

}  // namespace quorv::checked
