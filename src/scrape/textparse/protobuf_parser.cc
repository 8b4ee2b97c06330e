/*
 * Walks protobuf metric families one entry at a time. Next() moves a cursor made of state_,
 * metric_pos_ and field_pos_, and the accessors report what lies under it. ReadFamily() loads one
 * family into mf_, replacing the one before, and updateMetricBytes() rebuilds the name and label
 * text for each series or histogram entry. What an accessor returned for one entry should be used
 * before the next call to Next(), since both rebuild the same members. Histogram() also feeds back
 * into the walk: it can set redo_classic_, which makes the following Next() go over the same
 * metric again as classic series.
 */
#include "scrape/textparse/protobuf_parser.h"

#include <cmath>
#include <limits>

#include "base/strconv/quote.h"
#include "scrape/textparse/float.h"
#include "scrape/textparse/names.h"
#include "scrape/textparse/text_series.h"

namespace quorv::textparse {
namespace {

constexpr int kStateRead = -1;
// The states reuse the Entry values so that Next() can return static_cast<Entry>(state_) once it
// has picked series or histogram.
constexpr int kStateType = static_cast<int>(Entry::kType);
constexpr int kStateHelp = static_cast<int>(Entry::kHelp);
constexpr int kStateSeries = static_cast<int>(Entry::kSeries);
constexpr int kStateHistogram = static_cast<int>(Entry::kHistogram);

// The byte 0xFF cannot occur in valid UTF-8, and updateMetricBytes() checks each label value
// before appending it, so a separator cannot be confused with value text.
constexpr char kSep = '\xff';

// A histogram message counts as native when it has spans or a zero bucket.
bool isNativeHistogram(const Histogram* h) {
  if (h == nullptr) return false;
  return !h->positive.span.empty() || !h->negative.span.empty() || h->zero_threshold > 0 || h->zero_count > 0;
}

// Replaces the contents of out, which lets h_ and fh_ keep their span vectors from one histogram
// to the next.
void CopySpans(std::span<const BucketSpan> in, std::vector<histogram::Span>& out) {
  out.clear();
  for (const BucketSpan& s : in) out.push_back({s.offset, s.length});
}

// Stands in for a metric that carries no histogram message, so Series() and Histogram() can read
// zeros without a null check per field. The one static instance is shared and const.
const Histogram& EmptyHistogram() {
  static const Histogram h;
  return h;
}

}  // namespace

// The body must stay alive and unchanged while the parser and the label views from MetricNoAlloc()
// are in use, because label texts point into it.
ProtobufParser::ProtobufParser(std::string_view body, bool parse_classic_histograms, const ParserOptions& options)
    : in_(body, options.max_message_bytes), parse_classic_histograms_(parse_classic_histograms) {}

ProtobufParser::ProtobufParser(BodyReader* reader, std::vector<char>* scratch, bool parse_classic_histograms,
                               const ParserOptions& options)
    : in_(reader, scratch, options.max_message_bytes), parse_classic_histograms_(parse_classic_histograms) {}

// The first metric speaks for the whole family. Next() asks this both when it enters the series
// and when it returns from classic series, so the two places must use the same test.
bool ProtobufParser::FirstIsNative() const {
  return mf_.MetricCount() > 0 && isNativeHistogram(mf_.GetMetric(0).GetHistogram());
}

// Zero stands for "not set", so a metric explicitly stamped 0 is reported without a timestamp.
std::optional<int64_t> ProtobufParser::Timestamp() const {
  int64_t ts = CurrentMetric().timestamp_ms;
  if (ts == 0) return std::nullopt;
  return ts;
}

// state_ stays at kStateRead until every check has passed. After a failure Help() and Type()
// therefore return empty results, and another Next() comes back here.
Result<Entry> ProtobufParser::ReadFamily() {
  state_ = kStateRead;
  metric_pos_ = 0;
  field_pos_ = -2;
  fields_done_ = false;
  redo_classic_ = false;
  // Families without metrics are skipped unchecked.
  do {
    // The normal end of the input also arrives as an error here and goes to the caller through
    // Fail(); callers tell it apart with IsEOF().
    auto msg = in_.Next();
    if (!msg) return Fail(msg.error());
    if (Error err = decoder_.unmarshalMetricFamilyInto(&mf_, *msg)) return Fail(errors::Propagate(err));
  } while (mf_.MetricCount() == 0);
  if (!IsValidMetricName(mf_.name)) return Fail(errors::Errorf("invalid metric name: {}", mf_.name));
  if (!IsValidUTF8(mf_.help)) {
    return Fail(errors::Errorf("invalid help for metric {}: {}", strconv::Quote(mf_.name), mf_.help));
  }
  // The accepted types form one contiguous range, so this pair of comparisons covers them all;
  // Type() and Series() rely on it when they use a default branch.
  if (mf_.type < kMetricTypeCounter || mf_.type > kMetricTypeGaugeHistogram) {
    return Fail(errors::Errorf("unknown metric type for metric {}: {}", strconv::Quote(mf_.name), mf_.type));
  }
  metric_bytes_.assign(mf_.name);
  name_len_ = metric_bytes_.size();
  magic_label_ = {};
  state_ = kStateHelp;
  return Entry::kHelp;
}

Result<Entry> ProtobufParser::Next() {
  switch (state_) {
    case kStateRead: return ReadFamily();
    case kStateHelp: state_ = kStateType; return Entry::kType;
    // The state has to be chosen before updateMetricBytes() runs, because the name suffix and the
    // extra label depend on it.
    case kStateType:
      state_ = IsHistogramFamily() && FirstIsNative() ? kStateHistogram : kStateSeries;
      if (Error err = updateMetricBytes()) return Fail(err);
      return static_cast<Entry>(state_);
    case kStateSeries:
    case kStateHistogram: {
      if (redo_classic_) {
        redo_classic_ = false;
        state_ = kStateSeries;
        // One below the first position: the increment further down turns -3 into -2, so the replay
        // starts at _count while metric_pos_ stays on the same metric.
        field_pos_ = -3;
        fields_done_ = false;
      }
      bool multi = mf_.type == kMetricTypeSummary || IsHistogramFamily();
      // Summaries and classic histograms stay on one metric until fields_done_ is set. A summary
      // with two quantiles goes through field_pos_ -2, -1, 0, 1 and then moves to the next metric;
      // a counter moves on at once.
      if (state_ == kStateSeries && !fields_done_ && multi) {
        ++field_pos_;
      } else {
        ++metric_pos_;
        field_pos_ = -2;
        fields_done_ = false;
        // Back to histogram entries after the classic series of a native histogram.
        if (state_ == kStateSeries && IsHistogramFamily() && FirstIsNative()) state_ = kStateHistogram;
      }
      // Past the last metric the next family is read within the same call, so the caller sees its
      // help entry or the end of input directly.
      if (metric_pos_ >= mf_.MetricCount()) return ReadFamily();
      if (Error err = updateMetricBytes()) return Fail(err);
      return static_cast<Entry>(state_);
    }
    default: return Fail(errors::Errorf("invalid protobuf parsing state: {}", state_));
  }
}

// Rebuilds metric_bytes_, name_len_ and the extra label for the cursor position. It must run after
// each move and before the accessors, and it also sets fields_done_, which the following Next()
// needs.
Error ProtobufParser::updateMetricBytes() {
  const Metric& m = CurrentMetric();
  metric_bytes_.assign(mf_.name);
  magic_label_ = {};
  // The series name (getMagicName): suffixed for the _count, _sum and _bucket series.
  bool classic = state_ == kStateSeries && (mf_.type == kMetricTypeSummary || IsHistogramFamily());
  if (classic) {
    if (field_pos_ == -2) {
      metric_bytes_ += "_count";
    } else if (field_pos_ == -1) {
      metric_bytes_ += "_sum";
    } else if (mf_.type != kMetricTypeSummary) {
      metric_bytes_ += "_bucket";
    }
  }
  // Taken after the suffix and before the labels, so MetricNoAlloc() can cut the full series name
  // out of metric_bytes_.
  name_len_ = metric_bytes_.size();
  for (const LabelPair& l : mf_.Labels(m)) {
    if (!IsValidLabelName(l.name)) return errors::Errorf("invalid label name: {}", l.name);
    if (!IsValidUTF8(l.value)) return errors::Errorf("invalid label value: {}", l.value);
    metric_bytes_ += kSep;
    metric_bytes_ += l.name;
    metric_bytes_ += kSep;
    metric_bytes_ += l.value;
  }
  // The quantile or le label (getMagicLabel), and whether this is the metric's last series. Deciding that here,
  // not in Series, keeps the walk right for callers that skip the values.
  if (classic) {
    magic_value_.clear();
    if (mf_.type == kMetricTypeSummary) {
      const Summary* s = m.GetSummary();
      size_t n = s ? s->quantile.size() : 0;
      // Without quantiles the summary ends at _sum, giving exactly two series.
      if (field_pos_ == -1 && n == 0) fields_done_ = true;
      if (field_pos_ >= 0) {
        if (static_cast<size_t>(field_pos_) < n) {
          magic_label_ = "quantile";
          AppendOpenMetricsFloat(magic_value_, mf_.Quantiles(*s)[static_cast<size_t>(field_pos_)].quantile);
        }
        // With two quantiles this holds at field_pos_ 1 (1 + 1 >= 2), the last one.
        if (static_cast<size_t>(field_pos_) + 1 >= n) fields_done_ = true;
      }
    } else if (field_pos_ >= 0) {
      const textparse::Histogram* h = m.GetHistogram();
      size_t n = h ? h->bucket.size() : 0;
      magic_label_ = "le";
      // With buckets 1 and 2.5, positions 0 and 1 take their bounds from the message and position
      // 2 becomes the added +Inf bucket.
      if (static_cast<size_t>(field_pos_) < n) {
        double ub = mf_.Buckets(*h)[static_cast<size_t>(field_pos_)].upper_bound;
        AppendOpenMetricsFloat(magic_value_, ub);
        // True for +Inf alone, since no finite double exceeds max(). The message then has its own
        // +Inf bucket and none is added.
        if (ub > std::numeric_limits<double>::max()) fields_done_ = true;
      } else {
        magic_value_ = "+Inf";
        fields_done_ = true;
      }
    }
    // The extra label goes last in the text, whatever its sort position; MetricNoAlloc() sorts its
    // own list.
    if (!magic_label_.empty()) {
      metric_bytes_ += kSep;
      metric_bytes_ += magic_label_;
      metric_bytes_ += kSep;
      metric_bytes_ += magic_value_;
    }
  }
  return {};
}

HelpResult ProtobufParser::Help() {
  if (state_ == kStateRead) return {};
  return {mf_.name, mf_.help};
}

TypeResult ProtobufParser::Type() {
  if (state_ == kStateRead) return {};
  switch (mf_.type) {
    case kMetricTypeCounter: return {mf_.name, MetricType::kCounter};
    case kMetricTypeGauge: return {mf_.name, MetricType::kGauge};
    case kMetricTypeSummary: return {mf_.name, MetricType::kSummary};
    case kMetricTypeHistogram: return {mf_.name, MetricType::kHistogram};
    case kMetricTypeGaugeHistogram: return {mf_.name, MetricType::kGaugeHistogram};
    // Untyped is the one type that gets here, as ReadFamily() rejects values outside the known
    // range.
    default: return {mf_.name, MetricType::kUnknown};
  }
}

// Reads the position set by Next() and changes nothing, so it may be skipped or called repeatedly.
SeriesResult ProtobufParser::Series() {
  if (state_ != kStateSeries) return {};
  const Metric& m = CurrentMetric();
  SeriesResult r;
  r.series = metric_bytes_;
  r.timestamp = Timestamp();
  switch (mf_.type) {
    case kMetricTypeCounter: r.value = m.has_counter ? m.counter.value : 0; break;
    case kMetricTypeGauge: r.value = m.has_gauge ? m.gauge.value : 0; break;
    case kMetricTypeUntyped: r.value = m.has_untyped ? m.untyped.value : 0; break;
    case kMetricTypeSummary: {
      const Summary* s = m.GetSummary();
      if (field_pos_ == -2) {
        r.value = s ? static_cast<double>(s->sample_count) : 0;
      } else if (field_pos_ == -1) {
        r.value = s ? s->sample_sum : 0;
      } else if (s && static_cast<size_t>(field_pos_) < s->quantile.size()) {
        r.value = mf_.Quantiles(*s)[static_cast<size_t>(field_pos_)].value;
      }
      break;
    }
    default: {
      const textparse::Histogram& h = m.GetHistogram() ? *m.GetHistogram() : EmptyHistogram();
      // A nonzero float count takes precedence over the integer one. The added +Inf bucket reports
      // this same count, which keeps it equal to _count.
      double count = h.sample_count_float != 0 ? h.sample_count_float : static_cast<double>(h.sample_count);
      if (field_pos_ == -2) {
        r.value = count;
      } else if (field_pos_ == -1) {
        r.value = h.sample_sum;
      } else if (static_cast<size_t>(field_pos_) < h.bucket.size()) {
        const Bucket& b = mf_.Buckets(h)[static_cast<size_t>(field_pos_)];
        r.value = b.cumulative_count_float != 0 ? b.cumulative_count_float : static_cast<double>(b.cumulative_count);
      } else {
        r.value = count;  // the added +Inf bucket
      }
      break;
    }
  }
  return r;
}

// The result points at h_ or fh_, which a later call overwrites, so the caller must copy what it
// wants to keep.
HistogramResult ProtobufParser::Histogram() {
  if (state_ != kStateHistogram) return {};
  const Metric& m = CurrentMetric();
  const textparse::Histogram& h = m.GetHistogram() ? *m.GetHistogram() : EmptyHistogram();
  // The classic replay hangs on this flag, so it follows only if the caller asks for the histogram
  // before calling Next() again.
  if (parse_classic_histograms_ && !h.bucket.empty()) redo_classic_ = true;
  auto hint = mf_.type == kMetricTypeGaugeHistogram ? histogram::CounterResetHint::kGaugeType
                                                    : histogram::CounterResetHint::kUnknown;
  HistogramResult r;
  r.series = metric_bytes_;
  r.timestamp = Timestamp();
  auto neg = mf_.Negative(h), pos = mf_.Positive(h);
  // The fields both kinds share; the bucket lists are filled by the caller.
  auto fill = [&](auto& out, auto zero_count, auto count) {
    out.counter_reset_hint = hint;
    out.schema = h.schema;
    out.zero_threshold = h.zero_threshold;
    out.zero_count = zero_count;
    out.count = count;
    out.sum = h.sample_sum;
    CopySpans(pos.spans, out.positive_spans);
    CopySpans(neg.spans, out.negative_spans);
  };
  // Either float count being positive selects the float form, whose buckets hold absolute counts.
  // The integer form holds deltas, each relative to the bucket before it.
  if (h.sample_count_float > 0 || h.zero_count_float > 0) {
    fill(fh_, h.zero_count_float, h.sample_count_float);
    fh_.positive_buckets.assign(pos.counts.begin(), pos.counts.end());
    fh_.negative_buckets.assign(neg.counts.begin(), neg.counts.end());
    fh_.Compact(span_scratch_);
    r.float_histogram = &fh_;
  } else {
    fill(h_, h.zero_count, h.sample_count);
    h_.positive_buckets.assign(pos.deltas.begin(), pos.deltas.end());
    h_.negative_buckets.assign(neg.deltas.begin(), neg.deltas.end());
    h_.Compact(span_scratch_);
    r.histogram = &h_;
  }
  return r;
}

// Outside series and histogram entries lbls comes back untouched, old contents included. Otherwise
// the name and the extra label's value are views of metric_bytes_ and magic_value_, which the next
// rebuild changes.
LabelViews& ProtobufParser::MetricNoAlloc(LabelViews& lbls) {
  if (state_ != kStateSeries && state_ != kStateHistogram) return lbls;
  const Metric& m = CurrentMetric();
  lbls.clear();
  lbls.push_back({"__name__", std::string_view(metric_bytes_.data(), name_len_)});
  for (const LabelPair& l : mf_.Labels(m)) lbls.push_back({l.name, l.value});
  if (!magic_label_.empty()) lbls.push_back({magic_label_, magic_value_});
  SortLabelViews(lbls);
  return lbls;
}

std::unique_ptr<Parser> NewProtobufParser(std::string_view body, bool parse_classic_histograms,
                                          const ParserOptions& options) {
  return std::make_unique<ProtobufParser>(body, parse_classic_histograms, options);
}

std::unique_ptr<Parser> NewProtobufParser(BodyReader* reader, std::vector<char>* scratch, bool parse_classic_histograms,
                                          const ParserOptions& options) {
  return std::make_unique<ProtobufParser>(reader, scratch, parse_classic_histograms, options);
}

}  // namespace quorv::textparse
