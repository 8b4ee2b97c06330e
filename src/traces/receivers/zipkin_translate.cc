/*
 * Turns decoded Zipkin spans into one OTLP export request. ToTraces pulls the service and library
 * names out of each span, sorts by them, and cuts the sorted list into resource groups and, inside
 * these, scope groups. ToSpan then converts each span: it first takes out the tags that stand for
 * OTLP fields, such as status and links, and copies what is left into attributes. That order
 * matters, because a tag not removed before the copy shows up as a plain attribute.
 */
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "traces/receivers/attributes.h"
#include "traces/receivers/zipkin_model.h"
#include "wire/otlp/json.h"

namespace quorv::traces::receivers::zipkin {
namespace {

namespace otlp = wire::otlp;
using Tags = std::vector<std::pair<std::string, std::string>>;

// Limits the numbered link tags read per span to otlp.link.0 through otlp.link.127; higher numbers
// stay plain attributes.
constexpr int kMaxLinks = 128;

// Removes the first tag with this key, so that later steps no longer see it; a second tag with the
// same key stays. Erasing shifts the elements behind it, so a pointer from Find must not be used
// afterwards.
std::optional<std::string> Take(Tags& tags, std::string_view key) {
  for (auto it = tags.begin(); it != tags.end(); ++it) {
    if (it->first == key) {
      std::string v = std::move(it->second);
      tags.erase(it);
      return v;
    }
  }
  return std::nullopt;
}

const std::string* Find(const Tags& tags, std::string_view key) {
  for (const auto& [k, v] : tags) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Keys of the resource semantic conventions: the tags that describe the process, not the span.
bool IsResourceKey(std::string_view key) {
  static constexpr std::string_view kPrefixes[] = {
      "service.",   "host.", "process.", "telemetry.sdk.", "telemetry.",  "k8s.",      "cloud.",
      "container.", "os.",   "device.",  "faas.",          "deployment.", "webengine."};
  static constexpr std::string_view kExact[] = {"opencensus.exporterversion", "opencensus.starttime",
                                                "opencensus.resourcetype"};
  for (auto p : kPrefixes) {
    if (key.starts_with(p)) return true;
  }
  for (auto e : kExact) {
    if (key == e) return true;
  }
  return false;
}

// With parse set, tries integer, double and boolean in that order; a number must use up the whole
// text. "42" becomes an integer, "4.5" a double, and "42ms" stays a string. 9223372036854775808 is
// one past the int64_t range, so the integer parse reports an error and the double parse takes it.
otlp::AnyValue TagValue(std::string v, bool parse) {
  if (parse) {
    int64_t i = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), i);
    if (ec == std::errc() && p == v.data() + v.size() && !v.empty()) return otlp::AnyValue::Int(i);
    double d = 0;
    auto [q, ec2] = std::from_chars(v.data(), v.data() + v.size(), d);
    if (ec2 == std::errc() && q == v.data() + v.size() && !v.empty()) return otlp::AnyValue::Double(d);
    if (v == "true") return otlp::AnyValue::Bool(true);
    if (v == "false") return otlp::AnyValue::Bool(false);
  }
  return otlp::AnyValue::String(std::move(v));
}

// A JSON object of attribute values as OpenTelemetry's Zipkin exporter writes them into link and event tags.
bool JSONAttributes(std::string_view text, otlp::Attributes& out) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  // Null, array and nested object values match no branch and are skipped, and the call still
  // returns true.
  for (const auto& [k, v] : j.items()) {
    if (v.is_string()) {
      PutAttr(out, k, otlp::AnyValue::String(v.get<std::string>()));
    } else if (v.is_boolean()) {
      PutAttr(out, k, otlp::AnyValue::Bool(v.get<bool>()));
    } else if (v.is_number_integer()) {
      PutAttr(out, k,
              otlp::AnyValue::Int(v.is_number_unsigned() ? static_cast<int64_t>(v.get<uint64_t>()) : v.get<int64_t>()));
    } else if (v.is_number_float()) {
      PutAttr(out, k, otlp::AnyValue::Double(v.get<double>()));
    }
  }
  return true;
}

// Gives 0 when there are no leading digits or the number doesn't fit 32 bits, since from_chars
// then leaves n untouched.
uint32_t ParseCount(std::string_view s) {
  uint32_t n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

// "traceIdHex|spanIdHex|tracestate|{json attributes}|droppedCount".
std::optional<otlp::Link> ParseLink(std::string_view v) {
  size_t a = v.find('|');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = v.find('|', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  size_t c = v.find('|', b + 1);
  // Searched from the end because the JSON may contain bars itself. In T|S|k=v|{"m":"x|y"}|2, c is
  // the bar before the brace and d the one before the 2, so the bar between x and y stays inside
  // the JSON. With just three bars, c equals d and the link is refused.
  size_t d = v.rfind('|');
  if (c == std::string_view::npos || d <= c) return std::nullopt;
  otlp::Link link;
  if (!otlp::DecodeHex(v.substr(0, a), link.trace_id) || !otlp::DecodeHex(v.substr(a + 1, b - a - 1), link.span_id)) {
    return std::nullopt;
  }
  link.trace_state = std::string(v.substr(b + 1, c - b - 1));
  if (!JSONAttributes(v.substr(c + 1, d - c - 1), link.attributes)) return std::nullopt;
  link.dropped_attributes_count = ParseCount(v.substr(d + 1));
  return link;
}

otlp::StatusCode StatusCodeOf(std::string_view s) {
  if (s == "STATUS_CODE_OK" || s == "Ok") return otlp::StatusCode::kOk;
  if (s == "STATUS_CODE_ERROR" || s == "Error") return otlp::StatusCode::kError;
  return otlp::StatusCode::kUnset;
}

void EndpointAttrs(const Endpoint& ep, bool local, otlp::Attributes& attrs) {
  if (!local && !ep.service_name.empty()) PutAttr(attrs, "peer.service", otlp::AnyValue::String(ep.service_name));
  const std::string& ip = !ep.ipv4.empty() ? ep.ipv4 : ep.ipv6;
  if (!ip.empty()) PutAttr(attrs, local ? "net.host.ip" : "net.peer.ip", otlp::AnyValue::String(ip));
  if (ep.port > 0) PutAttr(attrs, local ? "net.host.port" : "net.peer.port", otlp::AnyValue::Int(ep.port));
}

otlp::Span ToSpan(Span& z, Tags& tags, bool parse) {
  otlp::Span s;
  s.trace_id = z.trace_id;
  s.span_id = z.id;
  // A span that names itself as its parent gets no parent, like a root span; copying the id would
  // make it its own ancestor.
  if (z.parent_id && *z.parent_id != z.id) s.parent_span_id = *z.parent_id;
  if (auto ts = Take(tags, "w3c.tracestate")) s.trace_state = std::move(*ts);
  s.name = std::move(z.name);
  switch (z.kind) {
    case Kind::kClient: s.kind = otlp::SpanKind::kClient; break;
    case Kind::kServer: s.kind = otlp::SpanKind::kServer; break;
    case Kind::kProducer: s.kind = otlp::SpanKind::kProducer; break;
    case Kind::kConsumer: s.kind = otlp::SpanKind::kConsumer; break;
    case Kind::kUnspecified: {
      // Consulted only when the span has no Zipkin kind; otherwise the tag is left to become an
      // ordinary attribute.
      auto k = Take(tags, "span.kind");
      s.kind = k && *k == "internal" ? otlp::SpanKind::kInternal : otlp::SpanKind::kUnspecified;
      break;
    }
  }
  // Zipkin counts in microseconds, OTLP in nanoseconds: timestamp 5 with duration 2 gives 5000 to
  // 7000.
  s.start_time_unix_nano = z.timestamp * 1000u;
  s.end_time_unix_nano = (z.timestamp + z.duration) * 1000u;

  if (auto code = Take(tags, "otel.status_code")) s.status.code = StatusCodeOf(*code);
  if (auto desc = Take(tags, "otel.status_description")) s.status.message = std::move(*desc);
  // Runs after otel.status_code so that an error tag wins over an OK code. A plain "true" adds
  // nothing to the status and is removed; other text stays and becomes an attribute.
  if (const std::string* err = Find(tags, "error")) {
    s.status.code = otlp::StatusCode::kError;
    if (*err == "true") (void)Take(tags, "error");
  }

  for (int i = 0; i < kMaxLinks; ++i) {
    auto v = Take(tags, fmt::format("otlp.link.{}", i));
    // Numbers must run on from 0: with tags 0, 1 and 3, the loop stops at the missing 2 and tag 3
    // stays an attribute.
    if (!v) break;
    if (auto link = ParseLink(*v)) s.links.push_back(std::move(*link));
  }

  s.attributes.reserve(tags.size() + 4);
  for (auto& [k, v] : tags) PutAttr(s.attributes, k, TagValue(std::move(v), parse));
  if (z.local_endpoint) EndpointAttrs(*z.local_endpoint, true, s.attributes);
  if (z.remote_endpoint) EndpointAttrs(*z.remote_endpoint, false, s.attributes);
  if (z.timestamp == 0) PutAttr(s.attributes, "otel.zipkin.absentField.startTime", otlp::AnyValue::Bool(true));

  s.events.reserve(z.annotations.size());
  for (auto& a : z.annotations) {
    otlp::Event ev;
    ev.time_unix_nano = a.timestamp * 1000u;
    const std::string_view v = a.value;
    const size_t bar = v.find('|');
    ev.name = std::string(v.substr(0, bar));
    if (bar != std::string_view::npos) {
      const size_t last = v.rfind('|');
      if (last > bar) {
        // The value retry|{"n":2}|1 gives the name retry, an attribute n of 2 and one dropped
        // attribute.
        if (JSONAttributes(v.substr(bar + 1, last - bar - 1), ev.attributes)) {
          ev.dropped_attributes_count = ParseCount(v.substr(last + 1));
        }
      }
    }
    s.events.push_back(std::move(ev));
  }
  return s;
}

struct Entry {
  Span span;
  Tags tags;
  std::string service;
  std::string library;
  std::string library_version;
};

}  // namespace

otlp::ExportTraceServiceRequest ToTraces(std::vector<Span> spans, bool parse_string_tags) {
  std::vector<Entry> entries;
  entries.reserve(spans.size());
  for (auto& z : spans) {
    Entry e;
    // Tags and service must be taken out before the span is moved into the entry below.
    e.tags = std::move(z.tags);
    if (z.local_endpoint) e.service = z.local_endpoint->service_name;
    if (auto lib = Take(e.tags, "otel.library.name")) e.library = std::move(*lib);
    if (auto ver = Take(e.tags, "otel.library.version")) e.library_version = std::move(*ver);
    e.span = std::move(z);
    entries.push_back(std::move(e));
  }
  // The groups below are runs of equal neighbours, so equal services, and within them equal
  // libraries, must be adjacent. Stability keeps the input order inside each scope.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.service != b.service) return a.service < b.service;
    return a.library < b.library;
  });

  otlp::ExportTraceServiceRequest out;
  for (size_t i = 0; i < entries.size();) {
    size_t end = i;
    while (end < entries.size() && entries[end].service == entries[i].service) ++end;
    otlp::ResourceSpans& rs = out.resource_spans.emplace_back();
    if (!entries[i].service.empty()) {
      rs.resource.attributes.push_back({"service.name", otlp::AnyValue::String(entries[i].service)});
    }
    // The first span's resource tags describe the whole group; the others' copies are dropped.
    for (size_t j = i; j < end; ++j) {
      // Has to happen before ToSpan, which would copy these tags onto the span. Entry i is first
      // in sorted order, so it comes from the library name that sorts lowest, not necessarily from
      // the first span received.
      Tags& tags = entries[j].tags;
      for (auto it = tags.begin(); it != tags.end();) {
        if (!IsResourceKey(it->first)) {
          ++it;
          continue;
        }
        if (j == i) PutAttr(rs.resource.attributes, it->first, otlp::AnyValue::String(it->second));
        it = tags.erase(it);
      }
    }
    for (size_t k = i; k < end;) {
      size_t lend = k;
      while (lend < end && entries[lend].library == entries[k].library) ++lend;
      otlp::ScopeSpans& ss = rs.scope_spans.emplace_back();
      ss.scope.name = entries[k].library;
      ss.scope.version = entries[k].library_version;
      ss.spans.reserve(lend - k);
      for (size_t j = k; j < lend; ++j) {
        ss.spans.push_back(ToSpan(entries[j].span, entries[j].tags, parse_string_tags));
      }
      k = lend;
    }
    i = end;
  }
  return out;
}

}  // namespace quorv::traces::receivers::zipkin
