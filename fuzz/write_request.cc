// Remote-write request bodies (after snappy), through the hand-written decoder and the descriptor-driven codec. A
// request either decoder accepts must encode to bytes that decode back to the same encoding: what a decode keeps
// is exactly what an encode writes.
#include "wire/prompb/write_request.h"

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "prompb/remote.pb.h"
#include "wire/codec.h"

namespace {

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "write request codec: %s\n", what);
    std::abort();
  }
}

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);

  quorv::wire::prompb::WriteRequest req;
  if (!req.Unmarshal(in)) {
    quorv::proto::Buffer out;
    Require(req.MarshalTo(out) == req.Size(), "hand codec: MarshalTo and Size disagree");
    std::string once(out.View());
    quorv::wire::prompb::WriteRequest again;
    Require(!again.Unmarshal(Bytes(once)), "hand codec: its own encoding does not decode");
    Require(again.Marshal() == once, "hand codec: encoding changed on a second round");
  }

  quorvprometheus::WriteRequest msg;
  if (!quorv::wire::Unmarshal(in, &msg)) {
    std::string once = quorv::wire::Marshal(msg);
    Require(once.size() == quorv::wire::Size(msg), "descriptor codec: Marshal and Size disagree");
    quorvprometheus::WriteRequest again;
    Require(!quorv::wire::Unmarshal(Bytes(once), &again), "descriptor codec: its own encoding does not decode");
    Require(quorv::wire::Marshal(again) == once, "descriptor codec: encoding changed on a second round");
  }
  return 0;
}
