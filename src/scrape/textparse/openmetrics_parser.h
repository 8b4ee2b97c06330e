#pragma once

#include <string>

#include "scrape/textparse/openmetrics_lexer.h"
#include "scrape/textparse/parser.h"
#include "scrape/textparse/text_series.h"

namespace quorv::textparse {

// The parser of the OpenMetrics 1.0 text format. It requires the "# EOF" end marker, reads timestamps in seconds
// and validates exemplars without handing them out.
class OpenMetricsParser final : public Parser {
 public:
  OpenMetricsParser(std::string_view body, const ParserOptions& options);
  OpenMetricsParser(BodyReader* reader, std::vector<char>* scratch, const ParserOptions& options);

  // The text of the current HELP, TYPE or UNIT line: this format has no comment entries.
  std::string_view Comment() override;
  HelpResult Help() override;
  HistogramResult Histogram() override { return {}; }
  LabelViews& MetricNoAlloc(LabelViews& lbls) override;
  Result<Entry> Next() override;
  SeriesResult Series() override;
  TypeResult Type() override;
  UnitResult Unit() override;

 private:
  token nextToken();
  // The token given (from a lexer shortcut); kReadFailure after a read failure.
  token nextToken(token t);
  Error TokenError(std::string_view expectation, token got) const;
  Result<Entry> ParseMetadata(token keyword);
  Result<Entry> ParseSample();
  Error parseLVals(std::vector<TextSeries::Label>& out);
  Error parseComment();
  Result<double> getFloatValue(token t, std::string_view after);
  std::string_view EntryText(uint32_t start, uint32_t len) const { return {l_.EntryBase() + start, len}; }

  openMetricsLexer l_;
  TextSeries series_;
  std::string series_copy_;
  std::string text_copy_;
  bool text_copied_ = false;
  Entry entry_ = Entry::kInvalid;
  MetricType mtype_ = MetricType::kUnknown;
  uint32_t series_end_ = 0;
  uint32_t meta_name_start_ = 0, meta_name_end_ = 0;
  uint32_t text_start_ = 0, text_len_ = 0;
  double val_ = 0;
  int64_t ts_ = 0;
  bool has_ts_ = false;

  // The current sample's exemplar: checked, kept for the entry, handed to no one.
  std::vector<TextSeries::Label> e_offsets_;
  uint32_t exemplar_end_ = 0;
  double exemplar_val_ = 0;
  int64_t exemplar_ts_ = 0;
  bool has_exemplar_ts_ = false;
};

std::unique_ptr<Parser> NewOpenMetricsParser(std::string_view body, const ParserOptions& options = {});
std::unique_ptr<Parser> NewOpenMetricsParser(BodyReader* reader, std::vector<char>* scratch,
                                             const ParserOptions& options = {});

}  // namespace quorv::textparse
