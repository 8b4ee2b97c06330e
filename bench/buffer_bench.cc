// Hand-written protobuf writing and reading: a remote-write-like series (labels, one sample) written into reused
// buffers and read back field by field. allocs_per_iter counts heap allocations inside the timed loop; once the
// buffers are warm it must be 0.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "alloc_counter.h"
#include "base/proto/buffer.h"
#include "base/proto/buffer_container.h"
#include "base/proto/message_builder.h"

namespace quorv::proto {
namespace {

// The list is a function-local static, built on the first call and shared afterwards. Each
// benchmark here that writes series makes that first call before it reads the allocation counter,
// so building the strings never counts.
const std::vector<std::pair<std::string, std::string>>& Labels() {
  static const std::vector<std::pair<std::string, std::string>> labels = {
      {"__name__", "http_requests_total"},
      {"job", "api-server"},
      {"instance", "10.0.12.7:8080"},
      {"method", "GET"},
      {"code", "200"},
      {"handler", "/api/v1/query_range"},
  };
  return labels;
}

// One series: labels (field 1), a sample (field 2: value double field 1, timestamp int64 field 2).
void WriteSeries(BufferContainer& c, int64_t ts) {
  c.SeriesBuffer.ResetEncode();
  for (const auto& [name, value] : Labels()) {
    // A length-delimited field carries its length ahead of its bytes, so each label is first built
    // in the inner buffer and only then put into the series. That has to happen before the next
    // pass resets the inner buffer.
    c.LabelAndSampleBuffer.ResetEncode();
    c.LabelAndSampleBuffer.EncodeTagAndWireType(1, kWireBytes);
    c.LabelAndSampleBuffer.EncodeRawBytes(name);
    c.LabelAndSampleBuffer.EncodeTagAndWireType(2, kWireBytes);
    c.LabelAndSampleBuffer.EncodeRawBytes(value);
    c.SeriesBuffer.EncodeTagAndWireType(1, kWireBytes);
    c.SeriesBuffer.EncodeRawBytes(c.LabelAndSampleBuffer.Bytes());
  }
  c.LabelAndSampleBuffer.ResetEncode();
  c.LabelAndSampleBuffer.EncodeTagAndWireType(1, kWireFixed64);
  // A protobuf double travels as its IEEE 754 bit pattern in a fixed64, so the bits are given
  // directly.
  c.LabelAndSampleBuffer.EncodeFixed64(0x405EDD2F1A9FBE77);  // 123.456
  c.LabelAndSampleBuffer.EncodeTagAndWireType(2, kWireVarint);
  // A varint holds seven bits a byte: 1700000000000 needs 41 bits and so takes six bytes, while a
  // timestamp of 1 takes one.
  c.LabelAndSampleBuffer.EncodeVarint(static_cast<uint64_t>(ts));
  c.SeriesBuffer.EncodeTagAndWireType(2, kWireBytes);
  c.SeriesBuffer.EncodeRawBytes(c.LabelAndSampleBuffer.Bytes());
}

void BM_BufferWriteSeries(benchmark::State& state) {
  BufferContainer c = NewBufferContainer();
  WriteSeries(c, 1);  // warm
  int64_t ts = 1700000000000;
  uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) {
    WriteSeries(c, ts++);
    benchmark::DoNotOptimize(c.SeriesBuffer.Bytes().data());
  }
  state.counters["allocs_per_iter"] = bench_alloc::PerIteration(state, before);
  // The last series stands for all of them: timestamps counted up from 1700000000000 keep their
  // six varint bytes until 2^42, so the length does not change between iterations.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.SeriesBuffer.Len()));
}
BENCHMARK(BM_BufferWriteSeries);

// A write request of 1000 series built with the repeated-message builder and cut into 768 KiB batches.
void BM_BuilderWriteRequest(benchmark::State& state) {
  BufferContainer c = NewBufferContainer();
  RepeatedMessageBuilder b(1);
  // One lambda serves both the warm call and the timed loop, so both do the same work on the same
  // builder and buffers. Its timestamps run from 0 to 999 in each round, which makes all rounds
  // write equal bytes.
  auto fill = [&] {
    b.Reset();
    for (int i = 0; i < 1000; ++i) {
      WriteSeries(c, i);
      (void)b.AddMessage(c.SeriesBuffer.Bytes());
    }
    size_t total = 0;
    // The callback only adds up batch sizes. The sum is returned so that the caller can hand it to
    // DoNotOptimize and the work is kept.
    b.ForEachBatch(MaxWriteRequestMessage, [&](int, std::span<const uint8_t> bytes) { total += bytes.size(); });
    return total;
  };
  fill();  // warm
  uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) benchmark::DoNotOptimize(fill());
  state.counters["allocs_per_iter"] = bench_alloc::PerIteration(state, before);
  state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
}
BENCHMARK(BM_BuilderWriteRequest);

void BM_BufferReadSeries(benchmark::State& state) {
  BufferContainer c = NewBufferContainer();
  WriteSeries(c, 1700000000000);
  // Both readers live outside the loop and are pointed at new bytes with Reset.
  Buffer series;
  Buffer inner;
  uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) {
    series.Reset(c.SeriesBuffer.Bytes());
    size_t label_bytes = 0;
    uint64_t ts = 0, value = 0;
    while (!series.Eof()) {
      auto key = series.DecodeTagAndWireType();
      // Both fields of a series, label and sample, are length-delimited, so the body can be read
      // before the field number is looked at.
      auto body = series.DecodeRawBytes();
      if (!key || !body) state.SkipWithError("decode failed");
      inner.Reset(*body);
      while (!inner.Eof()) {
        auto k = inner.DecodeTagAndWireType();
        // A label has two string fields, read alike whatever their number. The sample's fields
        // differ in wire type, so that alone tells value from timestamp.
        if (key->field_number == 1) {
          label_bytes += inner.DecodeRawBytes()->size();
        } else if (k->wire_type == kWireFixed64) {
          value = *inner.DecodeFixed64();
        } else {
          ts = *inner.DecodeVarint();
        }
      }
    }
    benchmark::DoNotOptimize(label_bytes + ts + value);
  }
  state.counters["allocs_per_iter"] = bench_alloc::PerIteration(state, before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.SeriesBuffer.Len()));
}
BENCHMARK(BM_BufferReadSeries);

void BM_BufferVarint(benchmark::State& state) {
  // A 64-bit varint takes at most ten bytes, so 1024 values fit the initial capacity.
  Buffer w = NewBufferWithCapacity(10 * 1024);
  std::vector<uint64_t> values;
  // The product is taken first, modulo 2^64, then shifted by 0 to 63 bits. This mixes varint
  // lengths: i = 64 is not shifted and fills ten bytes, i = 63 keeps at most one bit and takes
  // one.
  for (int i = 0; i < 1024; ++i) values.push_back(uint64_t(i) * 0x9E3779B97F4A7C15ull >> (i % 64));
  uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) {
    w.ResetEncode();
    for (uint64_t v : values) w.EncodeVarint(v);
    Buffer r = NewBuffer(w.Bytes());
    uint64_t sum = 0;
    while (!r.Eof()) sum += *r.DecodeVarint();
    benchmark::DoNotOptimize(sum);
  }
  state.counters["allocs_per_iter"] = bench_alloc::PerIteration(state, before);
  state.SetItemsProcessed(int64_t(state.iterations()) * 1024);
}
BENCHMARK(BM_BufferVarint);

}  // namespace
}  // namespace quorv::proto
