/*
 * Turns Wavefront text into samples. ParseLine returns one metric for its caller to pass on, while
 * ParseDistributionLine expands a line into sum, count and cumulative bucket series and hands them
 * to the sink itself. Both add labels to the shared encoder without clearing it first, and a
 * failed line leaves behind the labels added so far, so the caller must prepare the encoder for
 * each line. The scratch members are reused from call to call, so one parser serves one line at a
 * time.
 */
#include "lines/wavefront.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "base/strconv/parse.h"
#include "lines/number.h"

namespace quorv::lines {
namespace {

constexpr std::string_view kDelta = "\xe2\x88\x86";
// Bounds, in bytes, how much of a long input an error message repeats.
constexpr size_t kExcerpt = 256;

std::string_view Excerpt(std::string_view s) { return s.substr(0, kExcerpt); }

// The size check stops a lone quote from counting as both ends: it is returned unchanged, while a
// pair of quotes becomes empty. Escapes inside are left alone.
std::string_view Unquote(std::string_view s) {
  if (s.size() > 1 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

Error Plain(std::string_view msg) { return errors::NoTrace(errors::Plain(std::string(msg))); }

template <class... Args>
Error Plainf(fmt::format_string<Args...> format, Args&&... args) {
  return errors::NoTrace(errors::Plain(fmt::format(format, std::forward<Args>(args)...)));
}

Error Wrap(Error err, std::string_view msg) {
  return errors::WithMessage(errors::NoTrace(std::move(err)), std::string(msg));
}

// Floors instead of truncating, so an instant 1 ns before the epoch is -1 ms and not 0.
int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Upper bounds in seconds, ascending from 0.002 to 3600. The constructor uses them when it is
// given none and adds the infinite bound itself.
std::vector<double> DefaultWavefrontHistogramBuckets() {
  std::vector<int64_t> millis = {2, 4, 6, 8, 10, 20, 40, 60, 80, 100, 200, 400, 600, 800, 1000};
  for (int64_t m = 1500; m <= 10000; m += 500) millis.push_back(m);
  for (int64_t m = 15000; m <= 60000; m += 5000) millis.push_back(m);
  for (int64_t s : {150, 300, 450, 600, 900}) millis.push_back(s * 1000);
  for (int64_t s = 1200; s <= 3600; s += 300) millis.push_back(s * 1000);
  std::vector<double> out;
  out.reserve(millis.size());
  // Held as whole nanoseconds, as durations are, then turned into seconds.
  for (int64_t m : millis) out.push_back(static_cast<double>(m * 1000000) / 1e9);
  return out;
}

namespace {

// The timestamp in milliseconds, or nothing; *number receives the integer when the text is one (it then has no
// unit that fits).
std::optional<int64_t> WavefrontTimestampMillis(std::string_view text, std::chrono::system_clock::time_point now,
                                                std::optional<int64_t>* number = nullptr) {
  auto v = strconv::ParseInt(text);
  if (!v) return std::nullopt;
  // Set before the unit search, so that a caller can tell text that is no integer from an integer
  // that fits no unit.
  if (number) *number = v;
  using I = __int128;
  constexpr int64_t kTenYearsSeconds = int64_t{3650} * 24 * 3600;
  // The latest instant accepted is 3650 days after now. The sums use 128 bits because a 64-bit
  // count of seconds times 1000000000 can overflow 64 bits.
  I horizon_ns = I(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()) +
                 I(kTenYearsSeconds) * 1000000000;
  // Tries seconds, milliseconds, microseconds and nanoseconds in turn and takes the first that
  // does not pass the horizon. With a clock in 2024, 1704067200 is read as seconds; 1704067200123
  // would be far in the future as seconds, so it is read as milliseconds. The order matters, since
  // a small number would fit the finer units too.
  for (int64_t ns_per_unit : {int64_t{1000000000}, int64_t{1000000}, int64_t{1000}, int64_t{1}}) {
    I instant_ns = I(*v) * ns_per_unit;
    if (instant_ns > horizon_ns) continue;
    // Whole milliseconds, rounded down as an instant's are.
    I ms = instant_ns / 1000000;
    if (instant_ns % 1000000 < 0) --ms;
    // A hugely negative count of seconds passes the horizon test but may not fit 64-bit
    // milliseconds; the search then ends without a result.
    if (ms > std::numeric_limits<int64_t>::max() || ms < std::numeric_limits<int64_t>::min()) break;
    return static_cast<int64_t>(ms);
  }
  return std::nullopt;
}

}  // namespace

Result<int64_t> ParseWavefrontTimestamp(std::string_view text, std::chrono::system_clock::time_point now) {
  std::optional<int64_t> number;
  if (auto ms = WavefrontTimestampMillis(text, now, &number)) return *ms;
  if (!number) {
    // Parsed again just to obtain this parser's error. The error is read unchecked, so ParseInt
    // must refuse whatever strconv::ParseInt refused.
    auto v = ParseInt(text);
    return Fail(v.error());
  }
  return Fail(Plainf("unable to determine timestamp unit [{}]", *number));
}

std::string FormatBucketBound(double bound) {
  if (std::isinf(bound)) return bound > 0 ? "+Inf" : "-Inf";
  char buf[400];
  // Fixed notation without a precision gives the shortest digits that read back as the same
  // double, never an exponent: 0.002 and 3600. The longest finite double needs fewer than the 400
  // characters available.
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), bound, std::chars_format::fixed);
  return std::string(buf, ec == std::errc() ? ptr : buf);
}

WavefrontParser::WavefrontParser(LabelEncoder& encoder, SampleSink& sink, Clock now, std::vector<double> bounds)
    : encoder_(encoder), sink_(sink), now_(std::move(now)), bounds_(std::move(bounds)) {
  if (bounds_.empty()) bounds_ = DefaultWavefrontHistogramBuckets();
  // The infinite bound gives every finite point a bucket to fall in. Sorting and removing
  // duplicates follow, so a caller may pass bounds in any order or include infinity already: 5, 1,
  // 5 becomes 1, 5, +Inf.
  bounds_.push_back(std::numeric_limits<double>::infinity());
  std::sort(bounds_.begin(), bounds_.end());
  bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
  // Counts and texts share their index with bounds_, so both are built after the duplicates are
  // gone.
  bucket_counts_.resize(bounds_.size());
  for (double b : bounds_) bound_texts_.push_back(FormatBucketBound(b));
}

Error WavefrontParser::AddLabel(std::string_view key, std::string_view value) {
  // The sanitizer rewrites bytes in place and the key is a view of the input, so it works on a
  // copy.
  key_.assign(key);
  auto sanitized = encoder_.sanitizer().SanitizeLabelNameInPlace(sanitize::Bytes(key_.data(), key_.size()));
  if (!sanitized) return errors::NoTrace(sanitized.error());
  // Wavefront has no drop rules: nothing to report.
  (void)encoder_.EncodeLabel(std::string_view(sanitized->data(), sanitized->size()), value);
  return {};
}

// Reads key=value tags separated by spaces, where key and value may each be quoted, and adds each
// as a label as soon as it is read. Tags ahead of a malformed one have therefore already reached
// the encoder when the error returns.
Error WavefrontParser::ParseLabelsFromTags(std::string_view tags) {
  if (tags.empty()) return Plain("source is mandatory");
  std::string_view rest = tags;
  while (true) {
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return Plainf("failed to break key for [{}]", Excerpt(rest));
    std::string_view key = Unquote(rest.substr(0, eq));
    std::string_view after = rest.substr(eq + 1);
    value_.clear();
    // A quote with nothing after it fails the size check and is taken as an unquoted value.
    if (after.size() > 1 && after[0] == '"') {
      size_t i = 1;
      for (; i < after.size(); ++i) {
        char c = after[i];
        if (c == '"' && after[i - 1] != '\\') break;
        // Only an escaped quote and an escaped n are decoded; a backslash before any other
        // character is kept as it stands.
        if (c == '\\' && i + 1 < after.size() && (after[i + 1] == '"' || after[i + 1] == 'n')) {
          value_.push_back(after[i + 1] == 'n' ? '\n' : '"');
          ++i;
          continue;
        }
        value_.push_back(c);
      }
      // Without a closing quote the value runs to the end of the text, and no tags remain.
      rest = i < after.size() ? after.substr(i + 1) : std::string_view();
    } else {
      size_t sp = after.find(' ');
      value_.assign(after.substr(0, sp));
      rest = sp == std::string_view::npos ? std::string_view() : after.substr(sp);
    }
    if (Error err = AddLabel(key, value_)) return err;
    // Skips a run of spaces, or none at all: after a closing quote the next key may follow
    // directly, as in a="1"b=2.
    size_t next = rest.find_first_not_of(' ');
    if (next == std::string_view::npos) return {};
    rest = rest.substr(next);
  }
}

// Strips each bracketed group from the name and adds its pairs as labels: "cpu[host=a,dc=b].load"
// adds host and dc and leaves "cpu.load". The result is a view of name_, valid until the next
// call.
Result<std::string_view> WavefrontParser::ParseMetricNameAndCollectDLabels(std::string_view name) {
  name_.assign(name);
  while (true) {
    size_t open = name_.find('[');
    if (open == std::string::npos) break;
    size_t close = name_.find(']', open + 1);
    if (close == std::string::npos) {
      return Fail(Plainf("invalid format for collectd labels: [{}]", std::string_view(name_).substr(open + 1)));
    }
    // Views into the group stay valid: the name is rebuilt only after its labels are added.
    std::string_view group = std::string_view(name_).substr(open + 1, close - open - 1);
    collectd_labels_.clear();
    size_t start = 0;
    while (true) {
      size_t comma = group.find(',', start);
      std::string_view piece = group.substr(start, comma == std::string_view::npos ? group.npos : comma - start);
      size_t eq = piece.find('=');
      // Each piece needs exactly one equals sign, so an empty group or a trailing comma is
      // refused.
      if (eq == std::string_view::npos || piece.find('=', eq + 1) != std::string_view::npos) {
        return Fail(Plainf("invalid format for collect labels: [{}]", piece));
      }
      std::string_view key = piece.substr(0, eq);
      std::string_view value = piece.substr(eq + 1);
      auto same = std::find_if(collectd_labels_.begin(), collectd_labels_.end(),
                               [&](const auto& kv) { return kv.first == key; });
      // Within a group the last value of a repeated key wins: "a=1,b=2,a=3" yields a=3 and b=2.
      if (same != collectd_labels_.end()) {
        same->second = value;
      } else {
        collectd_labels_.emplace_back(key, value);
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    // Labels are added once the whole group has parsed, so a malformed piece adds nothing from its
    // own group.
    for (const auto& [key, value] : collectd_labels_) {
      if (Error err = AddLabel(key, value)) return Fail(err);
    }
    name_.erase(open, close - open + 1);
  }
  return std::string_view(name_);
}

// Expects a name, a value, an optional timestamp and tags, split at single spaces. Two spaces are
// required, so a name and value with nothing after them are refused.
Result<WavefrontMetric> WavefrontParser::ParseLine(std::string_view line) {
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Fail(Plain("invalid wavefront metric"));
  std::string_view name = Unquote(line.substr(0, sp1));
  std::string_view value_text = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view rest = line.substr(sp2 + 1);
  if (name.empty()) return Fail(Plain("empty name for wavefront metric"));

  WavefrontMetric m;
  // The prefix only selects the counter types here; it stays in the name that is parsed and
  // encoded below.
  if (name.starts_with(kDelta)) {
    m.metric_type = SampleMetricType::kCounter;
    m.mx_type = MXType::kCounter;
  }
  auto bare = ParseMetricNameAndCollectDLabels(name);
  if (!bare) return Fail(Plain("invalid metric name for wavefront metric"));
  auto dropped = encoder_.EncodeNameWithStatsDTaggedMode(*bare, {});
  if (!dropped) return Fail(Plain("invalid metric name for wavefront metric"));
  // A dropped metric returns before its value, timestamp and tags are read, so mistakes in those
  // go unreported.
  if (*dropped) {
    m.dropped = true;
    return m;
  }

  // Integers are tried first; when both parsers refuse the text, the float parser's error is the
  // one reported.
  if (auto i = strconv::ParseInt(value_text)) {
    m.value = static_cast<double>(*i);
  } else if (auto f = ParseFloat(value_text)) {
    m.value = *f;
  } else {
    return Fail(Wrap(f.error(), "invalid wavefront metric value"));
  }

  auto now = now_();
  size_t sp = rest.find(' ');
  std::string_view candidate = rest.substr(0, sp);
  std::string_view tags;
  // The third field is a timestamp if it reads as one. Otherwise an equals sign makes it the first
  // tag, and the current time is used.
  if (auto ts = WavefrontTimestampMillis(candidate, now)) {
    m.timestamp_ms = *ts;
    tags = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  } else if (candidate.find('=') != std::string_view::npos) {
    m.timestamp_ms = UnixMillis(now);
    tags = rest;
  } else {
    return Fail(Plain("invalid timestamp for wavefront metric"));
  }
  if (Error err = ParseLabelsFromTags(tags)) return Fail(Wrap(err, "invalid wavefront metric"));
  return m;
}

// Reads "#count value" pairs into points_ until the text no longer starts with '#', then returns
// the rest. From "#20 30.5 #10 5 req source=h" it takes (20, 30.5) and (10, 5) and returns "req
// source=h". At least one pair is required, and a space must follow each.
Result<std::string_view> WavefrontParser::ParsePoints(std::string_view text) {
  points_.clear();
  while (true) {
    size_t sp1 = text.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : text.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return Fail(Plainf("failed to break line for [{}]", Excerpt(text)));
    std::string_view count_field = text.substr(0, sp1);
    std::string_view value_field = text.substr(sp1 + 1, sp2 - sp1 - 1);
    if (!count_field.starts_with('#')) {
      return Fail(Plainf("invalid wavefront distribution metric points [{}]", Excerpt(count_field)));
    }
    auto count = ParseInt(count_field.substr(1));
    if (!count) {
      return Fail(Wrap(count.error(), fmt::format("invalid wavefront distribution metric points [{}]", count_field)));
    }
    auto value = ParseFloat(value_field);
    if (!value) {
      return Fail(Wrap(value.error(), fmt::format("invalid wavefront metric value [{}]", Excerpt(value_field))));
    }
    points_.push_back({*count, *value});
    text = text.substr(sp2 + 1);
    if (!text.starts_with('#')) return text;
  }
}

void WavefrontParser::HandOver(double value, int64_t now_ms, int64_t timestamp_ms) {
  // The sample views this member, which the next call overwrites, so a sink that keeps samples
  // must copy the number.
  one_value_ = value;
  LineSample s;
  s.receipt_time_ms = now_ms;
  s.values = std::span<const double>(&one_value_, 1);
  s.mx_type = MXType::kCounter;
  s.metric_type = SampleMetricType::kHistogram;
  s.timestamp_ms = timestamp_ms;
  s.sample_count = 1;
  sink_.MaybeAggregateAndAppendSeries(encoder_, s);
}

// Expects a marker, an optional timestamp, points, a name and tags. A result of true means that a
// series was dropped and the rest of the line was skipped.
Result<bool> WavefrontParser::ParseDistributionLine(std::string_view line) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return Fail(Plain("invalid wavefront distribution metric"));
  std::string_view marker = line.substr(0, sp);
  // The three markers are treated alike: which one was given does not reach the samples.
  if (marker != "!M" && marker != "!H" && marker != "!D") {
    return Fail(Plain("invalid aggregation interval for wavefront metric"));
  }
  auto now = now_();
  int64_t now_ms = UnixMillis(now);
  std::string_view rest = line.substr(sp + 1);
  size_t sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos) return Fail(Plain("invalid wavefront distribution metric"));
  std::string_view first = rest.substr(0, sp2);
  int64_t timestamp_ms = now_ms;
  std::string_view centroids;
  if (auto ts = WavefrontTimestampMillis(first, now)) {
    timestamp_ms = *ts;
    centroids = rest.substr(sp2 + 1);
  } else if (first.find('#') != std::string_view::npos) {
    // A '#' in the first field means that the points start at once, so the receipt time remains
    // the timestamp.
    centroids = rest;
  } else {
    return Fail(Plain("invalid timestamp for wavefront metric"));
  }
  auto remainder = ParsePoints(centroids);
  if (!remainder) return Fail(remainder.error());

  int64_t count = 0;
  double sum = 0;
  // Each point stands for num_points observations of one value: (20, 30.5) and (10, 5) give a
  // count of 30 and a sum of 660.
  for (const Point& p : points_) {
    count += p.num_points;
    sum += static_cast<double>(p.num_points) * p.value;
  }

  size_t name_end = remainder->find(' ');
  if (name_end == std::string_view::npos) return Fail(Plain("invalid wavefront metric"));
  std::string_view name = Unquote(remainder->substr(0, name_end));
  if (name.empty()) return Fail(Plain("empty name for wavefront metric"));
  if (Error err = ParseLabelsFromTags(remainder->substr(name_end + 1))) {
    return Fail(Wrap(err, "invalid wavefront metric"));
  }
  auto bare = ParseMetricNameAndCollectDLabels(name);
  if (!bare) return Fail(Plain("invalid metric name for wavefront metric"));

  // Points, tags and name have all parsed by now, so a malformed line has produced no sample. Each
  // series adds its own name and perhaps a bound to the encoder; restoring this copy after a
  // hand-over keeps them out of the next series.
  base_labels_ = encoder_.labels();
  auto series = [&](std::string_view suffix, double value) -> Result<bool> {
    auto dropped = encoder_.EncodeNameWithStatsDTaggedMode(*bare, suffix);
    if (!dropped) return Fail(Plain("error while encoding label for wavefront metric"));
    if (*dropped) return true;
    HandOver(value, now_ms, timestamp_ms);
    encoder_.labels() = base_labels_;
    return false;
  };
  for (auto [suffix, value] : {std::pair<std::string_view, double>{"_sum", sum},
                               std::pair<std::string_view, double>{"_count", static_cast<double>(count)}}) {
    auto dropped = series(suffix, value);
    // An error or a drop ends the line here, but series handed over earlier stay with the sink.
    if (!dropped || *dropped) return dropped;
  }
  // The counts persist between lines, so they are cleared before use.
  std::fill(bucket_counts_.begin(), bucket_counts_.end(), 0);
  for (const Point& p : points_) {
    for (size_t i = 0; i < bounds_.size(); ++i) {
      // Buckets are cumulative: a point counts in every bucket whose bound it does not exceed.
      // With bounds 1, 5 and +Inf, two observations of 3 and one of 9 give 0, 2 and 3.
      if (p.value <= bounds_[i]) bucket_counts_[i] += p.num_points;
    }
  }
  // The bound label must be in place before series encodes the name and hands the sample over; the
  // restore then removes it.
  for (size_t i = 0; i < bounds_.size(); ++i) {
    (void)encoder_.EncodeLabel("le", bound_texts_[i]);
    auto dropped = series("_bucket", static_cast<double>(bucket_counts_[i]));
    if (!dropped || *dropped) return dropped;
  }
  return false;
}

}  // namespace quorv::lines
