/*
 * Converts one resource entry of an OTLP trace request into a slim-span batch. The resource's
 * attributes are turned into tags first, because a span without a service name of its own takes it
 * from them. Each span with usable identifiers is then converted, and last the resource tags, with
 * any the decorator adds, are sorted and put on the batch. Attributes of resources, spans and
 * links share one path with key rules and a problem counter, while event attributes take a plainer
 * one.
 */
#include "traces/convert/converter.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "traces/convert/tags.h"

namespace quorv::traces::convert {
namespace {

using wire::otlp::AnyValue;
using wire::otlp::Attributes;
using wire::otlp::KeyValue;
using wire::slimspan::SlimSpan;
using Kind = AnyValue::Kind;

struct CoreTagRule {
  std::string_view source;
  std::string_view dest;
};

// Attribute keys the backend knows under other names. Every one of them takes string values only: a value of
// another kind under one of these keys yields no tag.
constexpr std::array<CoreTagRule, 5> kCoreTagRules = {{
    {"peer.service", "service.name"},
    {"host.name", "hostname"},
    {"peer.hostname", "hostname"},
    {"peer.ip", "ip"},
    {"peer.port", "port"},
}};

const CoreTagRule* FindCoreRule(std::string_view key) {
  for (const CoreTagRule& r : kCoreTagRules) {
    if (r.source == key) return &r;
  }
  return nullptr;
}

// Arrays, key-value lists, bytes and unset values have no tag form and give nullopt; it is up to
// the caller whether that counts as a problem. Integers become doubles, so those beyond 2^53 in
// magnitude may lose their lowest digits.
std::optional<Tag> ConvertPlain(std::string_view key, const AnyValue& v) {
  switch (v.kind) {
    case Kind::kString: return StringTag(key, v.string_value);
    case Kind::kInt: return NumericTag(key, double(v.int_value));
    case Kind::kDouble: return NumericTag(key, v.double_value);
    case Kind::kBool: return BoolTag(key, v.bool_value);
    default: return std::nullopt;
  }
}

std::optional<Tag> ConvertByRule(const CoreTagRule& rule, const AnyValue& v) {
  if (v.kind != Kind::kString) return std::nullopt;
  return StringTag(rule.dest, v.string_value);
}

// Tags by the attribute's own key: a later attribute of the same key replaces the earlier one's tag. Short lists
// (the usual case) are searched in place; a long one gets an index, so a request cannot make the search quadratic.
class TagMap {
 public:
  // n is the number of attributes and so an upper bound on the entries. The keys are views into
  // the attribute list, which must outlive the map.
  explicit TagMap(size_t n) {
    entries_.reserve(n);
    if (n > kIndexFrom) index_.reserve(n);
  }

  void InsertOrAssign(std::string_view key, Tag tag) {
    // Replacing in place keeps the position of the key's first appearance.
    if (std::optional<size_t> at = Find(key)) {
      entries_[*at].second = std::move(tag);
      return;
    }
    // The index comes into being when a 17th distinct key arrives: the 16 entries so far are
    // entered, then the new one. From then on every new key must go into both containers, since
    // Find trusts the index alone once it is not empty.
    if (!index_.empty() || entries_.size() == kIndexFrom) {
      if (index_.empty()) {
        for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
      }
      // The size before the append below is the position the new entry will get.
      index_.emplace(key, entries_.size());
    }
    entries_.emplace_back(key, std::move(tag));
  }

  // Takes the attribute's original key, not the key of the resulting tag. The pointer goes into
  // the entry list and holds only until the map is changed or emptied.
  const Tag* Get(std::string_view key) const {
    std::optional<size_t> at = Find(key);
    return at ? &entries_[*at].second : nullptr;
  }

  // The tags, in the order their keys first came.
  std::vector<Tag> TakeList() && {
    std::vector<Tag> out;
    out.reserve(entries_.size());
    for (auto& [key, tag] : entries_) out.push_back(std::move(tag));
    return out;
  }

 private:
  static constexpr size_t kIndexFrom = 16;

  std::optional<size_t> Find(std::string_view key) const {
    if (!index_.empty()) {
      auto it = index_.find(key);
      if (it == index_.end()) return std::nullopt;
      return it->second;
    }
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].first == key) return i;
    }
    return std::nullopt;
  }

  std::vector<std::pair<std::string_view, Tag>> entries_;
  absl::flat_hash_map<std::string_view, size_t> index_;
};

// The map is keyed by the original attribute key, so "host.name" and "peer.hostname" do not
// replace each other and both yield a "hostname" tag. An attribute that gives no tag is counted
// and leaves an earlier tag of the same key in place.
TagMap ConvertOtelAttributes(const Attributes& attrs, const instrument::scope::Counter& problems) {
  TagMap out(attrs.size());
  for (const KeyValue& kv : attrs) {
    const CoreTagRule* rule = FindCoreRule(kv.key);
    std::optional<Tag> tag = rule ? ConvertByRule(*rule, kv.value) : ConvertPlain(kv.key, kv.value);
    if (!tag) {
      problems.Inc();
      continue;
    }
    out.InsertOrAssign(kv.key, std::move(*tag));
  }
  return out;
}

// std::sort is not stable, so tags with equal keys may come out in either order.
void SortByKey(std::vector<Tag>& tags) {
  std::sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return TagKey(a) < TagKey(b); });
}

std::vector<Tag> CreateSlimSpanTags(const Attributes& attrs, const instrument::scope::Counter& problems) {
  std::vector<Tag> tags = ConvertOtelAttributes(attrs, problems).TakeList();
  SortByKey(tags);
  return tags;
}

const KeyValue* FirstAttribute(const Attributes& attrs, std::string_view key) {
  for (const KeyValue& kv : attrs) {
    if (kv.key == key) return &kv;
  }
  return nullptr;
}

// The span's own attribute wins if it is a non-empty string; only the first one of that key is
// looked at. Otherwise the resource's tag is used, found by original key, so a resource's
// "peer.service" is not taken even though its tag is also named "service.name". The result is
// empty if neither fits.
std::string ServiceName(const Attributes& span_attrs, const TagMap& resource_tags) {
  if (const KeyValue* kv = FirstAttribute(span_attrs, "service.name");
      kv && kv->value.kind == Kind::kString && !kv->value.string_value.empty()) {
    return kv->value.string_value;
  }
  if (const Tag* tag = resource_tags.Get("service.name")) {
    if (const std::string* s = StringValueOf(*tag)) return *s;
  }
  return {};
}

// Only an integer counts, and it is cut to its low 32 bits: 4294967298, which is 2^32 + 2, gives
// 2. A missing attribute or one of another kind gives -1, the same as an explicit -1.
int32_t SamplingPriority(const Attributes& attrs) {
  const KeyValue* kv = FirstAttribute(attrs, "sampling.priority");
  if (kv && kv->value.kind == Kind::kInt) return static_cast<int32_t>(static_cast<uint32_t>(kv->value.int_value));
  return -1;
}

wire::slimspan::Status SpanStatus(const wire::otlp::Span& span) {
  switch (span.status.code) {
    case wire::otlp::StatusCode::kOk: return wire::slimspan::STATUS_OK;
    case wire::otlp::StatusCode::kError: return wire::slimspan::STATUS_ERROR;
    default: break;
  }
  // Reached for unset and unknown codes alike. Once an "error" attribute is present the result is
  // never unset: the string "true" or a true boolean means error, and anything else, even "True"
  // or the number 1, means OK.
  const KeyValue* kv = FirstAttribute(span.attributes, "error");
  if (!kv) return wire::slimspan::STATUS_UNSET;
  bool is_error = (kv->value.kind == Kind::kString && kv->value.string_value == "true") ||
                  (kv->value.kind == Kind::kBool && kv->value.bool_value);
  return is_error ? wire::slimspan::STATUS_ERROR : wire::slimspan::STATUS_OK;
}

wire::slimspan::SpanKind SpanKindOf(wire::otlp::SpanKind kind) {
  switch (kind) {
    case wire::otlp::SpanKind::kServer: return wire::slimspan::SPAN_KIND_SERVER;
    case wire::otlp::SpanKind::kClient: return wire::slimspan::SPAN_KIND_CLIENT;
    case wire::otlp::SpanKind::kProducer: return wire::slimspan::SPAN_KIND_PRODUCER;
    case wire::otlp::SpanKind::kConsumer: return wire::slimspan::SPAN_KIND_CONSUMER;
    default:
      // Internal spans and unknown numbers alike.
      return wire::slimspan::SPAN_KIND_UNKNOWN;
  }
}

// Copies the raw bytes, not hex text. The explicit length matters because an identifier may
// contain zero bytes, at which a plain C string would end.
template <size_t N>
std::string IDBytes(const std::array<uint8_t, N>& id) {
  return std::string(reinterpret_cast<const char*>(id.data()), N);
}

SlimSpan ConvertSpan(const wire::otlp::Span& span, const TagMap& resource_tags,
                     const instrument::scope::Counter& problems) {
  SlimSpan out;
  out.trace_id = IDBytes(span.trace_id);
  out.span_id = IDBytes(span.span_id);
  // An all-zero parent marks a root span and is left as an empty string.
  if (!wire::otlp::IsZero(span.parent_span_id)) out.parent_span_id = IDBytes(span.parent_span_id);
  out.svc = ServiceName(span.attributes, resource_tags);
  out.op = span.name;
  out.start_time_nanos = static_cast<int64_t>(span.start_time_unix_nano);
  // The times are unsigned, so an end before the start must be caught ahead of the subtraction,
  // which would otherwise wrap to a huge number. Start 1000 and end 1500 give 500; end 10 gives 0.
  out.duration_nanos = span.end_time_unix_nano < span.start_time_unix_nano
                           ? 0
                           : static_cast<int64_t>(span.end_time_unix_nano - span.start_time_unix_nano);
  out.sampling_priority = SamplingPriority(span.attributes);
  out.status = SpanStatus(span);
  out.span_kind = SpanKindOf(span.kind);
  out.tags = CreateSlimSpanTags(span.attributes, problems);
  out.events.reserve(span.events.size());
  for (const wire::otlp::Event& e : span.events) {
    SlimSpan::Event& ev = out.events.emplace_back();
    ev.timestamp_nanos = e.time_unix_nano;
    ev.name = e.name;
    ev.dropped_tags_count = e.dropped_attributes_count;
    ev.tags.reserve(e.attributes.size());
    for (const KeyValue& kv : e.attributes) {
      // Event tags skip the key rules, keep repeated keys and list order, and leave out unusable
      // values without counting them.
      if (std::optional<Tag> t = ConvertPlain(kv.key, kv.value)) ev.tags.push_back(std::move(*t));
    }
  }
  out.status_message = span.status.message;
  out.links.reserve(span.links.size());
  for (const wire::otlp::Link& l : span.links) {
    SlimSpan::SpanLink& link = out.links.emplace_back();
    // Link identifiers are copied even when all zero, unlike the parent above.
    link.linked_trace_id = IDBytes(l.trace_id);
    link.linked_span_id = IDBytes(l.span_id);
    link.trace_state = l.trace_state;
    link.tags = CreateSlimSpanTags(l.attributes, problems);
    link.dropped_tags_count = l.dropped_attributes_count;
  }
  return out;
}

}  // namespace

Result<instrument::scope::Buckets> CreateSpanDelayBuckets() {
  using instrument::scope::Buckets;
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Run {
    instrument::scope::Duration start, width;
    int count;
  };
  // Each run starts above the end of the one before, so the joined bounds rise throughout. The
  // second, for instance, ends at 1 s + 17 * 500 ms = 9.5 s, just under the third's 10 s. Together
  // they make 10 + 18 + 11 + 11 = 50 bounds.
  const std::array<Run, 4> runs = {{{milliseconds(0), milliseconds(100), 10},
                                    {seconds(1), milliseconds(500), 18},
                                    {seconds(10), seconds(5), 11},
                                    {minutes(5), minutes(5), 11}}};
  std::vector<instrument::scope::Duration> bounds;
  for (const Run& r : runs) {
    auto run = Buckets::LinearDurations(r.start, r.width, r.count);
    if (!run) return Fail(errors::Propagate(run.error()));
    for (auto d : run->AsDurations()) bounds.push_back(d);
  }
  return Buckets::Durations(std::move(bounds));
}

Result<std::unique_ptr<DefaultConverter>> DefaultConverter::New(log::Logger logger,
                                                                std::shared_ptr<const SpansDecorator> decorator,
                                                                const instrument::scope::Scope& scope) {
  auto buckets = CreateSpanDelayBuckets();
  if (!buckets) return Fail(errors::Propagate(buckets.error()));
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<DefaultConverter>(new DefaultConverter(std::move(logger), std::move(decorator),
                                                                scope.Histogram("span-delay", *buckets),
                                                                scope.Counter("tag_conversion_problem_total")));
}

std::shared_ptr<const Batch> DefaultConverter::Convert(const core::Context&,
                                                       const wire::otlp::ExportTraceServiceRequest& td,
                                                       size_t resource_spans_idx,
                                                       const NotifyDropSpanFn& notify_drop_span) const {
  // at() throws std::out_of_range for an index past the end.
  const wire::otlp::ResourceSpans& rs = td.resource_spans.at(resource_spans_idx);
  TagMap resource_tags = ConvertOtelAttributes(rs.resource.attributes, tag_conversion_problems_);
  // Read once, so that all delays of a batch are measured against the same instant.
  const auto now = now_();
  const int64_t now_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();

  auto batch = std::make_shared<Batch>();
  batch->spans.reserve(rs.SpanCount());
  for (const wire::otlp::ScopeSpans& ss : rs.scope_spans) {
    for (const wire::otlp::Span& span : ss.spans) {
      // The check comes before conversion, so a dropped span adds neither a delay nor tag
      // problems.
      if (wire::otlp::IsZero(span.trace_id) || wire::otlp::IsZero(span.span_id)) {
        if (notify_drop_span) notify_drop_span();
        continue;
      }
      batch->spans.push_back(ConvertSpan(span, resource_tags, tag_conversion_problems_));
      // Negative when the span's start lies ahead of this machine's clock.
      span_delay_duration_.RecordDuration(
          std::chrono::nanoseconds(now_nanos - static_cast<int64_t>(span.start_time_unix_nano)));
    }
  }
  // Empties the map, so it has to wait until the last span has looked up its service name.
  std::vector<Tag> tags = std::move(resource_tags).TakeList();
  // Must precede the sort, so that added tags are put in key order too.
  if (spans_decorator_) spans_decorator_->AddExtraTags(tags);
  SortByKey(tags);
  batch->tags = std::move(tags);
  return batch;
}

}  // namespace quorv::traces::convert
