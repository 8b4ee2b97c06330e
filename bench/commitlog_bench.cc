// Per-entry cost of the retry buffer's commit log: encoding, writing (buffered chunks, no sync) and reading back.
// The allocs counter shows that the warm paths allocate nothing per entry.
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_counter.h"
#include "base/ident/identifier.h"
#include "retry/commitlog/decoder.h"
#include "retry/commitlog/encoder.h"
#include "retry/commitlog/reader.h"
#include "retry/commitlog/testing/fixtures.h"
#include "retry/commitlog/writer.h"

namespace {

namespace cl = quorv::retry::commitlog;

// A payload of the size a retried remote-write body often has after compression.
const std::string kPayload(2048, 'p');

// The result is a view into kPayload, not a copy; it stays valid because that string is a constant
// of namespace scope.
cl::Annotation Payload() {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kPayload.data()), kPayload.size());
}

cl::Options BenchOptions(const std::string& dir) {
  return cl::NewOptions().SetFilesystemOptions(cl::NewFilesystemOptions().SetFilePathPrefix(dir));
}

void BM_EncodeDecodeLogEntryFast(benchmark::State& state) {
  std::vector<uint8_t> buf;
  // Reserved ahead of the counter reading, with ample room for the 2048-byte annotation, so that
  // growing the buffer does not show up as an allocation per entry.
  buf.reserve(16384);
  const cl::schema::LogEntry e{
      .Index = 103, .Create = 1, .Timestamp = 2, .Value = 3600, .Unit = 1, .Annotation = Payload()};
  const uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) {
    // Clearing keeps the capacity. Without it the entries would pile up and the buffer would have
    // to grow.
    buf.clear();
    (void)cl::EncodeLogEntryFast(buf, e);
    auto back = cl::DecodeLogEntryFast(buf);
    benchmark::DoNotOptimize(back);
  }
  state.counters["allocs"] = bench_alloc::PerIteration(state, before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeDecodeLogEntryFast);

void BM_WriterWrite(benchmark::State& state) {
  cl::testing::TempDir dir;
  cl::Writer w(nullptr, BenchOptions(dir.path()));
  (void)w.Open();
  quorv::ident::BytesID ns("default");
  quorv::ident::BytesID id("tenant");
  // The series holds pointers to ns and id, so both must outlive every write made with it.
  const cl::Series s{.UniqueIndex = 103, .Namespace = &ns, .ID = &id};
  // Warm: the first write of a series carries its metadata.
  (void)w.Write(s, {}, quorv::timeunit::Second, Payload());
  const uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) {
    if (quorv::Error e = w.Write(s, {.TimestampNanos = 1, .Value = 3600}, quorv::timeunit::Second, Payload())) {
      state.SkipWithError(e.Message().c_str());
      // SkipWithError only marks the run as failed and does not leave the loop, so the break is
      // needed to stop writing.
      break;
    }
  }
  state.counters["allocs"] = bench_alloc::PerIteration(state, before);
  state.SetItemsProcessed(state.iterations());
  // Only payload bytes count towards throughput, not what the log adds around them.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayload.size()));
  (void)w.Close();
}
BENCHMARK(BM_WriterWrite);

void BM_ReaderRead(benchmark::State& state) {
  cl::testing::TempDir dir;
  const cl::Options opts = BenchOptions(dir.path());
  constexpr int kEntries = 10000;
  // Declared outside the block because the writer ends there: the file is complete and closed
  // before a reader opens it.
  std::string path;
  {
    cl::Writer w(nullptr, opts);
    auto f = w.Open();
    path = f->FilePath;
    quorv::ident::BytesID ns("default");
    quorv::ident::BytesID id("tenant");
    // The index cycles through 100 to 103, so the entries belong to four series in turn.
    for (int i = 0; i < kEntries; ++i) {
      (void)w.Write({.UniqueIndex = static_cast<uint64_t>(100 + i % 4), .Namespace = &ns, .ID = &id},
                    {.TimestampNanos = i, .Value = 3600}, quorv::timeunit::Second, Payload());
    }
    (void)w.Close();
  }
  uint64_t allocs = 0;
  for (auto _ : state) {
    // Each iteration reads the whole file from its start with a new reader. Opening and closing
    // are therefore part of the measured time, but the allocation counter is read only around the
    // Read loop.
    cl::Reader r(cl::NewReaderOptions(opts, true));
    (void)r.Open(path);
    const uint64_t before = bench_alloc::t_allocs;
    for (int i = 0; i < kEntries; ++i) {
      auto e = r.Read();
      benchmark::DoNotOptimize(e);
    }
    allocs += bench_alloc::t_allocs - before;
    (void)r.Close();
  }
  // Allocations are divided by all entries read: two iterations make 20000.
  state.counters["allocs_per_entry"] = static_cast<double>(allocs) / static_cast<double>(state.iterations() * kEntries);
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ReaderRead);

}  // namespace
