#pragma once

#include <string>

#include "scrape/textparse/parser.h"
#include "scrape/textparse/prom_lexer.h"
#include "scrape/textparse/text_series.h"

namespace quorv::textparse {

// The parser of the Prometheus text exposition format 0.0.4.
class PromParser final : public Parser {
 public:
  PromParser(std::string_view body, const ParserOptions& options);
  PromParser(BodyReader* reader, std::vector<char>* scratch, const ParserOptions& options);

  std::string_view Comment() override;
  HelpResult Help() override;
  HistogramResult Histogram() override { return {}; }
  LabelViews& MetricNoAlloc(LabelViews& lbls) override;
  Result<Entry> Next() override;
  SeriesResult Series() override;
  TypeResult Type() override;
  UnitResult Unit() override { return {}; }
  void SetSeriesProbe(SeriesProbe* probe) override { probe_ = probe; }

 private:
  token nextToken();
  // The token given (from a lexer shortcut) or, past blanks, the next one; kReadFailure after a read failure.
  token nextToken(token first);
  static token NextToken(promlexer& l, token first);
  Error TokenError(std::string_view expectation, token got) const;
  Result<Entry> ParseMetadata(token keyword);
  Result<Entry> ParseSample();
  // The label list of a series, with l at its opening brace.
  Error parseLVals(promlexer& l);
  // A whole sample line whose series the probe knows: the entry without lexing its labels.
  bool SkimKnownSample();
  // The name and labels of a skimmed sample, lexed now.
  Error LexSkippedLabels();
  std::string_view EntryText(uint32_t start, uint32_t len) const { return {l_.EntryBase() + start, len}; }

  promlexer l_;
  TextSeries series_;
  std::string series_copy_;  // unescaped label values
  std::string text_copy_;    // the unescaped help text
  bool text_copied_ = false;
  Entry entry_ = Entry::kInvalid;
  MetricType mtype_ = MetricType::kUnknown;
  uint32_t series_end_ = 0;
  uint32_t meta_name_start_ = 0, meta_name_end_ = 0;  // the name on a HELP or TYPE line
  uint32_t text_start_ = 0, text_len_ = 0;            // the comment line or the HELP or TYPE text
  double val_ = 0;
  int64_t ts_ = 0;
  bool has_ts_ = false;
  bool labels_skipped_ = false;  // a skimmed sample: series_ holds no labels yet
  SeriesProbe* probe_ = nullptr;
  size_t max_line_bytes_;
};

// The parser for a body of the Prometheus text format.
std::unique_ptr<Parser> NewPromParser(std::string_view body, const ParserOptions& options = {});
std::unique_ptr<Parser> NewPromParser(BodyReader* reader, std::vector<char>* scratch,
                                      const ParserOptions& options = {});

}  // namespace quorv::textparse
