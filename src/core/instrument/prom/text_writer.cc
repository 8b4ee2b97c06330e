/*
 * Renders metric families in the Prometheus text format, appending to a string the caller owns.
 * Each family gets its help and type lines first, then one or more sample lines per series
 * depending on its type. One SampleWriter serves a whole family: it must be given a series with
 * Begin before its lines are written.
 */
#include "core/instrument/prom/text_writer.h"

#include <charconv>
#include <cmath>

#include "core/instrument/prom/format_float.h"

namespace quorv::instrument::prom {
namespace {

// Label values escape backslash, double quote and line feed; help texts only backslash and line feed.
void AppendEscaped(std::string* out, std::string_view s, bool quote) {
  // Marks the first byte not yet copied, so plain stretches are appended whole. With quote set,
  // a"b is written as a, then \", then b.
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    const char* rep = nullptr;
    if (c == '\\') {
      rep = "\\\\";
    } else if (c == '\n') {
      rep = "\\n";
    } else if (c == '"' && quote) {
      rep = "\\\"";
    }
    if (!rep) continue;
    out->append(s.substr(start, i - start));
    out->append(rep);
    start = i + 1;
  }
  out->append(s.substr(start));
}

// name<suffix>{labels[,extra="value"]} value[ timestamp]. A series' labels are escaped once (Begin) for all
// of its lines.
class SampleWriter {
 public:
  SampleWriter(std::string* out, std::string_view name) : out_(out), name_(name) {}

  // Keeps a pointer to m for its timestamp, so m has to outlive the Write calls that follow.
  void Begin(const Metric& m) {
    m_ = &m;
    labels_.clear();
    for (const auto& l : m.label_pairs()) {
      if (!labels_.empty()) labels_.push_back(',');
      labels_.append(l.name);
      labels_.append("=\"");
      AppendEscaped(&labels_, l.value, true);
      labels_.push_back('"');
    }
  }

  void Write(std::string_view suffix, double value, std::string_view extra_name = {}, double extra_value = 0) {
    out_->append(name_);
    out_->append(suffix);
    // A series without labels gets no braces at all. With label a="x" and the extra pair le 0.5,
    // the braces hold a="x",le="0.5".
    if (!labels_.empty() || !extra_name.empty()) {
      out_->push_back('{');
      out_->append(labels_);
      if (!extra_name.empty()) {
        if (!labels_.empty()) out_->push_back(',');
        out_->append(extra_name);
        out_->append("=\"");
        AppendSampleValue(out_, extra_value);
        out_->push_back('"');
      }
      out_->push_back('}');
    }
    out_->push_back(' ');
    AppendSampleValue(out_, value);
    if (m_->timestamp_ms) {
      out_->push_back(' ');
      // A 64-bit integer takes at most 20 characters with its sign, so the conversion fits. It
      // writes no terminator, hence the explicit end.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof(buf), *m_->timestamp_ms);
      out_->append(buf, r.ptr);
    }
    out_->push_back('\n');
  }

 private:
  std::string* out_;
  std::string_view name_;
  const Metric* m_ = nullptr;
  std::string labels_;
};

}  // namespace

void WriteFamilyText(const MetricFamily& family, std::string* out) {
  // Without series even the help and type lines are left out.
  if (family.metrics.empty()) return;
  out->append("# HELP ");
  out->append(family.name);
  out->push_back(' ');
  AppendEscaped(out, family.help, false);
  out->append("\n# TYPE ");
  out->append(family.name);
  out->push_back(' ');
  out->append(MetricTypeName(family.type));
  out->push_back('\n');

  SampleWriter w(out, family.name);
  for (const Metric& m : family.metrics) {
    w.Begin(m);
    switch (family.type) {
      case MetricType::kCounter:
      case MetricType::kGauge:
      case MetricType::kUntyped: w.Write("", m.value); break;
      case MetricType::kSummary:
        // One line per quantile under the bare family name, told apart by the quantile label.
        for (const Quantile& q : m.quantiles) w.Write("", q.value, "quantile", q.quantile);
        w.Write("_sum", m.sample_sum);
        w.Write("_count", static_cast<double>(m.sample_count));
        break;
      case MetricType::kHistogram: {
        // The format requires a +Inf bucket equal to the count. It is added from sample_count only
        // if the buckets do not end up providing one; -Inf does not qualify.
        bool inf_seen = false;
        for (const Bucket& b : m.buckets) {
          w.Write("_bucket", static_cast<double>(b.cumulative_count), "le", b.upper_bound);
          if (std::isinf(b.upper_bound) && b.upper_bound > 0) inf_seen = true;
        }
        if (!inf_seen) {
          w.Write("_bucket", static_cast<double>(m.sample_count), "le", HUGE_VAL);
        }
        w.Write("_sum", m.sample_sum);
        w.Write("_count", static_cast<double>(m.sample_count));
        break;
      }
    }
  }
}

// Keeps the given order and does not clear out first, so text already there stays in front.
void WriteText(std::span<const MetricFamily> families, std::string* out) {
  for (const auto& f : families) WriteFamilyText(f, out);
}

}  // namespace quorv::instrument::prom
