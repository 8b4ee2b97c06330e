// The protobuf buffer's reads, in an order the input chooses: its first byte says how many of the next bytes are
// operations, the rest is what they read. The fast varint read must agree with the plain loop, no read may move
// past the end, and a view must lie inside the bytes read.
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/proto/buffer.h"

namespace {

using quorv::proto::Buffer;

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "buffer read is inconsistent: %s\n", what);
    std::abort();
  }
}

template <class R>
void Consume(const R& r) {
  if (r) (void)*r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t n_ops = std::min<size_t>(data[0] % 32, size - 1);
  std::span<const uint8_t> ops(data + 1, n_ops);
  std::span<const uint8_t> in(data + 1 + n_ops, size - 1 - n_ops);

  Buffer fast = quorv::proto::NewBuffer(in);
  Buffer slow = quorv::proto::NewBuffer(in);
  std::vector<uint64_t> u64;
  std::vector<int64_t> i64;
  std::vector<double> f64;
  for (uint8_t op : ops) {
    const int64_t before = fast.Index();
    switch (op % 12) {
      case 0: {
        auto a = fast.DecodeVarint();
        auto b = slow.DecodeVarintSlow();
        Require(a.has_value() == b.has_value(), "varint: fast and plain reads disagree on failure");
        if (a) Require(*a == *b, "varint: fast and plain reads disagree on the value");
        Require(fast.Index() == slow.Index(), "varint: fast and plain reads end at different places");
        continue;
      }
      case 1: Consume(fast.DecodeTagAndWireType()); break;
      case 2: Consume(fast.DecodeFixed64()); break;
      case 3: Consume(fast.DecodeFixed32()); break;
      case 4: Consume(fast.DecodeZigzag64()); break;
      case 5: Consume(fast.DecodeZigzag32()); break;
      case 6: {
        auto r = fast.DecodeRawBytes();
        if (r && !r->empty())
          Require(r->data() >= in.data() && r->data() + r->size() <= in.data() + in.size(),
                  "raw bytes: view outside the input");
        break;
      }
      case 7: Consume(fast.DecodeRawBytesAlloc()); break;
      case 8: {
        auto r = fast.DecodeUnknown(fast.Index());
        Require(fast.Index() == before, "unknown field: the index moved");
        if (r) (void)fast.Skip(*r);
        break;
      }
      case 9: (void)fast.DecodePackedVarint(u64); break;
      case 10: (void)fast.DecodePackedZigzag64(i64); break;
      default: (void)fast.DecodePackedDouble(f64); break;
    }
    Require(fast.Index() >= before, "a read moved backwards");
    Require(static_cast<size_t>(fast.Index()) <= in.size(), "a read moved past the end");
    // Keep the plain reader at the same place for the next varint comparison.
    slow.Reset(in);
    Require(slow.Skip(fast.Index()), "cannot follow the index");
  }
  (void)fast.DecodePackedFixed64(u64);
  return 0;
}
