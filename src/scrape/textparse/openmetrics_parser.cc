/*
 * Turns OpenMetrics text into entries: Next reads one metadata line or sample and keeps its parts
 * as offsets relative to the entry, and the accessors build their results from those offsets
 * afterwards. Tokens come from the lexer through nextToken, which replaces them with kReadFailure
 * once the input has failed. The lexer's start_ and i_ describe only the latest token, so each
 * method saves the bounds it needs before fetching another. entry_ says which kind was read, and
 * accessors for other kinds return empty results. Input is complete only if "# EOF" ends it.
 */
#include "scrape/textparse/openmetrics_parser.h"

#include <cstring>

#include "base/strconv/quote.h"
#include "scrape/textparse/float.h"
#include "scrape/textparse/names.h"
#include "scrape/textparse/text_entry.h"
#include "scrape/textparse/unescape.h"

namespace quorv::textparse {
namespace {

Error NoEOFMarker() { return errors::Propagate(errors::Plain("data does not end with # EOF")); }

// A byte shown as Go shows string(byte): the character with that code point.
std::string ByteAsRune(char c) {
  // Code points up to 0xFF need at most two UTF-8 bytes: 0xE9 becomes 0xC3 0xA9.
  auto u = static_cast<unsigned char>(c);
  std::string s;
  if (u < 0x80) {
    s += static_cast<char>(u);
  } else {
    s += static_cast<char>(0xC0 | (u >> 6));
    s += static_cast<char>(0x80 | (u & 0x3F));
  }
  return s;
}

}  // namespace

OpenMetricsParser::OpenMetricsParser(std::string_view body, const ParserOptions& options)
    : l_(body, options.max_line_bytes) {}

OpenMetricsParser::OpenMetricsParser(BodyReader* reader, std::vector<char>* scratch, const ParserOptions& options)
    : l_(reader, scratch, options.max_line_bytes) {}

token OpenMetricsParser::nextToken() { return nextToken(l_.Lex()); }

// Takes a token already lexed, so that the label shortcuts get the same check. The stored error
// wins over the token, which could otherwise be reported as a syntax error or an early end.
token OpenMetricsParser::nextToken(token t) {
  if (l_.err_) [[unlikely]]
    return kReadFailure;
  return t;
}

Error OpenMetricsParser::TokenError(std::string_view expectation, token got) const {
  if (got == kReadFailure) return errors::Propagate(l_.err_);
  return parseError(expectation, got);
}

// The per-entry state is cleared first. With entry_ at kInvalid, a failure that returns early
// leaves nothing of the previous entry visible through the accessors that test it. val_, ts_ and
// mtype_ keep old values, which those tests hide.
Result<Entry> OpenMetricsParser::Next() {
  l_.BeginEntry();
  series_.Clear();
  e_offsets_.clear();
  text_copied_ = false;
  entry_ = Entry::kInvalid;
  exemplar_end_ = 0;
  exemplar_val_ = 0;
  has_exemplar_ts_ = false;

  token t = nextToken();
  Result<Entry> e;
  switch (t) {
    // The input ended where an entry should start, without the marker, so this is an error and not
    // a normal end.
    case token::kEOF: return Fail(NoEOFMarker());
    case token::kHelp:
    case token::kType:
    case token::kUnit: e = ParseMetadata(t); break;
    case token::kEOFWord: {
      // One more token is read to make sure that nothing follows the marker; only then is the
      // normal end, ErrEOF, reported.
      token n = nextToken();
      if (n == kReadFailure) return Fail(errors::Propagate(l_.err_));
      if (n != token::kEOF) return Fail(errors::Propagate(errors::Plain("unexpected data after # EOF")));
      return Fail(ErrEOF());
    }
    case token::kMName: e = ParseSample(); break;
    default: {
      if (t == kReadFailure) return Fail(errors::Propagate(l_.err_));
      std::string msg = strconv::Quote(TokenString(t));
      msg += ' ';
      strconv::AppendQuote(msg, ByteAsRune(l_.cur()));
      msg += " is not a valid start token";
      return Fail(errors::Propagate(NewParserErr(errors::Plain(std::move(msg)))));
    }
  }
  return EndEntry(std::move(e), l_, series_, entry_);
}

// Called with the keyword as the latest token. The shape is the same for all three keywords; only
// the check of the text differs.
Result<Entry> OpenMetricsParser::ParseMetadata(token keyword) {
  token t = nextToken();
  if (t != token::kMName) return Fail(TokenError("expected metric name after HELP", t));
  meta_name_start_ = l_.Rel(l_.start_);
  meta_name_end_ = l_.Rel(l_.i_);
  t = nextToken();
  if (t != token::kText) return Fail(TokenError("expected text in HELP", t));
  // The token holds the separating space and the line feed.
  text_start_ = l_.Rel(l_.start_ + 1);
  // The lexer's rule guarantees both the space and the line feed, so this cannot go below zero.
  // For " foo\n" it is 5 - 2 = 3, and for " \n" it is 0.
  text_len_ = static_cast<uint32_t>(l_.i_ - l_.start_ - 2);
  std::string_view text = EntryText(text_start_, text_len_);
  switch (keyword) {
    case token::kHelp:
      if (!IsValidUTF8(text)) return Fail(errors::Propagate(errors::Plain("help text is not a valid utf8 string")));
      return Entry::kHelp;
    case token::kType:
      if (text.empty()) return Fail(errors::Propagate(errors::Plain("empty metric type")));
      // The match is exact: upper case or a trailing space makes the type invalid.
      if (text == "counter") {
        mtype_ = MetricType::kCounter;
      } else if (text == "gauge") {
        mtype_ = MetricType::kGauge;
      } else if (text == "histogram") {
        mtype_ = MetricType::kHistogram;
      } else if (text == "gaugehistogram") {
        mtype_ = MetricType::kGaugeHistogram;
      } else if (text == "summary") {
        mtype_ = MetricType::kSummary;
      } else if (text == "info") {
        mtype_ = MetricType::kInfo;
      } else if (text == "stateset") {
        mtype_ = MetricType::kStateset;
      } else if (text == "unknown") {
        mtype_ = MetricType::kUnknown;
      } else {
        return Fail(errors::Propagate(errors::Plain("invalid metric type " + strconv::Quote(text))));
      }
      return Entry::kType;
    default: {
      // An empty unit is accepted without looking at the name.
      if (text.empty()) return Entry::kUnit;
      // For "http_request_seconds" and "seconds" the byte at 20 - 7 - 1 = 12 is the underscore, so
      // the unit fits. The size test comes first because a name equal to its unit would make that
      // index wrap around.
      std::string_view name = EntryText(meta_name_start_, meta_name_end_ - meta_name_start_);
      // The unit must be a suffix that "_" separates from a non-empty rest of the name.
      bool suffix = name.size() > text.size() && name.ends_with(text) && name[name.size() - text.size() - 1] == '_';
      if (!suffix) {
        return Fail(errors::Propagate(errors::Plain("unit not a suffix of metric " + strconv::Quote(name))));
      }
      return Entry::kUnit;
    }
  }
}

// Shared by samples and exemplars; after only completes the error text with what came before the
// value.
Result<double> OpenMetricsParser::getFloatValue(token t, std::string_view after) {
  if (t != token::kValue) {
    std::string exp = "expected value after ";
    exp += after;
    return Fail(TokenError(exp, t));
  }
  std::string_view text = l_.TokenText();
  text.remove_prefix(1);  // the separating space
  return parseFloat(text);
}

// Called with the metric name as the latest token. What follows is an optional label list, a
// value, an optional timestamp and an optional exemplar, in that order, up to the line feed.
Result<Entry> OpenMetricsParser::ParseSample() {
  series_.present = true;
  series_.name_start = l_.Rel(l_.start_);
  series_.name_end = l_.Rel(l_.i_);
  series_end_ = series_.name_end;
  token t = nextToken();
  if (t == token::kBraceOpen) {
    if (Error err = parseLVals(series_.labels)) return Fail(err);
    // The series text now runs through the closing brace; without labels it ends with the name.
    series_end_ = l_.Rel(l_.i_);
    t = nextToken();
  }
  auto v = getFloatValue(t, "metric");
  if (!v) return Fail(v.error());
  val_ = *v;
  // Reset here and not in Next, because only Series reads it and only for a sample.
  has_ts_ = false;
  t = nextToken();
  switch (t) {
    case token::kLinebreak: return Entry::kSeries;
    case token::kComment:
      if (Error err = parseComment()) return Fail(err);
      return Entry::kSeries;
    case token::kTimestamp: {
      std::string_view text = l_.TokenText();
      text.remove_prefix(1);
      auto ts = parseFloat(text);
      if (!ts) return Fail(ts.error());
      // The format gives seconds and ts_ holds milliseconds, so "1.5" becomes 1500.
      ts_ = SecondsToMillis(*ts);
      has_ts_ = true;
      t = nextToken();
      if (t == token::kLinebreak) return Entry::kSeries;
      if (t == token::kComment) {
        if (Error err = parseComment()) return Fail(err);
        return Entry::kSeries;
      }
      return Fail(TokenError("expected next entry after timestamp", t));
    }
    // The line ended with the input instead of a line feed, so the marker cannot have followed.
    case token::kEOF: return Fail(NoEOFMarker());
    default: return Fail(TokenError("expected timestamp or # symbol", t));
  }
}

// Reads labels up to the closing brace; the opening one is already consumed. "{}" is accepted, but
// a leading comma fails on the first round, and a trailing one, as in {a="b",}, fails because a
// name must follow each comma.
Error OpenMetricsParser::parseLVals(std::vector<TextSeries::Label>& out) {
  bool first = true;
  for (;;) {
    token t = nextToken();
    switch (t) {
      case token::kBraceClose: return {};
      case token::kLName:
        if (!first) return TokenError("expected comma", t);
        break;
      case token::kComma:
        if (first) return TokenError("expected label name or left brace", t);
        t = nextToken();
        if (t != token::kLName) return TokenError("expected label name", t);
        break;
      default:
        if (first) return TokenError("expected label name or left brace", t);
        return TokenError("expected comma or left brace", t);
    }
    TextSeries::Label lab;
    // Saved now, because lexing the equals sign moves start_ and i_.
    lab.name_start = l_.Rel(l_.start_);
    lab.name_end = l_.Rel(l_.i_);
    t = nextToken(l_.LexEqual());
    if (t != token::kEqual) return TokenError("expected equal", t);
    t = nextToken(l_.LexLabelValue());
    if (t != token::kLValue) return TokenError("expected label value", t);
    // Validation runs only when the lexer saw a non-ASCII byte. The token still has its quotes,
    // but being ASCII they do not affect the outcome.
    if (l_.non_ascii_ && !IsValidUTF8(l_.TokenText())) {
      return errors::Propagate(errors::Plain("invalid UTF-8 label value"));
    }
    // The offsets leave out the quotes: a token "d" from 10 to 13 gives the value range 11 to 12.
    lab.value_start = l_.Rel(l_.start_ + 1);
    lab.value_end = l_.Rel(l_.i_ - 1);
    // The flag belongs to the latest quoted token and must be copied before the next value is
    // scanned.
    lab.escaped = l_.escaped_;
    out.push_back(lab);
    first = false;
  }
}

// Called once " # {" has been consumed. It fills the exemplar fields and reads through the line
// feed, so a sample with an exemplar needs no further token.
Error OpenMetricsParser::parseComment() {
  if (Error err = parseLVals(e_offsets_)) return err;
  // Just past the closing brace, before the exemplar's value.
  exemplar_end_ = l_.Rel(l_.i_);
  auto v = getFloatValue(nextToken(), "exemplar labels");
  if (!v) return v.error();
  exemplar_val_ = *v;
  has_exemplar_ts_ = false;
  token t = nextToken();
  switch (t) {
    case token::kLinebreak: return {};
    case token::kTimestamp: {
      std::string_view text = l_.TokenText();
      text.remove_prefix(1);
      auto ts = parseFloat(text);
      if (!ts) return ts.error();
      exemplar_ts_ = SecondsToMillis(*ts);
      has_exemplar_ts_ = true;
      t = nextToken();
      if (t != token::kLinebreak) return TokenError("expected next entry after exemplar timestamp", t);
      return {};
    }
    case token::kEOF: return NoEOFMarker();
    default: return TokenError("expected timestamp or comment", t);
  }
}

// Gives the text as written, with its escapes, for each of the three metadata kinds; Help is the
// one that unescapes.
std::string_view OpenMetricsParser::Comment() {
  if (entry_ != Entry::kHelp && entry_ != Entry::kType && entry_ != Entry::kUnit) return {};
  return EntryText(text_start_, text_len_);
}

HelpResult OpenMetricsParser::Help() {
  if (entry_ != Entry::kHelp) return {};
  std::string_view name = EntryText(meta_name_start_, meta_name_end_ - meta_name_start_);
  std::string_view text = EntryText(text_start_, text_len_);
  // Without a backslash there is nothing to unescape, so the text is returned without a copy.
  if (std::memchr(text.data(), '\\', text.size()) == nullptr) return {name, text};
  // The text is unescaped at most once per entry; Next clears the flag. The returned view points
  // into text_copy_, so it must not be used after a later help text has been unescaped there.
  if (!text_copied_) {
    text_copy_.clear();
    AppendUnescapedLabelValue(text_copy_, text);
    text_copied_ = true;
  }
  return {name, text_copy_};
}

TypeResult OpenMetricsParser::Type() {
  if (entry_ != Entry::kType) return {};
  return {EntryText(meta_name_start_, meta_name_end_ - meta_name_start_), mtype_};
}

UnitResult OpenMetricsParser::Unit() {
  if (entry_ != Entry::kUnit) return {};
  return {EntryText(meta_name_start_, meta_name_end_ - meta_name_start_), EntryText(text_start_, text_len_)};
}

SeriesResult OpenMetricsParser::Series() {
  if (entry_ != Entry::kSeries) return {};
  // Built in the caller's slot in one go (see PromParser::Series).
  return {.series = EntryText(series_.name_start, series_end_ - series_.name_start),
          .timestamp = has_ts_ ? std::optional<int64_t>(ts_) : std::nullopt,
          .value = val_};
}

LabelViews& OpenMetricsParser::MetricNoAlloc(LabelViews& lbls) {
  // For an entry other than a sample the caller's labels come back unchanged, not cleared.
  if (entry_ != Entry::kSeries) return lbls;
  return series_.Fill(lbls, l_.EntryBase(), series_copy_);
}

std::unique_ptr<Parser> NewOpenMetricsParser(std::string_view body, const ParserOptions& options) {
  return std::make_unique<OpenMetricsParser>(body, options);
}

std::unique_ptr<Parser> NewOpenMetricsParser(BodyReader* reader, std::vector<char>* scratch,
                                             const ParserOptions& options) {
  return std::make_unique<OpenMetricsParser>(reader, scratch, options);
}

}  // namespace quorv::textparse
