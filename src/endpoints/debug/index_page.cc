#include "endpoints/debug/index_page.h"

#include <absl/strings/ascii.h>
#include <fmt/format.h>
#include <time.h>

#include "base/encoding/base64.h"
#include "base/timeunit/duration_text.h"
#include "core/instrument/build_info.h"
#include "endpoints/debug/debug_server.h"
#include "endpoints/debug/json_answer.h"

namespace quorv::endpoints::debug {
namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kStyle =
    R"(body { background-color: rgb(31, 35, 49); color: white; font-family: sans-serif; }
a { color: rgb(89, 204, 141); text-decoration: none; }
table { border-collapse: collapse; width: 100%; }
th, td { border: 1px solid black; vertical-align: top; text-align: left; padding: 4px; }
.outcome { margin-left: 1em; padding-left: 0.5em; border-left: 3px solid rgb(89, 204, 141); margin-bottom: 0.5em; }
pre { background-color: rgb(45, 50, 68); white-space: pre-wrap; padding: 4px; }
pre.anywhere { word-break: break-all; }
.mono { font-family: monospace; }
)";

bool WantsJSON(const http::Request& request) {
  if (request.headers.Get("Accept").find("application/json") != std::string_view::npos) return true;
  std::string_view q = request.raw_query;
  while (!q.empty()) {
    std::string_view pair = q.substr(0, q.find('&'));
    q.remove_prefix(std::min(q.size(), pair.size() + 1));
    auto key = http::Unescape(pair.substr(0, pair.find('=')), true);
    if (key && *key == "json") return true;
  }
  return false;
}

std::string IntervalText(std::chrono::nanoseconds d) { return d.count() == 0 ? "-" : timeunit::DurationText(d); }

std::string ScrapedAtText(std::chrono::system_clock::time_point t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t tt = std::chrono::system_clock::to_time_t(t);
  if (std::chrono::system_clock::from_time_t(tt) > t) --tt;  // to_time_t may round up
  struct tm tm {};
  gmtime_r(&tt, &tm);
  return fmt::format("{} {:02}, {:04} {:02}:{:02}:{:02} UTC", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void Row(std::string& b, std::string_view name, std::string_view value) {
  b += fmt::format("<b>{}</b> {}<br>\n", name, EscapeHTML(value));
}

void OutcomeBlock(std::string& b, const ScrapeOutcomeView& o) {
  b += "<div class=\"outcome\">\n";
  Row(b, "Encoding:", o.protocol);
  Row(b, "Health:", o.health);
  Row(b, "Scraped at:", ScrapedAtText(o.timestamp));
  Row(b, "Latency:", fmt::format("{:.3f}s", std::chrono::duration<double>(o.duration).count()));
  Row(b, "Series Scraped:", std::to_string(o.scraped));
  Row(b, "Series Dropped:", std::to_string(o.dropped));
  Row(b, "Series Ingested:", std::to_string(o.ingested));
  Row(b, "Response Status:", std::to_string(o.http_status_code));
  Row(b, "Scrape Body Size:", fmt::format("{} bytes", o.body_size));
  Row(b, "Content-Type:", o.content_type);
  Row(b, "Content-Encoding:", o.content_encoding);
  if (!o.error_msg.empty()) b += "<b>Scrape Error:</b>\n<pre>" + EscapeHTML(o.error_msg) + "</pre>\n";
  if (!o.body_sample.empty()) {
    if (IsPlainText(o.body_sample)) {
      b += "<b>Decoded Body Sample:</b>\n<pre>" + EscapeHTML(o.body_sample) + "</pre>\n";
    } else {
      b += "<b>Decoded Body Sample:</b> [binary]\n<pre class=\"anywhere\">" + encoding::Base64Encode(o.body_sample) +
           "</pre>\n";
    }
  }
  b += "</div>\n";
}

void TargetRow(std::string& b, const ScrapeTarget& t) {
  b += "<tr>\n<td>\n";
  Row(b, "Instance:", t.instance_name);
  Row(b, "Job:", t.job_name);
  Row(b, "Endpoint:", t.address + t.path);
  Row(b, "Scheme:", absl::AsciiStrToLower(t.scheme));
  Row(b, "Interval:", IntervalText(t.scrape_interval));
  Row(b, "Timeout:", IntervalText(t.scrape_timeout));
  Row(b, "Honor Labels:", t.honor_labels ? "true" : "false");
  Row(b, "Honor Timestamps:", t.honor_timestamps ? "true" : "false");
  if (!t.params.empty()) {
    b += "<b>Params:</b>\n<ul>\n";
    for (const auto& [name, values] : t.params) {
      b += "<li>" + EscapeHTML(name) + ": " + EscapeHTML(values.empty() ? "" : values.front()) + "</li>\n";
    }
    b += "</ul>\n";
  }
  b += "<b>Labels:</b>\n<ul class=\"mono\">\n";
  for (const auto& [name, value] : t.labels) b += "<li>" + EscapeHTML(name) + "=" + EscapeHTML(value) + "</li>\n";
  b += "</ul>\n</td>\n<td>\n";
  for (const auto& o : t.scrape_outcomes) OutcomeBlock(b, o);
  b += "</td>\n</tr>\n";
}

}  // namespace

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

bool IsPlainText(std::string_view s) {
  for (unsigned char c : s) {
    // Any byte above 127 is either a character above 127 or an invalid sequence: neither is plain text.
    if (c > 127) return false;
    if (c < 32 && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

void DebugServer::ListDebugEndpoints(http::Request& request, http::Response& response) const {
  std::string title = fmt::format("Debug index page for Collector: {}", opts_.env->PodNameOrHostname());
  struct Link {
    std::string display_name;
    std::string href;
    int display_order;
  };
  std::vector<Link> links;
  for (const auto& [path, page] : patterns_) {
    if (!page.disabled) links.push_back({page.text, path, page.display_order});
  }
  std::stable_sort(links.begin(), links.end(),
                   [](const Link& a, const Link& b) { return a.display_order < b.display_order; });
  std::vector<ScrapeTarget> targets = AllTargets(opts_.target_viewers);
  instrument::BuildInfo info = instrument::CurrentBuildInfo();

  if (WantsJSON(request)) {
    json items = json::array();
    for (const auto& l : links) items.push_back(json{{"DisplayName", l.display_name}, {"Href", l.href}});
    json list = json::array();
    for (const auto& t : targets) list.push_back(t.ToJSON());
    WriteJSONResponse(json{{"Title", title},
                           {"Items", std::move(items)},
                           {"VersionTag", info.version},
                           {"VersionSHA", info.revision},
                           {"BuildDate", info.build_date},
                           {"RuntimeVersion", std::string(instrument::RuntimeVersion())},
                           {"Targets", std::move(list)}},
                      response);
    return;
  }

  std::string b;
  b += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>" + EscapeHTML(title) + "</title>\n";
  b += "<style>\n";
  b += kStyle;
  b += "</style>\n</head>\n<body>\n";
  b += "<h2>" + EscapeHTML(title) + "</h2>\n";
  b += fmt::format("<p><b>Version:</b> {} (@ Git SHA {})<br>\n<b>Built on:</b> {}<br>\n<b>Runtime:</b> {}</p>\n",
                   EscapeHTML(info.version), EscapeHTML(info.revision), EscapeHTML(info.build_date),
                   EscapeHTML(instrument::RuntimeVersion()));
  b += "<ul>\n";
  for (const auto& l : links) {
    b += "<li><a href=\"" + EscapeHTML(l.href) + "\" target=\"_blank\">" + EscapeHTML(l.display_name) + "</a></li>\n";
  }
  b += "<li><a href=\"?json\">As JSON</a></li>\n</ul>\n";
  b += "<h3>Active Scrape Targets</h3>\n<table>\n";
  b += "<tr><th style=\"width: 20%\">Target Info</th><th style=\"width: 70%\">Last Scrape Result</th></tr>\n";
  for (const auto& t : targets) TargetRow(b, t);
  b += "</table>\n</body>\n</html>\n";
  response.SetStatus(200);
  response.headers().Set("Content-Type", "text/html; charset=utf-8");
  response.body() = std::move(b);
}

void DebugServer::ListDebugEndpointsJSON(http::Request&, http::Response& response) const {
  http::Request request;
  request.method = "GET";
  request.headers.Set("Accept", "application/json");
  ListDebugEndpoints(request, response);
}

}  // namespace quorv::endpoints::debug
