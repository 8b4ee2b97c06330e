/*
 * Turns metric names, dotted paths and tags into labels in one label buffer. Set-up functions
 * derive the drop rules, the checked prefix parts and the sanitizer from the configuration, and
 * LabelEncoder applies them to each line. Apart from the path prefix, labels go through Encode,
 * which edits them inside the buffer and tests them against the drop rules. A true result means
 * that a rule matched; it is passed up at once, leaving the remaining labels unwritten. An error
 * means that the metric name could not be sanitized.
 */
#include "lines/label_encoder.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorv::lines {
namespace {

constexpr std::string_view kNameLabel = "__name__";
constexpr std::string_view kTaggedMetricName = "stat";
constexpr size_t kPathLabelNames = 128;
constexpr size_t kTaggedLabelNames = 100;

// Builds the names of the first N positions once. The array is never freed, so views into it stay
// valid until the process ends, whatever the order of static destruction.
template <size_t N>
const std::array<std::string, N>* FormatNames(std::string_view pattern) {
  auto* names = new std::array<std::string, N>();
  for (size_t i = 0; i < N; ++i) (*names)[i] = fmt::format(fmt::runtime(pattern), i);
  return names;
}

// Accepts a letter, '-' or '_' followed by those or digits: "app1" passes, "1app" and the empty
// part do not.
bool IsPrefixPart(std::string_view part) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_'; };
  if (part.empty() || !letter(part[0])) return false;
  return std::all_of(part.begin() + 1, part.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// Renders the one template action a prefix may hold, "{{.MetricType}}" (spaces allowed inside the braces). Returns
// nothing when the text holds any other action, so that the prefix keeps its text.
std::optional<std::string> RenderPrefixTemplate(std::string_view text, std::string_view metric_type) {
  // For metric type "counter", "{{ .MetricType }}.app" becomes "counter.app". Text without braces
  // comes back unchanged.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find("{{", i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view action = text.substr(open + 2, close - open - 2);
    while (!action.empty() && action.front() == ' ') action.remove_prefix(1);
    while (!action.empty() && action.back() == ' ') action.remove_suffix(1);
    if (action != ".MetricType") return std::nullopt;
    out.append(metric_type);
    i = close + 2;
  }
  return out;
}

}  // namespace

// The name is filled in beside the error too, so a caller that takes just the first member gets
// "unknown" for a type above 3.
std::pair<std::string_view, Error> MetricTypeToString(uint8_t mx_type) {
  switch (mx_type) {
    case 0: return {"gauge", {}};
    case 1: return {"counter", {}};
    case 2: return {"timer", {}};
    case 3: return {"distribution", {}};
    default: return {"unknown", errors::Errorf("unknown statsD metric type: {}", mx_type)};
  }
}

// Keeps the configured order. A single value that does not form a filter fails the whole list, so
// no rule is silently skipped.
Result<std::vector<DropRule>> GenerateDropRules(std::span<const config::DropRuleConfiguration> rules) {
  std::vector<DropRule> out;
  out.reserve(rules.size());
  for (const auto& r : rules) {
    auto f = NewFilterFromFilterValue(r.value, r.invert);
    if (!f) return Fail(f.error());
    out.push_back({std::move(*f), r.label});
  }
  return out;
}

// Splits the prefix at its dots, once for each metric type, because a statsd template can render
// differently per type. The other parsers get the same parts in every row. An empty prefix is an
// error, as are "app." and "a..b", since each yields an empty part.
Result<PrefixTable> GeneratePrefixTypes(std::string_view prefix, ParserType type) {
  PrefixTable table;
  for (size_t t = 0; t < table.size(); ++t) {
    std::string text(prefix);
    if (type == ParserType::kStatsD) {
      auto type_name = MetricTypeToString(static_cast<uint8_t>(t)).first;
      // When rendering gives nothing, the raw text stays and its braces then fail IsPrefixPart, so
      // a bad template is reported as a prefix error.
      if (auto rendered = RenderPrefixTemplate(prefix, type_name)) text = std::move(*rendered);
    }
    size_t start = 0;
    while (true) {
      size_t dot = text.find('.', start);
      std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (!IsPrefixPart(part)) {
        return Fail(
            errors::Errorf("graphite prefix not alphanumeric dot separated: prefix={}, mismatch={}, "
                           "should_match_pattern={}",
                           prefix, part, kPrefixPathPattern));
      }
      table[t].push_back(std::move(part));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  return table;
}

// Adds the dot that joins the prefix to a name: "app" and "app." both give "app.", and an empty
// prefix stays empty.
std::string PrefixString(std::string_view prefix) {
  if (prefix.empty()) return {};
  std::string s(prefix);
  if (s.back() != '.') s.push_back('.');
  return s;
}

// An unlisted DogStatsD mode falls back to the Prometheus variant, and a parser type without a
// case of its own gets the sanitizer that does nothing.
std::unique_ptr<sanitize::Sanitizer> NewSanitizer(const ParserConfig& cfg) {
  switch (cfg.type) {
    case ParserType::kDogStatsD:
      switch (cfg.dogstatsd_sanitize_mode.value) {
        case config::DogStatsDSanitizeMode::kLegacy: return std::make_unique<sanitize::LegacyDogStatsDSanitizer>();
        case config::DogStatsDSanitizeMode::kDogStatsD: return sanitize::NewDogStatsDSanitizer();
        default: return sanitize::NewDogStatsDPrometheusSanitizer();
      }
    case ParserType::kWavefront: return std::make_unique<sanitize::PrometheusSanitizer>();
    case ParserType::kTaggedStatsD:
      return sanitize::NewTaggedStatsDSanitizer(cfg.tagged_statsd_metric_name_replacer,
                                                cfg.tagged_statsd_label_value_replacer);
    default: return std::make_unique<sanitize::NoopSanitizer>();
  }
}

namespace {
// Positions below N come from the table without formatting; position 128 of the path names is
// formatted as "__g128__". That result points into scratch and is valid until scratch is next
// changed, so the caller must use or copy it before asking for another name.
template <size_t N>
std::string_view PositionalName(const std::array<std::string, N>& names, std::string_view pattern, size_t position,
                                std::string& scratch) {
  if (position < N) return names[position];
  scratch.clear();
  fmt::format_to(std::back_inserter(scratch), fmt::runtime(pattern), position);
  return scratch;
}
}  // namespace

std::string_view PathLabelName(size_t position, std::string& scratch) {
  static const auto* names = FormatNames<kPathLabelNames>("__g{}__");
  return PositionalName(*names, "__g{}__", position, scratch);
}

std::string_view TaggedLabelName(size_t position, std::string& scratch) {
  static const auto* names = FormatNames<kTaggedLabelNames>("t{}");
  return PositionalName(*names, "t{}", position, scratch);
}

// Members are initialised in their order of declaration, so cfg_ has to be declared before the two
// mode flags that read it. DogStatsD never gets the expanded mode: its names carry no positional
// labels.
LabelEncoder::LabelEncoder(LabelEncoderOptions options)
    : cfg_(*options.config),
      sanitizer_(*options.sanitizer),
      drop_rules_(std::move(options.drop_rules)),
      prefix_(std::move(options.prefix)),
      prefix_str_(std::move(options.prefix_str)),
      regular_mode_(cfg_.statsd_tagged_mode == kTaggedModeRegular),
      expanded_mode_(cfg_.statsd_tagged_mode == kTaggedModeGraphiteExpanded && cfg_.type != ParserType::kDogStatsD) {}

// Returns true when a drop rule matches. A label with an empty value is left out and gives false,
// as does an empty name under validate_name, so false does not prove that a label was written.
bool LabelEncoder::Encode(std::string_view name, std::string_view value, bool validate_name) {
  if (validate_name && name.empty()) return false;
  if (value.empty()) return false;
  // Names and values are edited in the buffer, never in the caller's bytes: constant labels and the payload stay
  // as they were.
  size_t mark = labels_.Mark();
  labels_.BeginLabel();
  std::string& b = labels_.bytes();
  b.append(name);
  // The name's bytes start at mark and keep their length, which is why the later steps can still
  // cut the name out with name.size().
  if (validate_name) sanitizer_.SanitizeNameForEncodingInPlace(sanitize::Bytes(b.data() + mark, name.size()));
  auto name_end = static_cast<uint32_t>(b.size());
  b.append(value);
  // This runs before the drop rules, so they see the value as it will be stored: "a b" is tested
  // as "a_b".
  if (cfg_.normalize_metric_names) std::replace(b.begin() + name_end, b.end(), ' ', '_');
  if (!drop_rules_.empty() &&
      FiltersMatch(std::string_view(b).substr(mark, name.size()), std::string_view(b).substr(name_end))) {
    labels_.Abandon(mark);
    return true;
  }
  labels_.CommitLabel(name_end);
  return false;
}

bool LabelEncoder::AddLabels(std::span<const std::pair<std::string, std::string>> pairs) {
  for (const auto& [name, value] : pairs) {
    if (EncodeLabel(name, value)) return true;
  }
  return false;
}

// Rules are alternatives and one match is enough. The label name must be equal to the rule's, in
// its sanitized form when Encode validated it.
bool LabelEncoder::FiltersMatch(std::string_view name, std::string_view value) const {
  for (const DropRule& r : drop_rules_) {
    if (r.label == name && r.filter.Matches(value)) return true;
  }
  return false;
}

// Prefix parts and path components share one numbering. With prefix "app" and path "web.hits" the
// labels are __g0__=app, __g1__=web and __g2__=hits. An empty component writes no label but still
// uses up its position, so "a..b" gives the components positions 0 and 2 when there is no prefix.
Result<bool> LabelEncoder::ParsePathsAsLabels(std::string_view line, size_t name_end, MXType mx_type) {
  size_t position = 0;
  auto type_index = static_cast<size_t>(mx_type);
  if (prefix_ && type_index < prefix_->size()) {
    // Prefix labels come from the configuration: no normalisation and no drop-rule test.
    for (const std::string& part : (*prefix_)[type_index]) {
      labels_.Append(PathLabelName(position++, name_scratch_), part);
    }
  }
  std::string_view path = line.substr(0, name_end);
  if (path.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t sep = path.find(cfg_.path_separator, start);
    std::string_view component = path.substr(start, sep == std::string_view::npos ? path.npos : sep - start);
    if (EncodeLabel(PathLabelName(position++, name_scratch_), component)) return true;
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return false;
}

// Starts name_ from the configured prefix, which already ends in a dot or is empty. Key-value
// components are encoded as labels before the name itself.
Result<bool> LabelEncoder::ParseMetricName(std::string_view name) {
  name_.assign(prefix_str_);
  if (cfg_.type == ParserType::kTaggedStatsD && cfg_.prefixed_key_value_pairs) {
    if (ParsePrefixedKeyValuePairs(name)) return true;
  } else {
    name_.append(name);
  }
  return NameStep({});
}

// Takes the marked components out of a dotted name and appends the rest to name_. With marker
// "__", "app.__zone=a.hits" leaves "app.hits" and writes zone=a. The value starts after the first
// '=', so later ones belong to it.
bool LabelEncoder::ParsePrefixedKeyValuePairs(std::string_view name) {
  const PrefixedKeyValuePairsConfig& kv = *cfg_.prefixed_key_value_pairs;
  bool first = true;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view component = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (component.starts_with(kv.prefix)) {
      std::string_view rest = component.substr(kv.prefix.size());
      size_t eq = rest.find('=');
      std::string_view key = rest.substr(0, eq);
      value_.assign(eq == std::string_view::npos ? std::string_view() : rest.substr(eq + 1));
      // Encode would leave out a label with an empty value; the placeholder keeps the key visible
      // for "__zone" and "__zone=".
      if (value_.empty()) value_.assign(kv.empty_value_placeholder);
      sanitize::Bytes v = sanitizer_.SanitizeLabelValueInPlace(sanitize::Bytes(value_.data(), value_.size()));
      if (EncodeLabel(key, std::string_view(v.data(), v.size()))) return true;
    } else {
      // Testing name_ for emptiness would not do, since it may already hold the prefix with its
      // dot, and "svc." would be joined as "svc..app".
      if (!first) name_.push_back('.');
      name_.append(component);
      first = false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return false;
}

Result<bool> LabelEncoder::EncodeNameWithStatsDTaggedMode(std::string_view name, std::string_view suffix) {
  name_.assign(name);
  return NameStep(suffix);
}

// Expects the bare name in name_ and finishes it. For "req.time" with suffix ".max", regular mode
// writes one name label, while the other modes write "stat" as the name and the full text under
// the configured label. Expanded mode adds t0=req and t1=time, leaving the suffix out.
Result<bool> LabelEncoder::NameStep(std::string_view suffix) {
  size_t bare = name_.size();
  name_.append(suffix);
  if (regular_mode_) {
    auto sanitized = sanitizer_.SanitizeMetricNameInPlace(sanitize::Bytes(name_.data(), name_.size()));
    if (!sanitized) return Fail(sanitized.error());
    // The sanitizer returns its own view of the result, and that view is encoded because its
    // length may differ from name_'s.
    return EncodeLabelNoValidateName(kNameLabel, std::string_view(sanitized->data(), sanitized->size()));
  }
  if (EncodeLabelNoValidateName(kNameLabel, kTaggedMetricName)) return true;
  if (EncodeLabel(cfg_.name_label_name, name_)) return true;
  if (!expanded_mode_) return false;
  std::string_view stem = std::string_view(name_).substr(0, bare);
  size_t position = 0;
  size_t start = 0;
  // The bound ends the loop after a trailing dot, so "a." yields t0 alone. An inner empty
  // component writes no label but still advances the position.
  while (start < stem.size()) {
    size_t dot = stem.find('.', start);
    std::string_view component = stem.substr(start, dot == std::string_view::npos ? stem.npos : dot - start);
    if (EncodeLabel(TaggedLabelName(position++, name_scratch_), component)) return true;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return false;
}

}  // namespace quorv::lines
