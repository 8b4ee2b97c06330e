/*
 * Moves byte buffers in and out of a free list, so their grown arrays are reused without copying.
 */
#include "base/bytes/pool.h"

#include <optional>

#include "base/pool/free_list.h"

namespace quorv::bytes {
namespace {

class SyncBufPool final : public Pool {
 public:
  SyncBufPool(int init_cap, int max_cap) : p_([init_cap, max_cap] { return Slot(Buffer(init_cap, max_cap)); }) {}

  // The dereference relies on the factory and Put both supplying engaged slots.
  Buffer Get() override { return std::move(*p_.Get()); }
  void Put(Buffer b) override {
    // Runs before storing, so an array grown past max_cap is not held while idle.
    b.Reset();
    p_.Put(Slot(std::move(b)));
  }

 private:
  // The free list needs a default-constructible element.
  using Slot = std::optional<Buffer>;
  pool::FreeList<Slot> p_;
};

}  // namespace

std::unique_ptr<Pool> NewPool(int init_cap, int max_cap) { return std::make_unique<SyncBufPool>(init_cap, max_cap); }

}  // namespace quorv::bytes
