/*
 * Flattens whatever a parser yields into lines of text, so that two walks can be compared as plain
 * string lists. WalkBody and WalkStream build a parser over the same bytes, one held in memory and
 * one fed through ChunkedReader, and both hand it to Walk, which pulls entries until Next fails.
 * Walk formats each entry before asking for the next one, and the error that stopped it becomes
 * part of the result.
 */
#include "scrape/textparse/testing/walk.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "scrape/textparse/openmetrics_parser.h"
#include "scrape/textparse/prom_parser.h"
#include "scrape/textparse/protobuf_parser.h"

namespace quorv::textparse::testing {

Result<size_t> ChunkedReader::Read(std::span<char> dst) {
  ++reads_;
  // Tested before the end of the body, so a limit equal to the body's length gives the failure and
  // not EOF.
  if (pos_ >= fail_at_) return Fail(fail_with_);
  if (pos_ >= body_.size()) return Fail(ErrEOF());
  // Capped by the bytes left before the failure too: with a 10-byte body, chunk 4 and a failure at
  // 6, the reads give 4 bytes, then 2, then the error.
  size_t n = std::min({dst.size(), chunk_, body_.size() - pos_, fail_at_ - pos_});
  std::memcpy(dst.data(), body_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::string FormatValue(double v) {
  // Plain formatting would hide which NaN it is; the bits keep apart NaNs that differ only in
  // payload.
  if (std::isnan(v)) return fmt::format("NaN:{:#x}", std::bit_cast<uint64_t>(v));
  return fmt::format("{}", v);
}

std::string FormatLabels(const LabelViews& lbls) {
  std::string out = "{";
  for (size_t i = 0; i < lbls.size(); ++i) {
    if (i > 0) out += ',';
    out += lbls[i].name;
    out += "=\"";
    out += lbls[i].value;
    out += '"';
  }
  out += '}';
  return out;
}

namespace {

std::string FormatSpans(const std::vector<histogram::Span>& spans) {
  std::string out = "[";
  for (size_t i = 0; i < spans.size(); ++i)
    out += fmt::format("{}{}:{}", i ? " " : "", spans[i].offset, spans[i].length);
  return out + "]";
}

template <class V>
std::string FormatList(const std::vector<V>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += fmt::format("{}{}", i ? " " : "", v[i]);
  return out + "]";
}

template <class H>
std::string FormatHistogram(const H& h) {
  return fmt::format("hint={} schema={} zt={} zc={} count={} sum={} pos={}{} neg={}{}",
                     static_cast<int>(h.counter_reset_hint), h.schema, h.zero_threshold, h.zero_count, h.count, h.sum,
                     FormatSpans(h.positive_spans), FormatList(h.positive_buckets), FormatSpans(h.negative_spans),
                     FormatList(h.negative_buckets));
}

std::string Ts(const std::optional<int64_t>& ts) { return ts ? fmt::format(" @{}", *ts) : std::string(); }

}  // namespace

Walked Walk(Parser& p, size_t max_entries) {
  Walked w;
  LabelViews lbls;
  // The cap stops a parser that never reports an error or the end; error then stays default and
  // only err tells.
  for (size_t n = 0; n < max_entries; ++n) {
    auto e = p.Next();
    if (!e) {
      w.error = e.error();
      w.err = IsEOF(e.error()) ? "EOF" : e.error().Message();
      return w;
    }
    switch (*e) {
      case Entry::kHelp: {
        auto [m, h] = p.Help();
        w.entries.push_back(fmt::format("HELP {} {}", m, h));
        break;
      }
      case Entry::kType: {
        auto [m, t] = p.Type();
        w.entries.push_back(fmt::format("TYPE {} {}", m, model::MetricTypeText(t)));
        break;
      }
      case Entry::kUnit: {
        auto [m, u] = p.Unit();
        w.entries.push_back(fmt::format("UNIT {} {}", m, u));
        break;
      }
      case Entry::kComment: w.entries.push_back(fmt::format("COMMENT {}", p.Comment())); break;
      case Entry::kSeries: {
        auto s = p.Series();
        // The views may point into the parser's own buffers, which a later Next can move or
        // overwrite, so they are turned into an owned string at once.
        p.MetricNoAlloc(lbls);
        w.entries.push_back(fmt::format("SERIES {} {}{}", FormatLabels(lbls), FormatValue(s.value), Ts(s.timestamp)));
        break;
      }
      case Entry::kHistogram: {
        auto h = p.Histogram();
        p.MetricNoAlloc(lbls);
        std::string hs = h.histogram ? "int " + FormatHistogram(*h.histogram)
                                     : (h.float_histogram ? "float " + FormatHistogram(*h.float_histogram) : "none");
        w.entries.push_back(fmt::format("HISTOGRAM {} {}{}", FormatLabels(lbls), hs, Ts(h.timestamp)));
        break;
      }
      default: w.entries.push_back("INVALID"); break;
    }
  }
  w.err = "too many entries";
  return w;
}

namespace {

std::unique_ptr<Parser> Make(Format f, std::string_view body, bool classic, const ParserOptions& options) {
  switch (f) {
    case Format::kOpenMetrics: return NewOpenMetricsParser(body, options);
    case Format::kProtobuf: return NewProtobufParser(body, classic, options);
    default: return NewPromParser(body, options);
  }
}

}  // namespace

Walked WalkBody(Format f, std::string_view body, bool parse_classic_histograms, const ParserOptions& options) {
  auto p = Make(f, body, parse_classic_histograms, options);
  return Walk(*p);
}

Walked WalkStream(Format f, std::string_view body, size_t chunk, size_t scratch_size, bool parse_classic_histograms,
                  const ParserOptions& options) {
  // Declared before the parser, which is handed pointers to both the reader and the scratch, so
  // that they are destroyed after it.
  ChunkedReader r(body, chunk);
  std::vector<char> scratch(scratch_size);
  std::unique_ptr<Parser> p;
  switch (f) {
    case Format::kOpenMetrics: p = NewOpenMetricsParser(&r, &scratch, options); break;
    case Format::kProtobuf: p = NewProtobufParser(&r, &scratch, parse_classic_histograms, options); break;
    default: p = NewPromParser(&r, &scratch, options); break;
  }
  return Walk(*p);
}

}  // namespace quorv::textparse::testing

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorv::textparse::testing {

std::string ReadTestdata(std::string_view name) {
  std::filesystem::path p = std::filesystem::path(QUORV_SOURCE_DIR) / "src/scrape/textparse/testdata" / name;
  // Binary mode keeps line ends and protobuf bytes as they are on disk. A file that can't be
  // opened gives an empty string, not an error.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quorv::textparse::testing
