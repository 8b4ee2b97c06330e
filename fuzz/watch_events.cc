// Watch streams from the API server: any bytes, cut into pieces of any size, decode to the same events and the same
// verdict as when fed whole, and an event never outgrows the decoder's bound.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/kube/watch_decoder.h"

namespace {

struct Outcome {
  std::vector<std::string> events;
  bool failed = false;
};

Outcome Decode(std::string_view stream, size_t piece) {
  quorv::kube::WatchDecoder d(4096);
  Outcome o;
  while (!stream.empty() && !o.failed) {
    std::string_view in = stream.substr(0, piece);
    stream.remove_prefix(in.size());
    quorv::Error err = d.Feed(in, [&](quorv::kube::WatchEvent ev) {
      o.events.push_back(std::string(quorv::kube::EventTypeName(ev.type)) + ev.object->dump());
    });
    if (err) o.failed = true;
    if (d.Pending() > 4096) std::abort();
  }
  return o;
}

}  // namespace

// The first byte picks the piece size; the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = 1 + data[0] % 64;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  Outcome whole = Decode(stream, stream.size() + 1);
  Outcome cut = Decode(stream, piece);
  if (whole.failed != cut.failed || whole.events != cut.events) {
    std::fprintf(stderr, "pieces of %zu change the outcome\n", piece);
    std::abort();
  }
  return 0;
}
