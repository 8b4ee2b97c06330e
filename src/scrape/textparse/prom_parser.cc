#include "scrape/textparse/prom_parser.h"

#include <cstring>

#include "base/strconv/quote.h"
#include "scrape/textparse/float.h"
#include "scrape/textparse/names.h"
#include "scrape/textparse/unescape.h"

namespace quorv::textparse {
namespace {

// Stands for a stored read failure (or an overlong line) in place of the token that came with it; every error
// path reports the failure itself instead.
constexpr token kReadFailure = static_cast<token>(99);

}  // namespace

PromParser::PromParser(std::string_view body, const ParserOptions& options) : l_(body, options.max_line_bytes) {}

PromParser::PromParser(BodyReader* reader, std::vector<char>* scratch, const ParserOptions& options)
    : l_(reader, scratch, options.max_line_bytes) {}

token PromParser::nextToken() { return nextToken(l_.Lex()); }

token PromParser::nextToken(token first) {
  token t = first;
  while (t == token::kWhitespace) t = l_.Lex();
  if (l_.err_) [[unlikely]]
    return kReadFailure;
  return t;
}

Error PromParser::TokenError(std::string_view expectation, token got) const {
  if (got == kReadFailure) return errors::Propagate(l_.err_);
  return parseError(expectation, got);
}

Result<Entry> PromParser::Next() {
  for (;;) {
    l_.BeginEntry();
    series_.Clear();
    text_copied_ = false;
    entry_ = Entry::kInvalid;

    token t = nextToken();
    Result<Entry> e;
    switch (t) {
      case token::kEOF: return Fail(ErrEOF());
      case token::kLinebreak: continue;  // empty lines are skipped
      case token::kHelp:
      case token::kType: e = ParseMetadata(t); break;
      case token::kComment: {
        text_start_ = l_.Rel(l_.start_);
        text_len_ = static_cast<uint32_t>(l_.i_ - l_.start_);
        token n = nextToken();
        if (n != token::kLinebreak) return Fail(TokenError("linebreak expected after comment", n));
        e = Entry::kComment;
        break;
      }
      case token::kMName: e = ParseSample(); break;
      default: {
        if (t == kReadFailure) return Fail(errors::Propagate(l_.err_));
        std::string msg = strconv::Quote(TokenString(t));
        msg += " is not a valid start token";
        return Fail(errors::Propagate(NewParserErr(errors::Plain(std::move(msg)))));
      }
    }
    if (!e) {
      series_.Clear();
      return e;
    }
    if (l_.LineTooLong()) [[unlikely]] {
      series_.Clear();
      return Fail(errors::Propagate(l_.LineTooLongError()));
    }
    entry_ = *e;
    return e;
  }
}

Result<Entry> PromParser::ParseMetadata(token keyword) {
  token t = nextToken();
  // The same wording on TYPE lines: what other scrapers print.
  if (t != token::kMName) return Fail(TokenError("expected metric name after HELP", t));
  meta_name_start_ = l_.Rel(l_.start_);
  meta_name_end_ = l_.Rel(l_.i_);
  t = nextToken();
  if (t != token::kText) return Fail(TokenError("expected text in HELP", t));
  // One separating blank is dropped; further leading blanks belong to the text.
  size_t len = l_.i_ - l_.start_;
  text_start_ = l_.Rel(len >= 2 ? l_.start_ + 1 : l_.i_);
  text_len_ = static_cast<uint32_t>(len >= 2 ? len - 1 : 0);
  std::string_view text = EntryText(text_start_, text_len_);
  if (keyword == token::kType) {
    if (text.empty()) return Fail(errors::Propagate(errors::Plain("empty metric type")));
    if (text == "gauge") {
      mtype_ = MetricTypeGauge;
    } else if (text == "counter") {
      mtype_ = MetricTypeCounter;
    } else if (text == "summary") {
      mtype_ = MetricTypeSummary;
    } else if (text == "histogram") {
      mtype_ = MetricTypeHistogram;
    } else if (text == "untyped") {
      mtype_ = MetricTypeUnknown;
    } else {
      return Fail(errors::Propagate(errors::Plain("invalid metric type " + strconv::Quote(text))));
    }
  } else if (!IsValidUTF8(text)) {
    return Fail(NewParserErr(errors::Plain("help text is not a valid utf8 string")));
  }
  t = nextToken();
  if (t != token::kLinebreak) return Fail(TokenError("linebreak expected after metadata", t));
  return keyword == token::kHelp ? Entry::kHelp : Entry::kType;
}

Result<Entry> PromParser::ParseSample() {
  series_.present = true;
  series_.name_start = l_.Rel(l_.start_);
  series_.name_end = l_.Rel(l_.i_);
  series_end_ = series_.name_end;
  token t = nextToken();
  if (t == token::kBraceOpen) {
    if (Error err = parseLVals()) return Fail(err);
    series_end_ = l_.Rel(l_.i_);
    t = nextToken();
  }
  if (t != token::kValue) return Fail(TokenError("expected value after metric", t));
  auto v = parseFloat(l_.TokenText());
  if (!v) return Fail(v.error());
  val_ = *v;
  has_ts_ = false;
  t = nextToken();
  switch (t) {
    case token::kLinebreak:
    case token::kEOF: break;  // a last line without a line feed is complete
    case token::kTimestamp: {
      auto ts = ParseDecimalInt64(l_.TokenText());
      if (!ts) return Fail(ts.error());
      ts_ = *ts;
      has_ts_ = true;
      t = nextToken();
      if (t != token::kLinebreak && t != token::kEOF) {
        return Fail(TokenError("expected next entry after timestamp", t));
      }
      break;
    }
    default: return Fail(TokenError("expected timestamp or new record", t));
  }
  return Entry::kSeries;
}

Error PromParser::parseLVals() {
  token t = nextToken(l_.LexLabelName());
  while (t != token::kBraceClose) {
    if (t != token::kLName) return TokenError("expected label name", t);
    TextSeries::Label lab;
    lab.name_start = l_.Rel(l_.start_);
    lab.name_end = l_.Rel(l_.i_);
    t = nextToken(l_.LexEqual());
    if (t != token::kEqual) return TokenError("expected equal", t);
    t = nextToken(l_.LexLabelValue());
    if (t != token::kLValue) return TokenError("expected label value", t);
    if (l_.non_ascii_ && !IsValidUTF8(l_.TokenText())) {
      return errors::Propagate(NewParserErr(errors::Plain("invalid UTF-8 label value")));
    }
    lab.value_start = l_.Rel(l_.start_ + 1);
    lab.value_end = l_.Rel(l_.i_ - 1);
    lab.escaped = l_.escaped_;
    series_.labels.push_back(lab);
    // Commas between pairs are optional, a trailing one is accepted.
    t = nextToken();
    if (t == token::kComma) t = nextToken(l_.LexLabelName());
  }
  return {};
}

std::string_view PromParser::Comment() {
  if (entry_ != Entry::kComment) return {};
  return EntryText(text_start_, text_len_);
}

HelpResult PromParser::Help() {
  if (entry_ != Entry::kHelp) return {};
  std::string_view name = EntryText(meta_name_start_, meta_name_end_ - meta_name_start_);
  std::string_view text = EntryText(text_start_, text_len_);
  if (std::memchr(text.data(), '\\', text.size()) == nullptr) return {name, text};
  if (!text_copied_) {
    text_copy_.clear();
    AppendUnescapedHelp(text_copy_, text);
    text_copied_ = true;
  }
  return {name, text_copy_};
}

TypeResult PromParser::Type() {
  if (entry_ != Entry::kType) return {};
  return {EntryText(meta_name_start_, meta_name_end_ - meta_name_start_), mtype_};
}

SeriesResult PromParser::Series() {
  if (entry_ != Entry::kSeries) return {};
  SeriesResult r;
  r.series = EntryText(series_.name_start, series_end_ - series_.name_start);
  if (has_ts_) r.timestamp = ts_;
  r.value = val_;
  return r;
}

LabelViews& PromParser::MetricNoAlloc(LabelViews& lbls) {
  if (entry_ != Entry::kSeries) return lbls;
  return series_.Fill(lbls, l_.EntryBase(), series_copy_);
}

std::unique_ptr<Parser> NewPromParser(std::string_view body, const ParserOptions& options) {
  return std::make_unique<PromParser>(body, options);
}

std::unique_ptr<Parser> NewPromParser(BodyReader* reader, std::vector<char>* scratch, const ParserOptions& options) {
  return std::make_unique<PromParser>(reader, scratch, options);
}

}  // namespace quorv::textparse
