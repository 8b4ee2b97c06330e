/*
 * Recycles checked byte arrays through capacity buckets: new arrays carry options naming this pool
 * as their finaliser, so a finalised array comes back through FinalizeBytes, emptied and filed by
 * its capacity.
 */
#include "base/pool/checked_bytes.h"

#include "base/pool/bytes.h"

namespace quorv::pool {
namespace {

class CheckedBytesPoolImpl final : public CheckedBytesPool, private checked::BytesFinalizer {
 public:
  explicit CheckedBytesPoolImpl(std::span<const Bucket> buckets) : pool_(buckets) {}

  void Init() override {
    auto opts = std::make_shared<const checked::BytesOptions>(checked::BytesOptions().SetFinalizer(this));
    pool_.Init([opts](int capacity) {
      std::vector<uint8_t> v;
      // A negative capacity cast to size_t would become a huge reservation, so it counts as 0.
      v.reserve(static_cast<size_t>(capacity > 0 ? capacity : 0));
      return checked::NewBytes(std::move(v), opts);
    });
  }

  checked::Bytes* Get(int capacity) override { return pool_.Get(capacity).release(); }

 private:
  void FinalizeBytes(checked::Bytes* b) override {
    // The array arrives with count 0, so a reference is held around Resize and Cap.
    b->IncRef();
    b->Resize(0);
    int capacity = static_cast<int>(b->Cap());
    // Dropped before Put, since another thread may take the array as soon as it is pooled.
    b->DecRef();
    pool_.Put(std::unique_ptr<checked::Bytes>(b), capacity);
  }

  SizedPool<std::unique_ptr<checked::Bytes>> pool_;
};

}  // namespace

std::unique_ptr<CheckedBytesPool> NewCheckedBytesPoolWithBuckets(std::span<const Bucket> buckets) {
  return std::make_unique<CheckedBytesPoolImpl>(buckets);
}

std::unique_ptr<CheckedBytesPool> NewCheckedBytesPool() {
  return NewCheckedBytesPoolWithBuckets(DefaultStoreBytesBuckets());
}

}  // namespace quorv::pool
