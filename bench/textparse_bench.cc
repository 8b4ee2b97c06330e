// The three exposition parsers over two bodies: node exporter's own output (a few hundred families of small series)
// and a kube-state-metrics-like body (tens of thousands of series with many labels). Reported per body: MB/s of
// body, ns and heap allocations per sample. Each iteration parses the whole body as a scrape would: a new parser,
// then Next and Series for every entry, and MetricNoAlloc into a reused label list ("labels" variants).
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "base/proto/buffer.h"
#include "scrape/textparse/float.h"
#include "scrape/textparse/parser.h"

namespace quorv::textparse {
namespace {

// Binary mode keeps the protobuf fixture's bytes unaltered. A file that cannot be opened yields an
// empty string rather than an error.
std::string ReadFixture(const char* name) {
  auto p = std::filesystem::path(QUORV_SOURCE_DIR) / "src/scrape/textparse/testdata" / name;
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Prometheus text to OpenMetrics: the end marker, and "unknown" for "untyped".
std::string ToOpenMetrics(std::string text) {
  std::string out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The cut of 7 is the length of "untyped", so the space before it stays: "# TYPE foo untyped"
    // has 18 characters, keeps the first 11 and becomes "# TYPE foo unknown". The leading space in
    // the suffix test stops a longer word that merely ends in "untyped" from matching.
    if (line.starts_with("# TYPE ") && line.ends_with(" untyped")) line = line.substr(0, line.size() - 7) + "unknown";
    out += line;
    // getline drops the newline, so it is put back here.
    out += '\n';
  }
  // OpenMetrics requires the end marker as the last line. Since the loop ended each line with a
  // newline, the marker starts on a line of its own even if the input had no final newline.
  return out + "# EOF\n";
}

struct Series {
  std::vector<std::pair<std::string, std::string>> labels;
  double value;
};
struct Family {
  std::string name, help;
  // RenderProtobuf writes this number unchanged as the family's type, so the values must stay
  // those of the Prometheus MetricType enum.
  int type;  // 0 counter, 1 gauge
  std::vector<Series> series;
};

// kube-state-metrics' shape: per pod an info series with ten labels, a labels series with the pod's labels, and
// per container restarts, requests and limits; phases as 0/1 gauges.
std::vector<Family> KubeStateMetrics(int pods) {
  // The fixed seed gives the same body on each run, which keeps results comparable. The draws all
  // come from this one generator, so adding, removing or reordering one changes the values drawn
  // after it.
  std::mt19937_64 rng(42);
  auto hex = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "0123456789abcdef"[rng() % 16];
    return s;
  };
  const char* apps[] = {"api", "web", "worker", "cache", "billing", "search", "ingest", "auth"};
  const char* namespaces[] = {"prod-eu", "prod-us", "staging", "kube-system", "monitoring"};
  Family info{"kube_pod_info", "Information about pod.", 1, {}};
  Family lbls{"kube_pod_labels", "Kubernetes labels converted to Prometheus labels.", 1, {}};
  Family restarts{"kube_pod_container_status_restarts_total", "The number of container restarts per container.", 0, {}};
  Family requests{
      "kube_pod_container_resource_requests", "The number of requested request resource by a container.", 1, {}};
  Family phase{"kube_pod_status_phase", "The pods current phase.", 1, {}};
  for (int i = 0; i < pods; ++i) {
    // The moduli here and on the next line must equal the array lengths: a larger one would index
    // past the end, a smaller one would leave names unused.
    std::string app = apps[rng() % 8];
    std::string ns = namespaces[rng() % 5];
    std::string tmpl = hex(10);
    // The pod name is app, template hash and a random suffix. The first two parts return below as
    // created_by_name and the hash as label_pod_template_hash, so strings repeat across series as
    // they do in a real cluster.
    std::string pod = app + "-" + tmpl + "-" + hex(5);
    std::string uid = hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12);
    std::string node = "ip-10-0-" + std::to_string(rng() % 8) + "-" + std::to_string(rng() % 256) + ".internal";
    // The pod address is derived from the index, so it stays distinct from pod to pod: i = 300
    // gives 10.1.1.44. The empty priority_class makes the parsers handle a label whose value has
    // no characters.
    info.series.push_back({{{"namespace", ns},
                            {"pod", pod},
                            {"uid", uid},
                            {"host_ip", "10.0.1.2"},
                            {"pod_ip", "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256)},
                            {"node", node},
                            {"created_by_kind", "ReplicaSet"},
                            {"created_by_name", app + "-" + tmpl},
                            {"priority_class", ""},
                            {"host_network", "false"}},
                           1});
    lbls.series.push_back({{{"namespace", ns},
                            {"pod", pod},
                            {"uid", uid},
                            {"label_app", app},
                            {"label_team", "team-" + std::to_string(rng() % 20)},
                            {"label_version", "v1." + std::to_string(rng() % 40)},
                            {"label_pod_template_hash", tmpl}},
                           1});
    for (const char* c : {"main", "sidecar"}) {
      restarts.series.push_back(
          {{{"namespace", ns}, {"pod", pod}, {"uid", uid}, {"container", c}}, static_cast<double>(rng() % 5)});
      // Both tuples must deduce the same type to form one list, which is why the memory value is
      // written as a double. It is 256 MiB in bytes.
      for (const auto& [res, unit, v] : {std::tuple{"cpu", "core", 0.25}, std::tuple{"memory", "byte", 268435456.0}}) {
        requests.series.push_back({{{"namespace", ns},
                                    {"pod", pod},
                                    {"uid", uid},
                                    {"container", c},
                                    {"node", node},
                                    {"resource", res},
                                    {"unit", unit}},
                                   v});
      }
    }
    for (const char* ph : {"Pending", "Succeeded", "Failed", "Unknown", "Running"}) {
      // Exactly one of a pod's five phase series is 1. The names are char pointers, so strcmp is
      // needed: == would compare addresses.
      phase.series.push_back({{{"namespace", ns}, {"pod", pod}, {"uid", uid}, {"phase", ph}},
                              std::strcmp(ph, "Running") == 0 ? 1.0 : 0.0});
    }
  }
  return {info, lbls, restarts, requests, phase};
}

// Label values and help texts are written without escaping. That holds only while KubeStateMetrics
// produces no quotes, backslashes or newlines; a value with one of them would need escaping here
// to remain valid exposition text.
std::string RenderText(const std::vector<Family>& fams) {
  std::string out;
  for (const Family& f : fams) {
    out += "# HELP " + f.name + " " + f.help + "\n# TYPE " + f.name + (f.type == 0 ? " counter\n" : " gauge\n");
    for (const Series& s : f.series) {
      out += f.name + "{";
      for (size_t i = 0; i < s.labels.size(); ++i) {
        if (i > 0) out += ',';
        out += s.labels[i].first + "=\"" + s.labels[i].second + "\"";
      }
      char v[32];
      // Twelve significant digits print 268435456 in full instead of with an exponent. The longest
      // number in this format takes 19 characters, so with the brace, space, newline and
      // terminator 23 of the 32 bytes are used at most.
      snprintf(v, sizeof(v), "} %.12g\n", s.value);
      out += v;
    }
  }
  return out;
}

// Messages are built from the inside out: a label pair or value in sub, a sample in metric, a
// family in fam, then the body. Each inner message must be finished before it is copied outward,
// because its length goes in front of its bytes. The four buffers are reused by resetting them, so
// a missing reset would carry the previous message into the next one.
std::string RenderProtobuf(const std::vector<Family>& fams) {
  proto::Buffer body, fam, metric, sub;
  for (const Family& f : fams) {
    fam.ResetEncode();
    fam.EncodeTagAndWireType(1, proto::kWireBytes);
    fam.EncodeRawBytes(f.name);
    fam.EncodeTagAndWireType(2, proto::kWireBytes);
    fam.EncodeRawBytes(f.help);
    fam.EncodeTagAndWireType(3, proto::kWireVarint);
    fam.EncodeVarint(static_cast<uint64_t>(f.type));
    for (const Series& s : f.series) {
      metric.ResetEncode();
      for (const auto& [n, v] : s.labels) {
        sub.ResetEncode();
        sub.EncodeTagAndWireType(1, proto::kWireBytes);
        sub.EncodeRawBytes(n);
        sub.EncodeTagAndWireType(2, proto::kWireBytes);
        sub.EncodeRawBytes(v);
        metric.EncodeTagAndWireType(1, proto::kWireBytes);
        metric.EncodeRawBytes(sub.Bytes());
      }
      sub.ResetEncode();
      sub.EncodeTagAndWireType(1, proto::kWireFixed64);
      // A protobuf double is its IEEE 754 bit pattern in eight bytes, so the bits are
      // reinterpreted; a numeric cast would turn 0.25 into 0.
      sub.EncodeFixed64(std::bit_cast<uint64_t>(s.value));
      // The value's field number is not the type number: a counter has type 0 but sits in field 3
      // of the metric, a gauge has type 1 but sits in field 2.
      metric.EncodeTagAndWireType(f.type == 0 ? 3 : 2, proto::kWireBytes);
      metric.EncodeRawBytes(sub.Bytes());
      fam.EncodeTagAndWireType(4, proto::kWireBytes);
      fam.EncodeRawBytes(metric.Bytes());
    }
    // No tag is written here: the body is a sequence of length-prefixed families, not one
    // enclosing message.
    body.EncodeRawBytes(fam.Bytes());
  }
  // The view points into the local buffer, so the bytes are copied out before it is destroyed.
  return std::string(body.View());
}

struct Bodies {
  std::string node_text, node_om, node_pb, ksm_text, ksm_om, ksm_pb;
};

// Built once, on the first call, and kept for the life of the process, so views into the bodies
// stay valid. The benchmarks call this while forming the arguments of Run, so the building falls
// outside the timed loop and the allocation count.
const Bodies& GetBodies() {
  static const Bodies b = [] {
    Bodies b;
    b.node_text = ReadFixture("node_exporter.prom");
    b.node_om = ToOpenMetrics(b.node_text);
    b.node_pb = ReadFixture("node_exporter.pb");
    // 2000 pods give 26000 samples: 2000 info, 2000 labels, 4000 restarts, 8000 requests and 10000
    // phases.
    auto ksm = KubeStateMetrics(2000);
    b.ksm_text = RenderText(ksm);
    b.ksm_om = ToOpenMetrics(b.ksm_text);
    b.ksm_pb = RenderProtobuf(ksm);
    return b;
  }();
  return b;
}

// In memory, or streamed in 16 KiB reads through the scrape loop's 24 KiB scratch buffer.
class StringReader final : public BodyReader {
 public:
  // Only a view is kept, so the body must outlive the reader.
  explicit StringReader(std::string_view s) : s_(s) {}
  Result<size_t> Read(std::span<char> dst) override {
    // The end is reported by a call of its own, after the last bytes were returned. A body of
    // 40000 bytes read into a large enough buffer comes as 16384, 16384 and 7232 bytes, then the
    // end-of-file error.
    if (pos_ >= s_.size()) return Fail(ErrEOF());
    size_t n = std::min({dst.size(), s_.size() - pos_, size_t{16384}});
    std::memcpy(dst.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// probe, when given, is the parser's series probe.
void Run(benchmark::State& state, const std::string& body, std::string_view content_type, bool labels, bool stream,
         SeriesProbe* probe = nullptr) {
  // The list lives outside the walk so that its storage carries over from scrape to scrape. The
  // widest generated series has ten labels, well within the 32 reserved.
  LabelViews lbls;
  lbls.reserve(32);
  // Shared by all walks and declared outside them, so its own allocation is not counted. It must
  // outlive the parsers that are given its address.
  std::vector<char> scratch(24576);
  uint64_t samples = 0;
  // One warm-up pass so that reused buffers have their size, as in a long-running scrape loop.
  auto walk = [&] {
    // Declared before the parser so that it is destroyed after it, since a streaming parser holds
    // a pointer to it. When not streaming, the parser gets the body directly and this reader goes
    // unused.
    StringReader reader(body);
    NewResult r = stream ? New(&reader, content_type, &scratch, false) : New(body, content_type, false);
    // Installed before the first Next, so that it applies from the first entry on.
    if (probe != nullptr) r.parser->SetSeriesProbe(probe);
    uint64_t n = 0;
    for (;;) {
      auto e = r.parser->Next();
      if (!e) {
        // The end of the body also arrives as an error and is the normal way out. Another error
        // marks the benchmark as failed, so a parse that stopped early is not reported as a fast
        // one. If that happens in the warm-up pass, the timed loop runs no iterations.
        if (!IsEOF(e.error())) state.SkipWithError(e.error().Message().c_str());
        break;
      }
      // Other entries, such as help and type lines, cost parse time but are not counted as
      // samples.
      if (*e == Entry::kSeries) {
        auto s = r.parser->Series();
        benchmark::DoNotOptimize(s);
        if (labels) benchmark::DoNotOptimize(r.parser->MetricNoAlloc(lbls).data());
        ++n;
      }
    }
    return n;
  };
  walk();
  // Read after the warm-up pass, so that growing the reused buffers is not charged to the measured
  // scrapes.
  uint64_t before = bench_alloc::t_allocs;
  // Each pass walks the same body, so the count of the last one stands for them all.
  for (auto _ : state) samples = walk();
  uint64_t allocs = bench_alloc::t_allocs - before;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["samples"] = static_cast<double>(samples);
  // The rate flag multiplies by the iterations and divides by the elapsed time, and the invert
  // flag turns samples per second into seconds per sample. For 26000 samples in 2.6 ms that is 100
  // ns, displayed as 100n.
  state.counters["ns/sample"] = benchmark::Counter(
      static_cast<double>(samples), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["allocs/sample"] = static_cast<double>(allocs) / static_cast<double>(state.iterations() * samples);
  state.counters["allocs/scrape"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

// The content type handed to New selects the parser, so each constant must be paired with a body
// in the same format.
constexpr std::string_view kText = "text/plain; version=0.0.4";
constexpr std::string_view kOM = "application/openmetrics-text; version=1.0.0";
constexpr std::string_view kPB = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily";

// BODY is the name of a member of Bodies. One use defines and registers three benchmarks: series
// only, with labels, and with labels from a streamed body. The last line already ends in a
// semicolon, so uses of the macro need none.
#define PARSER_BENCH(NAME, BODY, CT)                                                             \
  void NAME##_series(benchmark::State& s) { Run(s, GetBodies().BODY, CT, false, false); }        \
  void NAME##_labels(benchmark::State& s) { Run(s, GetBodies().BODY, CT, true, false); }         \
  void NAME##_labels_streamed(benchmark::State& s) { Run(s, GetBodies().BODY, CT, true, true); } \
  BENCHMARK(NAME##_series);                                                                      \
  BENCHMARK(NAME##_labels);                                                                      \
  BENCHMARK(NAME##_labels_streamed);

// Sample values as exporters print them: counters, gauges scaled by 0.01, sums with twelve digits, the odd exponent.
void BM_ParseFloat(benchmark::State& state) {
  std::mt19937_64 rng(3);
  std::vector<std::string> values;
  char buf[32];
  for (int i = 0; i < 4096; ++i) {
    // The exponent is uniform, so values from 1 to 1e9 are spread evenly over the orders of
    // magnitude; a uniform value would nearly always have nine digits.
    const double v = std::pow(10.0, std::uniform_real_distribution<double>(0, 9)(rng));
    // The shapes take turns by index. With v = 1234.5 the first two print as 1234 and 12.34. The
    // last one reaches 1e12 once v is at least 1e6, and from there %.12g switches to an exponent:
    // v = 5e7 prints as 5e+13.
    const double shapes[] = {std::floor(v), std::floor(v) * 0.01, v * 0.123456789, v * 1e6};
    std::snprintf(buf, sizeof(buf), "%.12g", shapes[i % 4]);
    values.emplace_back(buf);
  }
  for (auto _ : state) {
    for (const std::string& v : values) benchmark::DoNotOptimize(parseFloat(v));
  }
  // An iteration parses all 4096 values, so items are single numbers and the reported rate is per
  // parse.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_ParseFloat);

// The steady path of a scrape loop: every series was seen before, so each sample line is skimmed (its series text
// handed to the probe, its value parsed) and only Series is asked for, from a streamed body.
class KnowsAll final : public SeriesProbe {
 public:
  // Keeping the pointer alive stops the compiler from dropping the work that produced the series
  // text.
  bool Known(std::string_view series) override {
    benchmark::DoNotOptimize(series.data());
    return true;
  }
};

// Labels are off, because a loop that knows the series has no need to read them again. The probe
// is a local that outlives Run, which uses it by pointer.
void BM_Prom_Node_known(benchmark::State& s) {
  KnowsAll probe;
  Run(s, GetBodies().node_text, kText, false, true, &probe);
}
void BM_Prom_KSM_known(benchmark::State& s) {
  KnowsAll probe;
  Run(s, GetBodies().ksm_text, kText, false, true, &probe);
}
BENCHMARK(BM_Prom_Node_known);
BENCHMARK(BM_Prom_KSM_known);

PARSER_BENCH(BM_Prom_Node, node_text, kText)
PARSER_BENCH(BM_Prom_KSM, ksm_text, kText)
PARSER_BENCH(BM_OpenMetrics_Node, node_om, kOM)
PARSER_BENCH(BM_OpenMetrics_KSM, ksm_om, kOM)
PARSER_BENCH(BM_Protobuf_Node, node_pb, kPB)
PARSER_BENCH(BM_Protobuf_KSM, ksm_pb, kPB)

}  // namespace
}  // namespace quorv::textparse
