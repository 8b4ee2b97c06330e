#pragma once

#include <string>

#include "scrape/textparse/delimited_reader.h"
#include "scrape/textparse/parser.h"
#include "scrape/textparse/proto_decoder.h"

namespace quorv::textparse {

// The parser of the delimited protobuf exposition format. Each family yields a help entry, a type entry and then
// its series: counters, gauges and untyped metrics one each; summaries and classic histograms expanded into the
// series the text formats carry (_count, _sum, quantiles or buckets); native histograms as histogram entries,
// followed by their classic series when parse_classic_histograms is set and they have classic buckets.
class ProtobufParser final : public Parser {
 public:
  ProtobufParser(std::string_view body, bool parse_classic_histograms, const ParserOptions& options);
  ProtobufParser(BodyReader* reader, std::vector<char>* scratch, bool parse_classic_histograms,
                 const ParserOptions& options);

  std::string_view Comment() override { return {}; }
  HelpResult Help() override;
  HistogramResult Histogram() override;
  LabelViews& MetricNoAlloc(LabelViews& lbls) override;
  Result<Entry> Next() override;
  SeriesResult Series() override;
  TypeResult Type() override;
  UnitResult Unit() override { return {}; }

 private:
  Result<Entry> ReadFamily();
  Error updateMetricBytes();
  bool IsHistogramFamily() const { return mf_.type == kMetricTypeHistogram || mf_.type == kMetricTypeGaugeHistogram; }
  bool FirstIsNative() const;
  const Metric& CurrentMetric() const { return mf_.GetMetric(metric_pos_); }
  std::optional<int64_t> Timestamp() const;

  DelimitedReader in_;
  decoder decoder_;
  MetricFamily mf_;
  bool parse_classic_histograms_;
  int state_ = -1;  // the entry last returned, or -1 when the next family is to be read
  size_t metric_pos_ = 0;
  int field_pos_ = -2;  // -2 _count, -1 _sum, 0.. quantile or bucket (the bucket count: the added +Inf)
  bool fields_done_ = false;
  bool redo_classic_ = false;

  // The series text (name, then 0xFF name 0xFF value per label) and the pieces MetricNoAlloc hands out.
  std::string metric_bytes_;
  size_t name_len_ = 0;
  std::string_view magic_label_;  // "quantile", "le" or empty
  std::string magic_value_;

  histogram::Histogram h_;
  histogram::FloatHistogram fh_;
  std::vector<histogram::Span> span_scratch_;
};

std::unique_ptr<Parser> NewProtobufParser(std::string_view body, bool parse_classic_histograms,
                                          const ParserOptions& options = {});
std::unique_ptr<Parser> NewProtobufParser(BodyReader* reader, std::vector<char>* scratch, bool parse_classic_histograms,
                                          const ParserOptions& options = {});

}  // namespace quorv::textparse
