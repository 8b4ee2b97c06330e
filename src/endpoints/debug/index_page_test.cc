/*
 * Drives the debug index page end to end: each page test fills a Harness with viewers, handlers or
 * environment values, calls Start, then requests "/debug/" and checks the JSON or the HTML that
 * comes back. What a test adds has to be in place before Start. The JSON lists are compared whole,
 * so the order of links and targets is checked along with their content. IsPlainText is tested
 * directly, without a server.
 */
#include "endpoints/debug/index_page.h"

#include <gtest/gtest.h>

#include "core/log/testing/log_test_util.h"
#include "endpoints/debug/testing/fakes.h"

namespace quorv::endpoints::debug {
namespace {

using nlohmann::ordered_json;
using testing::Harness;

// Keeps the page's order, so a comparison of the result also fails on links that changed places.
// The size check is an EXPECT, so the remaining items are still collected after a mismatch.
std::vector<std::string> LinkTexts(const ordered_json& index) {
  std::vector<std::string> out;
  for (const auto& item : index["Items"]) {
    EXPECT_EQ(item.size(), 2u) << item.dump();  // DisplayName and Href only
    out.push_back(item["DisplayName"]);
  }
  return out;
}

TEST(Index, LinksFollowThePageTable) {
  const std::string stats(kRuntimeStatsLinkText);
  Harness bare;
  bare.Start();
  auto index = bare.GetJSON("/debug/?json");
  EXPECT_EQ(LinkTexts(index), (std::vector<std::string>{"Download Debug Bundle", "Config File", "Config (Actual)",
                                                        "Scrape Targets", stats, "pprof"}));
  EXPECT_EQ(index["Targets"], ordered_json::array());
  EXPECT_EQ(index["Title"], "Debug index page for Collector: host-1");

  // The Kubernetes view brings the four links from EndpointSlices to ServiceMonitors and the
  // handler brings "Push Handlers"; the other links keep their relative order. The title now names
  // the pod instead of host-1.
  Harness full;
  full.kube = std::make_shared<testing::FakeKubernetesView>();
  // An empty DebugInfo is enough: the link is expected for a registered handler, whatever it
  // reports.
  full.handlers.push_back([] { return lines::DebugInfo{}; });
  full.env.kubernetes_pod_name = "pod-9";
  full.Start();
  auto all = full.GetJSON("/debug/?json");
  EXPECT_EQ(LinkTexts(all),
            (std::vector<std::string>{"Download Debug Bundle", "Config File", "Config (Actual)", "Scrape Targets",
                                      "Kubernetes EndpointSlices", "Kubernetes Services", "Kubernetes Pods",
                                      "Prometheus ServiceMonitors", stats, "Push Handlers", "pprof"}));
  EXPECT_EQ(all["Title"], "Debug index page for Collector: pod-9");
  EXPECT_EQ(all["Items"][0]["Href"], "/debug/bundle");
}

TEST(Index, JSONOrHTMLByQueryAndAccept) {
  Harness h;
  h.Start();
  struct Case {
    std::string target, accept;
    bool json;
  };
  // The query key alone decides, so "json=0" still gives JSON and the key may stand behind others,
  // while "jsonx" is a different key. An Accept value that names application/json gives JSON even
  // with text/html in front of it.
  const Case cases[] = {
      {"/debug/?json", "", true},      {"/debug/?json=0", "", true},
      {"/debug/?a=1&json", "", true},  {"/debug/", "text/html, application/json", true},
      {"/debug/", "text/html", false}, {"/debug/?jsonx=1", "", false},
  };
  for (const auto& c : cases) {
    http::Response r = h.Get(c.target, "127.0.0.1", c.accept);
    EXPECT_EQ(r.status(), 200);
    // Two booleans are compared, so a case that expects HTML fails when JSON arrives, and the
    // reverse.
    EXPECT_EQ(r.headers().Get("Content-Type") == "application/json", c.json) << c.target << " " << c.accept;
  }
}

TEST(Index, TargetsOfAllViewersByJobThenInstance) {
  Harness h;
  // Jobs and instances are added in descending order and spread over two viewers, so the expected
  // list comes out only if the targets are merged first and then sorted.
  h.AddViewer().AddJob("b", {"x", "w"});
  h.AddViewer().AddJob("a", {"x", "w"});
  h.Start();
  std::vector<std::pair<std::string, std::string>> got;
  auto index = h.GetJSON("/debug/?json");
  for (const auto& t : index["Targets"]) got.emplace_back(t["job_name"], t["instance_name"]);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"a", "w"}, {"a", "x"}, {"b", "w"}, {"b", "x"}}));
}

TEST(Index, HTMLShowsEachTargetAndItsLastScrape) {
  // Five hours behind UTC, so that local time would show as 09:05:09 and the expected 14:05:09
  // proves that the page writes UTC.
  log::testing::ScopedTimeZone tz("EST5");
  Harness h;
  auto& viewer = h.AddViewer();
  // Without a configuration the target has no interval to show, hence the "-" expected below.
  viewer.AddJob("node", {"<host>"}, /*no_config=*/true);
  auto& target = viewer.active["node"][0];
  scrape::ScrapeOutcome text, binary;
  text.Protocol = "text";
  text.Health = "up";
  text.Timestamp = log::testing::At(1741356309'000000000);
  text.Duration = std::chrono::milliseconds(1234);
  // Tab, carriage return, line feed and 0x7f all count as plain text, so this sample is expected
  // in the page unchanged.
  text.BodySample = "a\tb\r\nc\x7f";
  binary = text;
  // Not plain text, so it appears in base64: the bytes 01 ff become "Af8=".
  binary.BodySample = std::string("\x01\xff", 2);
  binary.Error = errors::New("bad <thing>");
  target->ReportOutcomes({text, binary});
  h.Start();
  http::Response r = h.Get("/debug/");
  ASSERT_EQ(r.status(), 200);
  const std::string& b = r.body();
  EXPECT_EQ(r.headers().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(b.find("<title>Debug index page for Collector: host-1</title>"), std::string::npos);
  EXPECT_NE(b.find("&lt;host&gt;"), std::string::npos);
  // The escaped form alone would not prove that every place escapes the name, so the raw form must
  // be absent too.
  EXPECT_EQ(b.find("<host>"), std::string::npos);
  EXPECT_NE(b.find("<b>Interval:</b> -<br>"), std::string::npos);
  EXPECT_NE(b.find("Mar 07, 2025 14:05:09 UTC"), std::string::npos);
  EXPECT_NE(b.find("<b>Latency:</b> 1.234s"), std::string::npos);
  EXPECT_NE(b.find("<pre>a\tb\r\nc\x7f</pre>"), std::string::npos);
  EXPECT_NE(b.find("[binary]\n<pre class=\"anywhere\">Af8=</pre>"), std::string::npos);
  EXPECT_NE(b.find("<pre>bad &lt;thing&gt;</pre>"), std::string::npos);
  EXPECT_NE(b.find("<a href=\"?json\">As JSON</a>"), std::string::npos);
}

TEST(Index, PlainText) {
  EXPECT_TRUE(IsPlainText("tab\tlf\ncr\r del\x7f"));
  EXPECT_FALSE(IsPlainText(std::string("\x01", 1)));
  // The two bytes of the accented letter lie above 127, so even valid UTF-8 is not plain here.
  EXPECT_FALSE(IsPlainText("caf\xc3\xa9"));
  EXPECT_FALSE(IsPlainText("\xff"));
}

}  // namespace
}  // namespace quorv::endpoints::debug
