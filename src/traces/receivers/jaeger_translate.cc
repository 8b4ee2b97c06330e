/*
 * Turns a decoded Jaeger batch into one OTLP resource entry, consuming the batch as it goes.
 * AppendBatch builds the resource from the process and passes each span to ToSpan, which fills the
 * ids and times, picks a parent, and then lets KindOf and SetStatus pull their inputs out of the
 * attribute list. The order there matters: the attributes come first, and the status rules read
 * the kind. Strings are moved out of the batch, so a tag can be converted only once.
 */
#include "traces/receivers/jaeger_translate.h"

#include <fmt/format.h>
#include <strings.h>

#include <charconv>

#include "traces/receivers/attributes.h"

namespace quorv::traces::receivers::jaeger {
namespace {

namespace otlp = wire::otlp;

// The declared type alone picks the field, and an empty one gives that type's zero value: a kLong
// tag that carries only a string becomes 0.
otlp::AnyValue ValueOf(Tag& t) {
  switch (t.v_type) {
    case TagType::kString: return otlp::AnyValue::String(t.v_str ? std::move(*t.v_str) : std::string());
    case TagType::kBool: return otlp::AnyValue::Bool(t.v_bool.value_or(false));
    case TagType::kLong: return otlp::AnyValue::Int(t.v_long.value_or(0));
    case TagType::kDouble: return otlp::AnyValue::Double(t.v_double.value_or(0));
    case TagType::kBinary: return otlp::AnyValue::Bytes(t.v_binary ? std::move(*t.v_binary) : std::string());
  }
  // TagType may hold a number without an enumerator, since the sender's value is kept; such a tag
  // falls out of the switch and becomes a string that names the number.
  return otlp::AnyValue::String(fmt::format("<Unknown Jaeger TagType \"{}\">", static_cast<int32_t>(t.v_type)));
}

otlp::Attributes ToAttributes(std::vector<Tag>& tags) {
  otlp::Attributes attrs;
  attrs.reserve(tags.size());
  for (auto& t : tags) PutAttr(attrs, t.key, ValueOf(t));
  return attrs;
}

// Looks at each field of Span; a field added there must be added here, or a span that sets only
// that field would be dropped.
bool IsZeroSpan(const Span& s) {
  return s.trace_id_low == 0 && s.trace_id_high == 0 && s.span_id == 0 && s.parent_span_id == 0 &&
         s.operation_name.empty() && s.references.empty() && s.flags == 0 && s.start_time == 0 && s.duration == 0 &&
         s.tags.empty() && s.logs.empty();
}

// Removes span.kind even when its value is not usable; the match is case-sensitive, so "Client"
// gives kUnspecified.
otlp::SpanKind KindOf(otlp::Attributes& attrs) {
  auto v = TakeAttr(attrs, "span.kind");
  if (!v || v->kind != otlp::AnyValue::Kind::kString) return otlp::SpanKind::kUnspecified;
  const std::string& k = v->string_value;
  if (k == "client") return otlp::SpanKind::kClient;
  if (k == "server") return otlp::SpanKind::kServer;
  if (k == "producer") return otlp::SpanKind::kProducer;
  if (k == "consumer") return otlp::SpanKind::kConsumer;
  if (k == "internal") return otlp::SpanKind::kInternal;
  return otlp::SpanKind::kUnspecified;
}

std::optional<int64_t> HTTPStatusCode(const otlp::AnyValue& v) {
  if (v.kind == otlp::AnyValue::Kind::kInt) return v.int_value;
  if (v.kind == otlp::AnyValue::Kind::kString) {
    int64_t n = 0;
    const auto& s = v.string_value;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole string must be a number: "404" gives 404, while "404x" stops early and gives
    // nothing.
    if (ec == std::errc() && p == s.data() + s.size()) return n;
  }
  return std::nullopt;
}

std::string StringOf(const otlp::AnyValue& v) {
  if (v.kind == otlp::AnyValue::Kind::kString) return v.string_value;
  if (v.kind == otlp::AnyValue::Kind::kInt) return std::to_string(v.int_value);
  if (v.kind == otlp::AnyValue::Kind::kBool) return v.bool_value ? "true" : "false";
  if (v.kind == otlp::AnyValue::Kind::kDouble) return fmt::format("{}", v.double_value);
  return {};
}

void SetStatus(otlp::Span& span) {
  auto& attrs = span.attributes;
  bool set = false;
  if (const auto* err = FindAttr(attrs, "error"); err && err->kind == otlp::AnyValue::Kind::kBool && err->bool_value) {
    (void)TakeAttr(attrs, "error");
    span.status.code = otlp::StatusCode::kError;
    if (auto desc = TakeAttr(attrs, "otel.status_description")) {
      span.status.message = StringOf(*desc);
    } else if (const auto* msg = FindAttr(attrs, "http.status_message")) {
      span.status.message = StringOf(*msg);
    }
    set = true;
  }
  // Taken out even when the error tag has already decided, so the code does not remain as an
  // attribute.
  if (auto code = TakeAttr(attrs, "otel.status_code")) {
    if (!set) {
      const std::string c = StringOf(*code);
      if (strcasecmp(c.c_str(), "OK") == 0) {
        span.status.code = otlp::StatusCode::kOk;
      } else if (strcasecmp(c.c_str(), "ERROR") == 0) {
        span.status.code = otlp::StatusCode::kError;
      }
      if (auto desc = TakeAttr(attrs, "otel.status_description")) span.status.message = StringOf(*desc);
      // Set for an unknown code such as "maybe" as well, which keeps the HTTP code from being
      // consulted.
      set = true;
    }
  }
  if (set) return;
  const auto* http_code = FindAttr(attrs, "http.status_code");
  if (!http_code) return;
  auto n = HTTPStatusCode(*http_code);
  if (!n) return;
  // A 404 leaves a server span unset but marks a span of any other kind as an error, so KindOf has
  // to run before this.
  if (*n >= 400 && *n < 500 && span.kind == otlp::SpanKind::kServer) {
    span.status.code = otlp::StatusCode::kUnset;
  } else if (*n >= 100 && *n < 399) {
    span.status.code = otlp::StatusCode::kUnset;
  } else {
    span.status.code = otlp::StatusCode::kError;
  }
  if (const auto* msg = FindAttr(attrs, "http.status_message")) span.status.message = StringOf(*msg);
}

uint64_t Nanos(int64_t micros) { return static_cast<uint64_t>(micros) * 1000u; }

otlp::Span ToSpan(Span& js) {
  otlp::Span s;
  s.trace_id = TraceIDFromUint64s(static_cast<uint64_t>(js.trace_id_high), static_cast<uint64_t>(js.trace_id_low));
  s.span_id = SpanIDFromUint64(static_cast<uint64_t>(js.span_id));
  s.name = std::move(js.operation_name);
  s.start_time_unix_nano = Nanos(js.start_time);
  // Unsigned arithmetic wraps instead of overflowing, so a negative duration still gives start
  // plus duration: 100 and -10 end at 90,000.
  s.end_time_unix_nano = static_cast<uint64_t>(js.start_time) * 1000u + static_cast<uint64_t>(js.duration) * 1000u;
  if (js.flags & 1) s.flags = 0x01;

  // The parent: the span's own field, else the first same-trace reference, CHILD_OF before FOLLOWS_FROM.
  int64_t parent = js.parent_span_id;
  // Points into js.references and is compared by address below, so the vector must not change
  // until the links are built.
  const SpanRef* parent_ref = nullptr;
  auto same_trace = [&js](const SpanRef& r) {
    return r.trace_id_low == js.trace_id_low && r.trace_id_high == js.trace_id_high;
  };
  for (const auto& r : js.references) {
    if (same_trace(r) && r.ref_type == SpanRefType::kChildOf && (parent == 0 || r.span_id == parent)) {
      parent_ref = &r;
      break;
    }
  }
  // parent_ref stays null on this path, so the FOLLOWS_FROM reference that gives the parent is
  // still written as a link.
  if (parent == 0 && !parent_ref) {
    for (const auto& r : js.references) {
      if (same_trace(r) && r.ref_type == SpanRefType::kFollowsFrom) {
        parent = r.span_id;
        break;
      }
    }
  }
  if (parent == 0 && parent_ref) parent = parent_ref->span_id;
  if (parent != 0) s.parent_span_id = SpanIDFromUint64(static_cast<uint64_t>(parent));

  s.attributes = ToAttributes(js.tags);
  s.kind = KindOf(s.attributes);
  SetStatus(s);

  s.events.reserve(js.logs.size());
  for (auto& log : js.logs) {
    otlp::Event ev;
    ev.time_unix_nano = Nanos(log.timestamp);
    ev.attributes = ToAttributes(log.fields);
    // The name is copied before the attribute is taken out, since the pointer refers into the
    // list.
    if (const auto* name = FindAttr(ev.attributes, "event"); name && name->kind == otlp::AnyValue::Kind::kString) {
      ev.name = name->string_value;
      (void)TakeAttr(ev.attributes, "event");
    }
    s.events.push_back(std::move(ev));
  }

  for (const auto& r : js.references) {
    if (&r == parent_ref) continue;
    otlp::Link link;
    link.trace_id = TraceIDFromUint64s(static_cast<uint64_t>(r.trace_id_high), static_cast<uint64_t>(r.trace_id_low));
    link.span_id = SpanIDFromUint64(static_cast<uint64_t>(r.span_id));
    link.attributes.push_back(
        {"opentracing.ref_type",
         otlp::AnyValue::String(r.ref_type == SpanRefType::kFollowsFrom ? "follows_from" : "child_of")});
    s.links.push_back(std::move(link));
  }
  return s;
}

}  // namespace

void AppendBatch(Batch&& batch, otlp::ExportTraceServiceRequest& out) {
  if (!batch.process && batch.spans.empty()) return;
  otlp::ResourceSpans& rs = out.resource_spans.emplace_back();
  if (batch.process) {
    Process& p = *batch.process;
    otlp::Attributes& attrs = rs.resource.attributes;
    if (!p.service_name.empty()) attrs.push_back({"service.name", otlp::AnyValue::String(p.service_name)});
    for (auto& t : p.tags) PutAttr(attrs, t.key, ValueOf(t));
    // Renamed in place to keep its position, and only without a host.name, so that the rename
    // cannot make a second entry of that key.
    if (FindAttr(attrs, "hostname") && !FindAttr(attrs, "host.name")) {
      for (auto& kv : attrs) {
        if (kv.key == "hostname") kv.key = "host.name";
      }
    }
    if (auto version = TakeAttr(attrs, "jaeger.version")) {
      if (!FindAttr(attrs, "opencensus.exporterversion")) {
        attrs.push_back({"opencensus.exporterversion", otlp::AnyValue::String("Jaeger-" + StringOf(*version))});
      }
    }
  }
  // Added even when no span follows, so a batch with only a process still yields a resource entry
  // with one empty scope.
  otlp::ScopeSpans& ss = rs.scope_spans.emplace_back();
  ss.spans.reserve(batch.spans.size());
  for (auto& js : batch.spans) {
    if (IsZeroSpan(js)) continue;
    ss.spans.push_back(ToSpan(js));
  }
}

}  // namespace quorv::traces::receivers::jaeger
