// Encoding a full-size write request (768 KiB) by hand and through the generated code, and decoding it back.
// Allocations are counted with a replaced global operator new; the hand path must make none once its buffer is
// warm.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "base/proto/buffer.h"
#include "prompb/remote.pb.h"
#include "wire/codec.h"
#include "wire/prompb/write_request.h"
#include "wire/varint.h"

namespace {
// Atomic because the replaced operator new serves all threads of the process, the benchmark
// library's included.
std::atomic<uint64_t> allocations{0};
}  // namespace

// Every allocation goes through malloc here, so free is the matching release.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  // Relaxed order is enough, as the counter guards no other data.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc may return null for zero bytes, while operator new must return a non-null pointer, so
  // an empty request asks for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form, so an array allocation is counted once.
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// The sized forms ignore the size, which free does not need.
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace quorv::wire {
namespace {

constexpr size_t kTarget = proto::MaxWriteRequestMessage;

// Series as a scrape produces them: a handful of labels, one sample, the extension fields a scrape sets.
prompb::WriteRequest Request() {
  prompb::WriteRequest req;
  size_t size = 0;
  for (int i = 0; size < kTarget; ++i) {
    prompb::TimeSeries ts;
    ts.labels = {{"__name__", "http_server_requests_seconds_bucket"},
                 {"instance", "10.1.2.3:8080"},
                 {"job", "kubernetes-pods"},
                 {"le", std::to_string(i % 20)},
                 {"namespace", "payments"},
                 {"pod", "payments-api-7d9f8b6c5-" + std::to_string(i)}};
    ts.samples = {{static_cast<double>(i) * 1.25, 1700000000000 + i}};
    ts.type = quorvprometheus::HISTOGRAM;
    ts.staleness_markers_enabled = true;
    ts.scrape_interval = Duration{30, 0};
    size_t n = ts.Size();
    // The encoded size of one entry in the request: a one-byte tag, the length as a varint, then
    // the series. A series of 200 bytes needs a two-byte length and takes 203.
    size_t record = 1 + VarintLen(n) + n;
    // Checked before the series is added, so the request ends just under the target and never
    // above it. The index in the pod name keeps the series distinct.
    if (size + record > kTarget) break;
    size += record;
    req.timeseries.push_back(std::move(ts));
  }
  return req;
}

// Built on first use and deliberately not freed, so the reference holds until the process exits.
// The benchmarks call this before reading the allocation counter, which keeps the construction out
// of their counts.
const prompb::WriteRequest& Fixture() {
  static const auto* req = new prompb::WriteRequest(Request());
  return *req;
}

// Call this after the loop with the counter value read just before it. The byte count is that of
// one iteration and is multiplied here.
void Report(benchmark::State& state, uint64_t allocs_before, size_t bytes) {
  const auto series = static_cast<double>(Fixture().timeseries.size());
  const double iterations = static_cast<double>(state.iterations());
  state.counters["series"] = series;
  state.counters["allocs_per_iter"] = static_cast<double>(allocations.load() - allocs_before) / iterations;
  state.counters["allocs_per_series"] = static_cast<double>(allocations.load() - allocs_before) / (iterations * series);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_HandEncode(benchmark::State& state) {
  const auto& req = Fixture();
  proto::Buffer out;
  req.MarshalTo(out);  // warm: the buffer keeps its capacity from here on
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    out.ResetEncode();
    req.MarshalTo(out);
    benchmark::DoNotOptimize(out.Bytes().data());
  }
  // The buffer is reset on each pass, so its length is that of a single message.
  Report(state, before, out.Len());
}
BENCHMARK(BM_HandEncode);

void BM_GeneratedEncode(benchmark::State& state) {
  quorvprometheus::WriteRequest msg;
  // The generated message is filled from the hand encoder's bytes, so both paths encode the same
  // content.
  msg.ParseFromString(Fixture().Marshal());
  std::string out(msg.ByteSizeLong(), '\0');
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    // Computing the size is part of encoding a message, so it stays inside the timed loop. The
    // message does not change, so the resize below is not reached after the initial sizing.
    const size_t n = msg.ByteSizeLong();
    if (out.size() < n) out.resize(n);
    msg.SerializeToArray(out.data(), static_cast<int>(n));
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, before, out.size());
}
BENCHMARK(BM_GeneratedEncode);

void BM_DescriptorCodecEncode(benchmark::State& state) {
  quorvprometheus::WriteRequest msg;
  msg.ParseFromString(Fixture().Marshal());
  // The size is computed once here, outside the timed loop, and the output has exactly that
  // length. BM_GeneratedEncode repeats its size computation on each pass, which matters when
  // comparing the two.
  std::string out(Size(msg), '\0');
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    MarshalTo(msg, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, before, out.size());
}
BENCHMARK(BM_DescriptorCodecEncode);

void BM_HandDecode(benchmark::State& state) {
  const std::string bytes = Fixture().Marshal();
  // A view over the string above, which must stay alive and unchanged while the loop runs.
  const std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    // A new request each time, so the allocations of its lists are counted in full instead of
    // being saved by reused capacity.
    prompb::WriteRequest req;
    benchmark::DoNotOptimize(req.Unmarshal(in));
  }
  Report(state, before, bytes.size());
}
BENCHMARK(BM_HandDecode);

void BM_GeneratedDecode(benchmark::State& state) {
  const std::string bytes = Fixture().Marshal();
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    // Constructed inside the loop for the same reason as in BM_HandDecode, which keeps the two
    // decoders comparable.
    quorvprometheus::WriteRequest msg;
    benchmark::DoNotOptimize(msg.ParseFromString(bytes));
  }
  Report(state, before, bytes.size());
}
BENCHMARK(BM_GeneratedDecode);

}  // namespace
}  // namespace quorv::wire
