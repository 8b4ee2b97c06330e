#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "base/labels/labels.h"
#include "model/histogram/histogram.h"
#include "model/metric_type.h"
#include "scrape/textparse/body_reader.h"
#include "scrape/textparse/parser_error.h"

// Exposition parsers: the Prometheus text format 0.0.4, OpenMetrics 1.0 text and the delimited protobuf format, all
// behind one interface that walks a scrape body entry by entry.
//
// A parser reads either a body that is already in memory (nothing is copied: results are views into it) or a
// BodyReader, which it reads into a scratch buffer lent by the caller. Everything an entry yields (names, series
// texts, label texts, histograms) is valid only until the next call of Next.
namespace quorv::textparse {

// The kind of entry Next found.
enum class Entry : int8_t {
  kInvalid = -1,   // with every error, the end of the body included
  kType = 0,       // Type answers
  kHelp = 1,       // Help answers
  kSeries = 2,     // a float sample: Series and MetricNoAlloc answer
  kComment = 3,    // Prometheus text only: Comment answers
  kUnit = 4,       // OpenMetrics only: Unit answers
  kHistogram = 5,  // protobuf only, a native histogram: Histogram and MetricNoAlloc answer
};

// The type of a metric family, as TYPE lines and MetricFamily messages declare it.
using model::MetricType;
namespace histogram = model::histogram;

// One label as a parser yields it: views into the body, the parser's scratch or its series text.
struct LabelView {
  std::string_view name;
  std::string_view value;
  bool operator==(const LabelView&) const = default;
};
using LabelViews = std::vector<LabelView>;

// A copy that outlives the parser.
labels::Labels CopyLabels(const LabelViews& lbls);

// Bounds on what one entry may hold, so that a hostile or broken target cannot make a parser grow without limit.
struct ParserOptions {
  // The longest line of a text body, line feed included.
  size_t max_line_bytes = size_t{1} << 20;
  // The largest MetricFamily message of a protobuf body.
  size_t max_message_bytes = size_t{64} << 20;

  Error Validate() const;
};

struct SeriesResult {
  std::string_view series;           // the series text; protobuf: name and labels joined by 0xFF bytes
  std::optional<int64_t> timestamp;  // milliseconds since the Unix epoch
  double value = 0;
};

struct HistogramResult {
  std::string_view series;
  std::optional<int64_t> timestamp;
  const histogram::Histogram* histogram = nullptr;             // integer counts, or
  const histogram::FloatHistogram* float_histogram = nullptr;  // float counts
};

struct HelpResult {
  std::string_view metric;
  std::string_view help;
};

struct TypeResult {
  std::string_view metric;
  MetricType type;
};

struct UnitResult {
  std::string_view metric;
  std::string_view unit;
};

// Lets a caller that remembers series skip the lexing of their labels. A parser that supports it asks Known, for a
// line that has the plain shape of a sample (name first, a blank, a value and maybe a timestamp, a line feed),
// with the text that would be the line's series once every other check of the line has passed; true makes the line
// a sample without lexing its labels (MetricNoAlloc still answers, lexing them then). Known is asked only about
// texts that could be the line's series: a text that an earlier full parse gave as a series is the series of any
// line it is asked about.
class SeriesProbe {
 public:
  virtual ~SeriesProbe() = default;
  virtual bool Known(std::string_view series) = 0;
};

// The walk over one body. Call Next until it fails; after each entry only the operations that answer its kind
// mean something. The end of the body is the failure ErrEOF() (IsEOF tells it behind wrappers); after any other
// failure the parser is not used again. Not safe for concurrent use.
class Parser {
 public:
  virtual ~Parser() = default;

  virtual std::string_view Comment() = 0;
  virtual HelpResult Help() = 0;
  virtual HistogramResult Histogram() = 0;
  // Writes the current sample's labels into lbls from its first element on (reusing its storage) and returns it:
  // "__name__" with the metric name first, then the other labels, sorted by name. Returns lbls untouched when the
  // current entry is not a sample.
  virtual LabelViews& MetricNoAlloc(LabelViews& lbls) = 0;
  virtual Result<Entry> Next() = 0;
  virtual SeriesResult Series() = 0;
  virtual TypeResult Type() = 0;
  virtual UnitResult Unit() = 0;
  // The probe asked from the next entry on (nullptr: none); ignored by parsers without the shortcut.
  virtual void SetSeriesProbe(SeriesProbe* /*probe*/) {}
};

// The parser for a body by its Content-Type, and the media type that chose it.
struct NewResult {
  std::unique_ptr<Parser> parser;
  // The parsed media type in lower case; empty for an empty or unparsable Content-Type.
  std::string media_type;
};

// "application/openmetrics-text" gives the OpenMetrics parser, "application/vnd.google.protobuf" the protobuf
// parser, anything else (an empty or malformed Content-Type included) the Prometheus text parser. Never fails.
// parse_classic_histograms matters to the protobuf parser only.
//
// This form parses a body held in memory, without copying it; body must outlive the parser.
NewResult New(std::string_view body, std::string_view content_type, bool parse_classic_histograms,
              const ParserOptions& options = {});
// This form streams the body from reader through *scratch, which the parser may grow (and the caller keeps).
NewResult New(BodyReader* reader, std::string_view content_type, std::vector<char>* scratch,
              bool parse_classic_histograms, const ParserOptions& options = {});

inline constexpr std::string_view kOpenMetricsMediaType = "application/openmetrics-text";
inline constexpr std::string_view kProtobufMediaType = "application/vnd.google.protobuf";

}  // namespace quorv::textparse
