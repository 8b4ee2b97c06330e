// The cost of one remote-write POST on the HTTP client's own thread (sending the head and body, reading the answer,
// handing it back), against a receiver on loopback that reads each request and answers 204 at once.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <fstream>
#include <string>

#include "delivery/promremote/http_client.h"
#include "delivery/testing/raw_receiver.h"

namespace {

using namespace quorv;
// Nanoseconds on the CPU of this process's thread of the given name; 0 when there is none.
uint64_t ThreadCPU(const std::string& name) {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  uint64_t ns = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(dir + "/comm"), comm);
    if (comm != name) continue;
    std::ifstream(dir + "/schedstat") >> ns;
    break;
  }
  closedir(d);
  return ns;
}

// A write request of range(0) bytes, as the remote-write client posts it, one after the other.
void BM_RemoteWritePost(benchmark::State& state) {
  delivery::testing::RawReceiver sink({}, /*keep=*/false);
  delivery::promremote::CurlHTTPClient client(std::chrono::seconds(10));
  const std::vector<uint8_t> body(static_cast<size_t>(state.range(0)), 0x5a);
  const std::string url = sink.URL();
  delivery::promremote::HTTPRequest req;
  req.url = url;
  req.headers = {{"Content-Type", "application/x-protobuf"}, {"Content-Length", std::to_string(body.size())},
                 {"User-Agent", "quorvcollector/bench"},     {"X-Prometheus-Remote-Write-Version", "0.1.0"},
                 {"X-Quorvant-Metrics-Encoding", "12"},      {"Content-Encoding", "snappy"}};
  req.body = body;
  // The first request connects; the measured ones reuse the connection.
  if (auto r = client.Post(delivery::Context(), req); !r || r->status != 204) {
    const std::string why = r ? "status " + std::to_string(r->status) : std::string(r.error().Message());
    state.SkipWithError(why.c_str());
    return;
  }
  const uint64_t before = ThreadCPU("quorv-remotewr");
  for (auto _ : state) {
    auto r = client.Post(delivery::Context(), req);
    if (!r || r->status != 204) {
      state.SkipWithError("failed request");
      break;
    }
  }
  const uint64_t after = ThreadCPU("quorv-remotewr");
  state.counters["http_thread_us"] =
      benchmark::Counter(static_cast<double>(after - before) / 1e3 / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RemoteWritePost)->Arg(4 << 10)->Arg(74 << 10)->Arg(256 << 10)->Arg(1 << 20)->UseRealTime();

}  // namespace
