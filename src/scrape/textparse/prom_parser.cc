/*
 * Walks a Prometheus text body one entry at a time: Next reads an entry, and the accessors then
 * answer for that entry's kind alone. Names and texts are kept as offsets from the lexer's entry
 * base, not as pointers, and become views only when asked for. With a probe set, Next first tries
 * to split a sample line from its end without lexing the labels; if that declines, or without a
 * probe, it lexes token by token. After the short path the labels are still unread, and
 * MetricNoAlloc lexes them from the series text on first use.
 */
#include "scrape/textparse/prom_parser.h"

#include <cstring>

#include "base/strconv/quote.h"
#include "scrape/textparse/float.h"
#include "scrape/textparse/names.h"
#include "scrape/textparse/text_entry.h"
#include "scrape/textparse/unescape.h"

namespace quorv::textparse {
PromParser::PromParser(std::string_view body, const ParserOptions& options)
    : l_(body, options.max_line_bytes), max_line_bytes_(options.max_line_bytes) {}

PromParser::PromParser(BodyReader* reader, std::vector<char>* scratch, const ParserOptions& options)
    : l_(reader, scratch, options.max_line_bytes), max_line_bytes_(options.max_line_bytes) {}

token PromParser::nextToken() { return nextToken(l_.Lex()); }

token PromParser::nextToken(token first) { return NextToken(l_, first); }

// Static and given its lexer, so that the main lexer and the one over a skimmed series share it. A
// read error wins over the token, so a failed read is not taken for the end of the input.
token PromParser::NextToken(promlexer& l, token first) {
  token t = first;
  while (t == token::kWhitespace) t = l.Lex();
  if (l.err_) [[unlikely]]
    return kReadFailure;
  return t;
}

namespace {

inline bool IsBlankByte(char c) { return c == ' ' || c == '\t'; }

// What the lexer takes for a value token: no blank, line feed, NUL or opening brace.
inline bool IsValueText(std::string_view s) {
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == 0 || c == '{') return false;
  }
  return !s.empty();
}

inline bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

}  // namespace

// Nothing is written until accept runs, so on false the lexer still stands at the start of the
// line and the full path can take it and report what is wrong. The probe may know only series
// texts that a full parse has returned, since the text before the value gets no other syntax check
// here.
bool PromParser::SkimKnownSample() {
  const char* d = l_.data_;
  const size_t begin = l_.i_;
  if (begin >= l_.end_ || !IsMetricNameStart(static_cast<unsigned char>(d[begin]))) return false;
  const void* lf = std::memchr(d + begin, '\n', l_.end_ - begin);
  if (lf == nullptr) return false;
  const size_t line_end = static_cast<size_t>(static_cast<const char*>(lf) - d);
  // From the end: the last token, the blanks before it, and what comes before those.
  auto token_before = [&](size_t end, size_t* start) {
    while (end > begin && IsBlankByte(d[end - 1])) --end;
    size_t s = end;
    while (s > begin && !IsBlankByte(d[s - 1])) --s;
    *start = s;
    return end;
  };
  auto series_before = [&](size_t token_start) {
    size_t e = token_start;
    while (e > begin && IsBlankByte(d[e - 1])) --e;
    return e;
  };
  size_t last_start;
  const size_t last_end = token_before(line_end, &last_start);
  const size_t series_end = series_before(last_start);
  // A line of one token, such as a name alone, gets here with last_start and series_end both at
  // begin: there is no value to split off.
  if (series_end == last_start || series_end == begin) return false;
  const std::string_view last(d + last_start, last_end - last_start);
  // Leaves the lexer as if it had just returned the line feed, with start_ on it and i_ behind it.
  // The name range stays empty until the labels are lexed.
  auto accept = [&](size_t end, double value, std::optional<int64_t> ts) {
    series_.present = true;
    series_.name_start = 0;
    series_.name_end = 0;
    series_end_ = l_.Rel(end);
    val_ = value;
    has_ts_ = ts.has_value();
    if (ts) ts_ = *ts;
    labels_skipped_ = true;
    l_.i_ = line_end + 1;
    l_.start_ = line_end;
    return true;
  };
  // A value alone.
  if (IsValueText(last)) {
    auto v = parseFloat(last);
    if (v && probe_->Known(std::string_view(d + begin, series_end - begin))) return accept(series_end, *v, {});
  }
  // A value and a timestamp.
  if (!IsDigits(last)) return false;
  // For the line "a 1 17" the first try asked the probe for "a 1", which is no series it knows.
  // With last_start at 4, the value now spans 2 to 3 and series2_end is 1, so the probe is asked
  // for "a".
  size_t value_start;
  const size_t value_end = token_before(last_start, &value_start);
  const size_t series2_end = series_before(value_start);
  // The line "a 5" with an unknown series gets here with "a" taken as the value; value_start and
  // series2_end are then both at begin.
  if (series2_end == value_start || series2_end == begin) return false;
  const std::string_view value(d + value_start, value_end - value_start);
  if (!IsValueText(value)) return false;
  auto v = parseFloat(value);
  if (!v) return false;
  auto ts = ParseDecimalInt64(last);
  if (!ts) return false;
  if (!probe_->Known(std::string_view(d + begin, series2_end - begin))) return false;
  return accept(series2_end, *v, *ts);
}

// Needs a lexer of its own because l_ already stands behind the line and has to stay there for the
// next entry. The series text begins at the entry base, so offsets counted in sub hold for l_ as
// well. The flag is cleared first, because a second run would append the same labels to series_
// again.
Error PromParser::LexSkippedLabels() {
  labels_skipped_ = false;
  promlexer sub(EntryText(0, series_end_), max_line_bytes_);
  token t = sub.Lex();
  if (t != token::kMName) return parseError("expected metric name", t);
  series_.name_start = sub.Rel(sub.start_);
  series_.name_end = sub.Rel(sub.i_);
  t = NextToken(sub, sub.Lex());
  if (t == token::kBraceOpen) return parseLVals(sub);
  return {};
}

namespace {

Error TokenErrorOf(const promlexer& l, std::string_view expectation, token got) {
  if (got == kReadFailure) return errors::Propagate(l.err_);
  return parseError(expectation, got);
}

}  // namespace

Error PromParser::TokenError(std::string_view expectation, token got) const {
  return TokenErrorOf(l_, expectation, got);
}

// Only empty lines go round the loop. BeginEntry has to come before an offset is taken, as Rel
// counts from the entry it opens. entry_ is invalid during the parse, so after a failure returned
// from here the accessors give nothing.
Result<Entry> PromParser::Next() {
  for (;;) {
    l_.BeginEntry();
    series_.Clear();
    text_copied_ = false;
    labels_skipped_ = false;
    entry_ = Entry::kInvalid;

    if (probe_ != nullptr && SkimKnownSample()) return EndEntry(Entry::kSeries, l_, series_, entry_);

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
    return EndEntry(std::move(e), l_, series_, entry_);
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
  // In "# HELP d  two" the token is two blanks and "two", 5 bytes, and the text is its last 4. A
  // token of 0 or 1 bytes gives an empty text, which a TYPE line refuses and a HELP line accepts.
  text_start_ = l_.Rel(len >= 2 ? l_.start_ + 1 : l_.i_);
  text_len_ = static_cast<uint32_t>(len >= 2 ? len - 1 : 0);
  std::string_view text = EntryText(text_start_, text_len_);
  if (keyword == token::kType) {
    if (text.empty()) return Fail(errors::Propagate(errors::Plain("empty metric type")));
    if (text == "gauge") {
      mtype_ = MetricType::kGauge;
    } else if (text == "counter") {
      mtype_ = MetricType::kCounter;
    } else if (text == "summary") {
      mtype_ = MetricType::kSummary;
    } else if (text == "histogram") {
      mtype_ = MetricType::kHistogram;
    } else if (text == "untyped") {
      mtype_ = MetricType::kUnknown;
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
  // Without braces the name is the whole series. A label list moves the end behind its closing
  // brace, to 8 for m{a="1"} 7.
  series_end_ = series_.name_end;
  token t = nextToken();
  if (t == token::kBraceOpen) {
    if (Error err = parseLVals(l_)) return Fail(err);
    series_end_ = l_.Rel(l_.i_);
    t = nextToken();
  }
  if (t != token::kValue) return Fail(TokenError("expected value after metric", t));
  auto v = parseFloat(l_.TokenText());
  if (!v) return Fail(v.error());
  val_ = *v;
  // Next does not reset this, so without this line a sample could repeat the timestamp of an
  // earlier one.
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

Error PromParser::parseLVals(promlexer& l) {
  token t = NextToken(l, l.LexLabelName());
  while (t != token::kBraceClose) {
    if (t != token::kLName) return TokenErrorOf(l, "expected label name", t);
    TextSeries::Label lab;
    lab.name_start = l.Rel(l.start_);
    lab.name_end = l.Rel(l.i_);
    t = NextToken(l, l.LexEqual());
    if (t != token::kEqual) return TokenErrorOf(l, "expected equal", t);
    t = NextToken(l, l.LexLabelValue());
    if (t != token::kLValue) return TokenErrorOf(l, "expected label value", t);
    if (l.non_ascii_ && !IsValidUTF8(l.TokenText())) {
      return errors::Propagate(NewParserErr(errors::Plain("invalid UTF-8 label value")));
    }
    // Cuts off the quotes: in m{a="1"} the token spans 4 to 7 and the value 5 to 6. Escapes stay
    // in the text and are only marked here.
    lab.value_start = l.Rel(l.start_ + 1);
    lab.value_end = l.Rel(l.i_ - 1);
    lab.escaped = l.escaped_;
    series_.labels.push_back(lab);
    // Commas between pairs are optional, a trailing one is accepted.
    t = NextToken(l, l.Lex());
    // Takes one comma at most. A second one, like a comma right behind the opening brace, reaches
    // the check at the top of the loop and fails as a missing label name.
    if (t == token::kComma) t = NextToken(l, l.LexLabelName());
  }
  return {};
}

std::string_view PromParser::Comment() {
  if (entry_ != Entry::kComment) return {};
  return EntryText(text_start_, text_len_);
}

// Without a backslash the view points into the lexer's buffer. Otherwise the text is unescaped
// once per entry into text_copy_, which a later help text overwrites, so the view must not be kept
// beyond the entry.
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
  // Built in the caller's slot in one go: filled in field by field on the stack and then copied, the optional's
  // parts were stored narrow and loaded back wide, which stalls on every sample.
  return {.series = EntryText(series_.name_start, series_end_ - series_.name_start),
          .timestamp = has_ts_ ? std::optional<int64_t>(ts_) : std::nullopt,
          .value = val_};
}

LabelViews& PromParser::MetricNoAlloc(LabelViews& lbls) {
  if (entry_ != Entry::kSeries) return lbls;
  // The text was a series in a full parse before, so lexing it again cannot fail.
  if (labels_skipped_) static_cast<void>(LexSkippedLabels());
  return series_.Fill(lbls, l_.EntryBase(), series_copy_);
}

// The entries are views into the body, which is not copied, so it has to outlive the parser and
// the views taken from it.
std::unique_ptr<Parser> NewPromParser(std::string_view body, const ParserOptions& options) {
  return std::make_unique<PromParser>(body, options);
}

std::unique_ptr<Parser> NewPromParser(BodyReader* reader, std::vector<char>* scratch, const ParserOptions& options) {
  return std::make_unique<PromParser>(reader, scratch, options);
}

}  // namespace quorv::textparse
