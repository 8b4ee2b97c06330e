#include "core/instrument/prom/text_writer.h"

#include <charconv>
#include <cmath>

#include "core/instrument/prom/format_float.h"

namespace quorv::instrument::prom {
namespace {

// Label values escape backslash, double quote and line feed; help texts only backslash and line feed.
void AppendEscaped(std::string* out, std::string_view s, bool quote) {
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

// name<suffix>{labels[,extra="value"]} value[ timestamp]
class SampleWriter {
 public:
  SampleWriter(std::string* out, std::string_view name) : out_(out), name_(name) {}

  void Write(const Metric& m, std::string_view suffix, double value, std::string_view extra_name = {},
             double extra_value = 0) {
    out_->append(name_);
    out_->append(suffix);
    auto labels = m.label_pairs();
    if (!labels.empty() || !extra_name.empty()) {
      out_->push_back('{');
      bool first = true;
      for (const auto& l : labels) {
        if (!first) out_->push_back(',');
        first = false;
        out_->append(l.name);
        out_->append("=\"");
        AppendEscaped(out_, l.value, true);
        out_->push_back('"');
      }
      if (!extra_name.empty()) {
        if (!first) out_->push_back(',');
        out_->append(extra_name);
        out_->append("=\"");
        AppendSampleValue(out_, extra_value);
        out_->push_back('"');
      }
      out_->push_back('}');
    }
    out_->push_back(' ');
    AppendSampleValue(out_, value);
    if (m.timestamp_ms) {
      out_->push_back(' ');
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof(buf), *m.timestamp_ms);
      out_->append(buf, r.ptr);
    }
    out_->push_back('\n');
  }

 private:
  std::string* out_;
  std::string_view name_;
};

}  // namespace

void WriteFamilyText(const MetricFamily& family, std::string* out) {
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
    switch (family.type) {
      case MetricType::kCounter:
      case MetricType::kGauge:
      case MetricType::kUntyped: w.Write(m, "", m.value); break;
      case MetricType::kSummary:
        for (const Quantile& q : m.quantiles) w.Write(m, "", q.value, "quantile", q.quantile);
        w.Write(m, "_sum", m.sample_sum);
        w.Write(m, "_count", static_cast<double>(m.sample_count));
        break;
      case MetricType::kHistogram: {
        bool inf_seen = false;
        for (const Bucket& b : m.buckets) {
          w.Write(m, "_bucket", static_cast<double>(b.cumulative_count), "le", b.upper_bound);
          if (std::isinf(b.upper_bound) && b.upper_bound > 0) inf_seen = true;
        }
        if (!inf_seen) {
          w.Write(m, "_bucket", static_cast<double>(m.sample_count), "le", HUGE_VAL);
        }
        w.Write(m, "_sum", m.sample_sum);
        w.Write(m, "_count", static_cast<double>(m.sample_count));
        break;
      }
    }
  }
}

void WriteText(std::span<const MetricFamily> families, std::string* out) {
  for (const auto& f : families) WriteFamilyText(f, out);
}

}  // namespace quorv::instrument::prom
