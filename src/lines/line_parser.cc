/*
 * Turns received packets into samples for the sink. Process checks each packet and hands it to
 * ProcessExprInner, which holds the mutex while it cuts the packet into lines and runs ParseLine
 * on each. A line gets its values and type first, then its labels, then its optional parts, and
 * Complete adds the pod and constant labels before passing it on. The encoder and the value list
 * are shared by these steps and emptied before every line. A bad line is normally skipped alone; a
 * Wavefront error gives up the rest of its packet.
 */
#include "lines/line_parser.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "lines/number.h"

namespace quorv::lines {
namespace {

// Upper bound, in bytes, on the line and packet text copied into a log field, so a huge packet
// cannot produce a huge log entry.
constexpr size_t kExcerpt = 256;
constexpr std::string_view kServiceCheckPrefix = "_sc|";
constexpr std::string_view kEventPrefix = "_e{";
constexpr std::string_view kEventPrefixEnd = "}:";
constexpr std::string_view kContainerPrefix = "c:";
constexpr std::string_view kCardinalityPrefix = "card:";
constexpr std::string_view kExternalDataPrefix = "e:";
constexpr std::string_view kContainerLabelName = "container_id";

std::string_view Excerpt(std::string_view s) { return s.substr(0, kExcerpt); }

const Error& Sentinel(const char* text) = delete;

Error MakeSentinel(std::string_view text) { return errors::NoTrace(errors::Plain(std::string(text))); }

Error Wrap(const Error& err, std::string_view msg) {
  return errors::WithMessage(errors::NoTrace(err), std::string(msg));
}

// Floor rounds towards the past on both sides of the epoch, where a plain duration cast would
// round towards zero.
int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Defines an accessor whose error is built on the first call and never deleted, so the returned
// reference stays valid even while other static objects are being destroyed.
#define QUORV_LINES_SENTINEL(fn, text)                      \
  const Error& fn() {                                       \
    static const auto* err = new Error(MakeSentinel(text)); \
    return *err;                                            \
  }
// Callers tell these apart with errors::Is: ParseLine picks out the set type that way to log it at
// a lower level.
QUORV_LINES_SENTINEL(ErrNoValueSeparator, "unable to find value separator")
QUORV_LINES_SENTINEL(ErrNoTypeSeparator, "unable to find type separator")
QUORV_LINES_SENTINEL(ErrInvalidMetricType, "invalid metric type")
QUORV_LINES_SENTINEL(ErrNoTimestampSeparator, "unable to find timestamp separator")
QUORV_LINES_SENTINEL(ErrMisconfiguredSeparator, "no type or timestamp separator configured")
QUORV_LINES_SENTINEL(ErrUnsupportedDogstatsdSetType, "encountered unsupported dogstatsd set type")
#undef QUORV_LINES_SENTINEL

const std::array<std::string_view, 12>& SampleErrorTypeNames() {
  // In the order of LineParser::ErrorType.
  static constexpr std::array<std::string_view, 12> kNames = {"sample_unsupported_type",
                                                              "invalid_part",
                                                              "packet_not_utf8",
                                                              "other",
                                                              "missing_value_and_type",
                                                              "missing_type_and_timestamp_separator",
                                                              "parse_value",
                                                              "parse_labels",
                                                              "invalid_metric_type",
                                                              "contains_dogstatsd_set_type",
                                                              "parse_sample_rate",
                                                              "parse_timestamp"};
  return kNames;
}

// The error counters share the name "sample_error" and differ in their tag. They are filled by
// index, so the name list and the ErrorType enum have to change together.
LineParser::Metrics::Metrics(metrics::Scope& scope)
    : packet(scope.Counter("packet")),
      packet_batches(scope.Counter("packet_batches")),
      sample(scope.Counter("sample")),
      sample_dropped(scope.Counter("sample_dropped")),
      samples_with_timestamp(scope.Counter("samples_with_timestamp")),
      samples_with_extdata(scope.Counter("samples_with_extdata")),
      sample_no_container_id_found(scope.Counter("sample_no_container_id_found")),
      pod_lookup_not_found(scope.Counter("pod_meta_attribution_metadata_lookup_not_found")),
      pod_lookup_success(scope.Counter("pod_meta_attribution_metadata_lookup_success")) {
  const auto& names = SampleErrorTypeNames();
  for (size_t i = 0; i < names.size(); ++i) {
    sample_error[i] = scope.Tagged({{"error_type", std::string(names[i])}})->Counter("sample_error");
  }
}

namespace {
// Moves the rules and the prefix out of the caller's options, so nothing may read those fields
// from the options afterwards.
LabelEncoderOptions EncoderOptions(LineParserOptions& o, sanitize::Sanitizer* sanitizer) {
  LabelEncoderOptions e;
  e.config = o.config;
  e.sanitizer = sanitizer;
  e.drop_rules = std::move(o.drop_rules);
  e.prefix = std::move(o.prefix);
  e.prefix_str = std::move(o.prefix_str);
  return e;
}
}  // namespace

// The config, sink and scope pointers are dereferenced unchecked and must be set, while the
// augmenter may be null. Pod augmentation needs both an augmenter and the config switch, so a true
// pod_augmentation_ implies a usable augmenter_. The sanitizer has to exist before the encoder,
// which keeps a reference to it.
LineParser::LineParser(LineParserOptions options)
    : cfg_(*options.config),
      sink_(*options.sink),
      metrics_(*options.scope),
      logger_(std::move(options.sampled_logger)),
      now_(std::move(options.now)),
      constant_labels_(std::move(options.constant_labels)),
      augmenter_(options.augmenter),
      pod_augmentation_(options.augmenter != nullptr && options.config->enable_kube_label_augmentation),
      sanitizer_(NewSanitizer(*options.config)),
      encoder_(EncoderOptions(options, sanitizer_.get())) {
  // Built for this one type; ParseWavefrontLine uses the pointer unchecked because ParseLine sends
  // lines there under the same condition. The parser works on the same encoder and sink as this
  // class.
  if (cfg_.type == ParserType::kWavefront) {
    wavefront_ =
        std::make_unique<WavefrontParser>(encoder_, sink_, now_, std::move(options.wavefront_histogram_buckets));
  }
}

void LineParser::Process(std::span<const metric::Payload> batch) {
  metrics_.packet->Inc(static_cast<int64_t>(batch.size()));
  metrics_.packet_batches->Inc(1);
  // One clock reading serves the whole batch, so all its samples carry the same receipt time.
  int64_t now_ms = UnixMillis(now_());
  for (const metric::Payload& p : batch) {
    // The check covers the packet as a whole: one bad byte refuses all its lines, while the other
    // packets of the batch go on. The packet has already been counted above.
    if (!labels::IsValidUTF8(p.data)) {
      CountError(kPacketNotUTF8);
      logger_.Warn("invalid packet, not valid utf8 encoded",
                   {log::String("packet", Excerpt(p.data)), log::String("source", p.metadata.ConnectionAddrString())});
      continue;
    }
    ProcessExprInner(now_ms, p.data, p.metadata);
  }
  if (pod_augmentation_) augmenter_->MaybeResetCache(now_ms);
}

void LineParser::ProcessExprInner(int64_t now_ms, std::string_view data, const metric::SourceMetadata& meta) {
  int64_t lines = 0;
  {
    // Held for the whole packet, since the encoder, the value list and the tag buffer are reused
    // from line to line and would mix between concurrent callers.
    absl::MutexLock lock(&mu_);
    LineState st{{}, Excerpt(data), &meta.connection_addr, now_ms};
    std::string_view rest = data;
    while (!rest.empty()) {
      size_t lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      // A last line without a newline is taken whole and ends the loop. "a\n\nb" gives "a", an
      // empty line that is skipped and not counted, and "b".
      rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
      // Carbon senders such as collectd end their lines with CRLF: the carriage return is part of the line end.
      if (cfg_.type == ParserType::kCarbon && line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty()) continue;
      ++lines;
      // Both must be emptied here: a line that failed halfway leaves its labels and values behind,
      // and they would otherwise join the next sample.
      encoder_.Reset();
      values_.clear();
      st.line = line;
      // False abandons the remaining lines. The failing line is already in the count, the
      // abandoned ones are not.
      if (!ParseLine(st)) break;
    }
  }
  metrics_.sample->Inc(lines);
}

// Returns whether the packet's next line should still be parsed, not whether this line gave a
// sample: refused and dropped lines return true as well.
bool LineParser::ParseLine(const LineState& st) {
  std::string_view line = st.line;
  auto warn = [&](std::string_view msg) {
    logger_.Warn(msg, {log::String("line", Excerpt(line)), log::String("packet", st.packet)});
  };
  if (cfg_.type == ParserType::kWavefront) return ParseWavefrontLine(st);

  size_t name_end;
  // Here the name may itself contain the value separator, so the name ends at the last one before
  // the type. With ':' and '|' as separators, "a:b:5|c" has the name "a:b". The other types stop
  // at the first one, which lets DogStatsD put several values after it.
  if (cfg_.type == ParserType::kTaggedStatsD) {
    size_t type_pos = line.find(cfg_.type_separator);
    if (type_pos == std::string_view::npos) {
      warn("unable to find type separator");
      return true;
    }
    name_end = line.substr(0, type_pos).rfind(cfg_.value_separator);
  } else {
    name_end = line.find(cfg_.value_separator);
  }
  if (name_end == std::string_view::npos) {
    warn("unable to find path end");
    return true;
  }

  // Service checks and events are counted and skipped before value parsing, so they do not show up
  // as malformed metrics. An event also needs "}:" after its opening; a name that merely begins
  // with "_e{" is parsed as a metric.
  if (cfg_.type == ParserType::kDogStatsD && line.size() > 2 &&
      (line.starts_with(kServiceCheckPrefix) ||
       (line.starts_with(kEventPrefix) && line.find(kEventPrefixEnd, kEventPrefix.size()) != std::string_view::npos))) {
    CountError(kSampleUnsupportedType);
    return true;
  }

  // The text handed over begins with the value separator itself, and the type_end that comes back
  // is relative to it. For "hits:5|c|@0.1", name_end is 4 and type_end is 4, so the optional parts
  // start at 8.
  auto vt = ParseValuesAndType(line.substr(name_end));
  if (!vt) {
    if (errors::Is(vt.error(), ErrUnsupportedDogstatsdSetType())) {
      logger_.Info("dogstatsd set type metric is unsupported", {log::String("line", Excerpt(line))});
    } else {
      logger_.Warn("metric line parsing error",
                   {log::Err(vt.error()), log::String("line", Excerpt(line)), log::String("packet", st.packet)});
    }
    return true;
  }

  // Labels come after the type because ParsePathsAsLabels chooses the prefix parts by it.
  Result<bool> dropped = false;
  if (cfg_.type == ParserType::kDogStatsD || cfg_.type == ParserType::kTaggedStatsD) {
    dropped = encoder_.ParseMetricName(line.substr(0, name_end));
  } else {
    dropped = encoder_.ParsePathsAsLabels(line, name_end, vt->mx_type);
  }
  // Two questions are asked of one result: testing it tells whether parsing worked, dereferencing
  // it tells whether a drop rule refused a label.
  if (!dropped) {
    CountError(kParseLabels);
    logger_.Warn("error parsing sample path as labels",
                 {log::Err(errors::NoTrace(dropped.error())), log::String("line", Excerpt(line)),
                  log::String("packet", st.packet)});
    return true;
  }
  if (*dropped) {
    metrics_.sample_dropped->Inc(1);
    return true;
  }

  int64_t timestamp_ms = vt->timestamp_ms;
  int64_t count = 1;
  bool augmented = false;
  // A carbon line ends with its timestamp and has no parts to read. When ParseParts refuses the
  // line it has already reported why, so nothing is logged here.
  if (cfg_.type != ParserType::kCarbon &&
      !ParseParts(st, name_end + vt->type_end, vt->mx_type, timestamp_ms, count, augmented)) {
    return true;
  }
  Complete(st, vt->mx_type, SampleMetricType::kUnknown, timestamp_ms, count, augmented);
  return true;
}

// Returns false on a parse error, which ends the packet, unlike the other types, where the next
// line is still tried.
bool LineParser::ParseWavefrontLine(const LineState& st) {
  auto warn = [&](std::string_view msg, const Error& err) {
    logger_.Warn(msg, {log::Err(err), log::String("line", Excerpt(st.line)), log::String("packet", st.packet)});
  };
  // Distribution lines are finished inside the Wavefront parser, which holds the encoder and the
  // sink, so values_ and Complete are not involved.
  if (st.line.starts_with('!')) {
    auto dropped = wavefront_->ParseDistributionLine(st.line);
    if (!dropped) {
      CountError(kOther);
      warn("unrecoverable error parsing wavefront distribution line", dropped.error());
      return false;
    }
    if (*dropped) metrics_.sample_dropped->Inc(1);
    return true;
  }
  auto m = wavefront_->ParseLine(st.line);
  if (!m) {
    CountError(kOther);
    warn("unrecoverable error parsing wavefront line", m.error());
    return false;
  }
  // Complete takes the values from this list. For a dropped line the entry is left unused until
  // the next line clears it.
  values_.push_back(m->value);
  if (m->dropped) {
    metrics_.sample_dropped->Inc(1);
    return true;
  }
  // The Wavefront parser supplies its own metric type. The count is 1 as these lines go through no
  // sample rate step, and the last argument has no effect because Complete looks up pods for other
  // types.
  Complete(st, m->mx_type, m->metric_type, m->timestamp_ms, 1, false);
  return true;
}

// Appends the numbers to values_ and returns type, timestamp and the end of the type as an offset
// into e. A configured type separator takes precedence over a timestamp separator; with neither,
// the line cannot be read.
Result<LineParser::ValuesAndType> LineParser::ParseValuesAndType(std::string_view e) {
  size_t vpos = e.find(cfg_.value_separator);
  if (vpos == std::string_view::npos) {
    CountError(kMissingValueAndType);
    return Fail(ErrNoValueSeparator());
  }
  ValuesAndType out;
  std::string_view value_text;
  if (cfg_.type_separator != 0) {
    size_t tpos = e.find(cfg_.type_separator, vpos + 1);
    if (tpos == std::string_view::npos) return Fail(ErrNoTypeSeparator());
    value_text = e.substr(vpos + 1, tpos - vpos - 1);
    size_t type_start = tpos + 1;
    size_t type_end = e.find(cfg_.sample_separator, type_start);
    // Without optional parts the type runs to the end of the line.
    if (type_end == std::string_view::npos) type_end = e.size();
    std::string_view type = e.substr(type_start, type_end - type_start);
    out.type_end = type_end;
    bool valid = !type.empty();
    if (valid) {
      // The first letter decides, so "count" is read as a counter just like "c". The exception is
      // 'm', where the type must be exactly "ms". Histograms and distributions are both handled as
      // timers.
      switch (type[0]) {
        case 'c': out.mx_type = MXType::kCounter; break;
        case 'g': out.mx_type = MXType::kGauge; break;
        case 'd':
        case 'h': out.mx_type = MXType::kTimer; break;
        case 'm':
          out.mx_type = MXType::kTimer;
          valid = type == "ms";
          break;
        case 's': CountError(kContainsDogstatsdSetType); return Fail(ErrUnsupportedDogstatsdSetType());
        default: valid = false;
      }
    }
    if (!valid) {
      CountError(kInvalidMetricType);
      return Fail(ErrInvalidMetricType());
    }
  } else if (cfg_.ts_separator != 0) {
    // For " 5 100" with a space as both separators, the value is "5" and the timestamp "100",
    // which becomes 100000 milliseconds.
    size_t tspos = e.find(cfg_.ts_separator, vpos + 1);
    if (tspos == std::string_view::npos) return Fail(ErrNoTimestampSeparator());
    value_text = e.substr(vpos + 1, tspos - vpos - 1);
    std::string_view ts_text = e.substr(tspos + 1);
    auto seconds = ParseFloat(ts_text);
    if (!seconds) return Fail(Wrap(seconds.error(), "unable to parse timestamp"));
    // Seconds that are not finite or whose milliseconds leave the 64-bit range have no timestamp to give.
    if (!SecondsToMillis(*seconds, out.timestamp_ms)) {
      return Fail(Wrap(MakeSentinel(fmt::format("timestamp out of range: {}", ts_text)), "unable to parse timestamp"));
    }
    // This format carries no type, so the sample is a gauge, and type_end covers all the text
    // since nothing follows the timestamp.
    out.mx_type = MXType::kGauge;
    out.type_end = e.size();
  } else {
    CountError(kMissingTypeAndTimestampSeparator);
    return Fail(ErrMisconfiguredSeparator());
  }

  // One DogStatsD line may pack several values: "1:2:3" appends three, and a trailing separator as
  // in "1:" adds no fourth step, just the one value. If a later value fails, the whole line is
  // refused, including the values already appended.
  if (cfg_.type == ParserType::kDogStatsD) {
    size_t start = 0;
    while (start < value_text.size()) {
      size_t sep = value_text.find(cfg_.value_separator, start);
      if (Error err =
              ReadValue(value_text.substr(start, sep == std::string_view::npos ? value_text.npos : sep - start))) {
        return Fail(err);
      }
      if (sep == std::string_view::npos) break;
      start = sep + 1;
    }
  } else if (Error err = ReadValue(value_text)) {
    return Fail(err);
  }
  return out;
}

// An empty Error means success, which is why callers test the result for failure in the condition
// itself.
Error LineParser::ReadValue(std::string_view text) {
  auto v = ParseFloat(text);
  if (!v) {
    CountError(kParseValue);
    return Wrap(v.error(), "unable to parse value");
  }
  values_.push_back(*v);
  return {};
}

// Walks the optional parts from pos, which must be the index of a sample separator or the end of
// the line. Returns false when the line must be discarded; the reference arguments may have been
// changed by then.
bool LineParser::ParseParts(const LineState& st, size_t pos, MXType mx_type, int64_t& timestamp_ms, int64_t& count,
                            bool& augmented) {
  std::string_view line = st.line;
  bool rate_read = false;
  while (pos < line.size() && line[pos] == cfg_.sample_separator) {
    std::string_view p = line.substr(pos + 1);
    if (p.empty()) break;
    size_t part_end = p.find(cfg_.sample_separator);
    if (part_end == std::string_view::npos) part_end = p.size();
    std::string_view part = p.substr(0, part_end);
    // Moves to the next separator or the end of the line. In "hits:5|c|@0.1|#env:a" the walk
    // starts at 8, the part "@0.1" is 4 long, and the next step begins at 13.
    pos += 1 + part_end;
    // The first rate counts. A second '@' part falls through to the code below, where DogStatsD
    // refuses it and the other types stop reading.
    if (!rate_read && part.starts_with('@')) {
      rate_read = true;
      // A gauge is a level and not a number of events, so its rate is skipped without even being
      // parsed.
      if (mx_type == MXType::kGauge) continue;
      auto rate = ParseFloat(part.substr(1));
      // A rate that is not a number, or so small that its sample count leaves the 64-bit range, has no count
      // to give: the line is refused like an unreadable rate.
      if (rate && (std::isnan(*rate) || (*rate > 0 && std::trunc(1 / *rate) >= 0x1p63))) {
        rate = Fail(MakeSentinel(fmt::format("sample rate out of range: {}", part.substr(1))));
      }
      if (!rate) {
        CountError(kParseSampleRate);
        logger_.Warn("unrecoverable error parsing sample rate",
                     {log::Err(rate.error()), log::String("line", Excerpt(line)), log::String("packet", st.packet)});
        return false;
      }
      // A rate above 1, or of 0 or less, samples everything.
      double r = *rate;
      if (!(r > 0 && r <= 1)) r = 1;
      // A rate of 0.1 stands for 10 samples and 0.3 for 3, as the fraction is cut off. The cast
      // needs the range check above, because converting a double beyond the 64-bit range is
      // undefined.
      count = static_cast<int64_t>(std::trunc(1 / r));
      continue;
    }
    // For the other types the first part that is not a rate ends the reading, and the line is kept
    // with what was read so far.
    if (cfg_.type != ParserType::kDogStatsD) break;
    if (part.starts_with('#')) {
      if (!ParseTags(st, part.substr(1))) return false;
    } else if (part.starts_with(kContainerPrefix)) {
      ParseContainer(st, part.substr(kContainerPrefix.size()), augmented);
    } else if (part.starts_with('T')) {
      metrics_.samples_with_timestamp->Inc(1);
      // Timers are refused outright and not given the receipt time instead; the timestamp counter
      // above includes them.
      if (mx_type == MXType::kTimer) {
        logger_.Debug("unexpected timestamp set: timestamps are only supported for counters and gauges",
                      {log::String("packet", st.packet)});
        return false;
      }
      std::string_view text = part.substr(1);
      auto seconds = ParseFloat(text);
      Error err;
      if (!seconds || !SecondsToMillis(*seconds, timestamp_ms)) {
        CountError(kParseTimestamp);
        err = MakeSentinel(fmt::format("error parsing timestamp: {}", text));
      } else if (*seconds < 0) {
        // A negative time converts without trouble but is still refused, so the value already
        // written to timestamp_ms is not used.
        err = MakeSentinel(fmt::format("received negative timestamp: {}", text));
      }
      if (err) {
        logger_.Warn("unable to extract timestamp",
                     {log::Err(err), log::String("line", Excerpt(line)), log::String("packet", st.packet)});
        return false;
      }
    } else if (part.starts_with(kCardinalityPrefix) || part.starts_with(kExternalDataPrefix)) {
      // These parts are recognised so that they do not refuse the line; their content is not read.
      metrics_.samples_with_extdata->Inc(1);
    } else {
      CountError(kInvalidPart);
      logger_.Warn(
          "unrecognized dogstatsd message part",
          {log::String("line", Excerpt(line)), log::String("linePart", Excerpt(p)), log::String("packet", st.packet)});
      return false;
    }
  }
  return true;
}

// Splits at commas and adds one label per tag. One tag the sanitizer refuses discards the line;
// the labels added before it disappear with the next Reset.
bool LineParser::ParseTags(const LineState& st, std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    std::string_view tag = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    // Sanitising edits in place while the line is a read-only view of the packet, so each tag is
    // copied into a reused buffer. The result points into that buffer and has to be encoded before
    // the next tag overwrites it.
    tag_.assign(tag);
    auto sanitized = sanitizer_->SanitizeLabelNameInPlace(sanitize::Bytes(tag_.data(), tag_.size()));
    if (!sanitized) {
      CountError(kParseLabels);
      logger_.Warn("error parsing sample labels",
                   {log::Err(errors::NoTrace(sanitized.error())), log::String("line", Excerpt(st.line)),
                    log::String("packet", st.packet)});
      return false;
    }
    std::string_view s(sanitized->data(), sanitized->size());
    // Searched after sanitising, so the positions fit the edited text. The first colon ends the
    // name, and any later one belongs to the value.
    size_t colon = s.find(':');
    // A tag without a value adds nothing; DogStatsD has no drop rules, so no tag drops the sample.
    if (colon != std::string_view::npos) (void)encoder_.EncodeLabel(s.substr(0, colon), s.substr(colon + 1));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return true;
}

// Does not refuse the line: without a resolved ID or pod, augmented stays false and Complete makes
// its own attempt by source address.
void LineParser::ParseContainer(const LineState& st, std::string_view raw, bool& augmented) {
  std::optional<std::string_view> id;
  if (!raw.empty() && augmenter_ != nullptr) id = augmenter_->ResolveContainerID(raw);
  if (!id || id->empty()) {
    metrics_.sample_no_container_id_found->Inc(1);
    return;
  }
  // Stripping leaves out this label alone; the ID is still used to find the pod below.
  if (!cfg_.dogstatsd_strip_container_id) (void)encoder_.EncodeLabelNoValidateName(kContainerLabelName, *id);
  if (!pod_augmentation_) return;
  if (const auto* pod = augmenter_->AugmentLabelsForContainer(*id, *st.source)) {
    metrics_.pod_lookup_success->Inc(1);
    AppendPodLabels(*pod);
    augmented = true;
    return;
  }
  metrics_.pod_lookup_not_found->Inc(1);
  logger_.Info("could not find pod metadata for container",
               {log::String("line", Excerpt(st.line)), log::String("containerID", *id)});
}

// Writes straight into the buffer, so these labels skip name sanitising and the drop rules. On
// equal names the one added later wins, so pod labels override the labels in front of them.
void LineParser::AppendPodLabels(const std::vector<labels::Label>& pod) {
  for (const labels::Label& l : pod) encoder_.labels().Append(l.name, l.value);
}

// The last step of a line, run with the mutex held. Constant labels go in after the pod labels and
// so win over every earlier label of the same name.
void LineParser::Complete(const LineState& st, MXType mx_type, SampleMetricType metric_type, int64_t timestamp_ms,
                          int64_t count, bool augmented) {
  if (pod_augmentation_ && !augmented &&
      (cfg_.type == ParserType::kDogStatsD || cfg_.type == ParserType::kTaggedStatsD)) {
    // No container ID is passed, which leaves the connection address to identify the pod. The step
    // is skipped when the container part already supplied pod labels.
    if (const auto* pod = augmenter_->AugmentLabelsForContainer({}, *st.source)) {
      metrics_.pod_lookup_success->Inc(1);
      AppendPodLabels(*pod);
    }
  }
  // Constant labels pass through the drop rules too, so one of them can still drop a fully parsed
  // sample.
  if (!constant_labels_.empty() && encoder_.AddLabels(constant_labels_)) {
    metrics_.sample_dropped->Inc(1);
    return;
  }
  LineSample s;
  s.receipt_time_ms = st.now_ms;
  s.values = values_;
  s.mx_type = mx_type;
  s.metric_type = metric_type;
  s.timestamp_ms = timestamp_ms;
  s.sample_count = count;
  // The labels travel inside the encoder, whose buffer the next line empties, so views into it
  // must not be kept after this call.
  sink_.MaybeAggregateAndAppendSeries(encoder_, s);
}

}  // namespace quorv::lines
