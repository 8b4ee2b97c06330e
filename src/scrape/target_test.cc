/*
 * Checks how a label set and a job config become a scrape target, and what that target then gives
 * back. Label sets go through NewTargetFromLabels or, as a group, through TargetsFromGroup; the
 * tests then read the URL, the hash and the three label sets: discovered, relabelling and final.
 * Other tests construct Target directly to exercise its setters, its label generations and its
 * discovered labels, or check the scrape offset, the tunnel form and the stored outcomes. Error
 * messages are compared in full, so rewording one breaks a test here.
 */
#include "scrape/target.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <set>

#include "scrape/relabel/config.h"

namespace quorv::scrape {
namespace {

using namespace std::chrono_literals;

// Only the job name is set, so whatever else a test expects, such as the /metrics path or the http
// scheme, comes from defaults.
ScrapeConfig Job() {
  ScrapeConfig cfg;
  cfg.job_name = "job1";
  return cfg;
}

// Builds the rule through relabel::NewConfig instead of using the literal as it stands, so a rule
// that is refused shows up as a test failure with its message.
relabel::Config Rule(labels::Configuration c) {
  auto r = relabel::NewConfig(c);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return *r;
}

// A missing port is filled in from the scheme: 443 for https, 80 for http or for no scheme. With
// ftp an address that has its own port passes, while one without a port fails. The address a:b:c
// is kept as it is, and a path after the port makes the address invalid.
TEST(TargetTest, AddressPortAndInstance) {
  struct Case {
    std::string address, scheme, want_host, want_err;
  };
  const Case cases[] = {
      {"10.0.0.1", "https", "10.0.0.1:443", ""},
      {"10.0.0.1", "http", "10.0.0.1:80", ""},
      {"10.0.0.1", "", "10.0.0.1:80", ""},
      {"[::1]", "http", "[::1]:80", ""},
      {"a:b:c", "http", "a:b:c", ""},
      {"10.0.0.1:9100", "ftp", "10.0.0.1:9100", ""},
      {"10.0.0.1", "ftp", "", "invalid scheme: \"http\""},
      {"10.0.0.1:80/metrics", "http", "", "\"10.0.0.1:80/metrics\" is not a valid hostname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " " + c.scheme);
    auto lset = c.scheme.empty() ? labels::Labels::FromStrings("__address__", c.address)
                                 : labels::Labels::FromStrings("__address__", c.address, "__scheme__", c.scheme);
    // An empty __scheme__ is filled from the job before relabelling; clear it with a rule to test the default.
    ScrapeConfig cfg = Job();
    if (c.scheme.empty()) {
      cfg.relabel_configs.push_back(
          Rule({.regex = "(.*)", .target_label = "__scheme__", .replacement = "", .action = "replace"}));
    }
    auto t = NewTargetFromLabels(lset, cfg);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().Message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    // Success can still carry a null pointer, so the result and the pointer are checked separately
    // before the target is used.
    ASSERT_TRUE(*t);
    EXPECT_EQ((*t)->Labels()->Get("instance"), c.want_host);
    EXPECT_EQ((*t)->Labels()->Get("job"), "job1");
    EXPECT_FALSE((*t)->Labels()->Has("__address__"));
    // The search text starts at the slashes, so the scheme in front of them is not compared.
    EXPECT_NE((*t)->URL().find("//" + c.want_host + "/metrics"), std::string::npos) << (*t)->URL();
  }
}

TEST(TargetTest, ParamsAndReservedLabels) {
  ScrapeConfig cfg = Job();
  // The job's first value also becomes the __param_module label and wins over the discovered one:
  // "a" replaces the "z" given below. Both values still reach the URL.
  cfg.params = {{"module", {"a", "b"}}};
  cfg.relabel_configs = {
      Rule(
          {.source_labels = std::vector<std::string>{"__meta_x"}, .target_label = "__quorvant_x", .action = "replace"}),
  };
  auto t = NewTargetFromLabels(
      labels::Labels::FromStrings("__address__", "h:1", "__param_module", "z", "__meta_x", "m", "job", "given"), cfg);
  ASSERT_TRUE(t.has_value() && *t);
  EXPECT_EQ((*t)->URL(), "http://h:1/metrics?module=a&module=b");
  // The job name from the config is only a default; a job label that came with the target is kept.
  EXPECT_EQ((*t)->Labels()->Get("job"), "given");
  // A __quorvant_ label survives relabelling but shows only in the relabelling labels, not in the
  // final ones. A __meta_ label goes one step earlier: it is found in the discovered labels alone.
  EXPECT_FALSE((*t)->Labels()->Has("__quorvant_x"));
  EXPECT_EQ((*t)->RelabelingLabels()->Get("__quorvant_x"), "m");
  EXPECT_FALSE((*t)->RelabelingLabels()->Has("__meta_x"));
  EXPECT_EQ((*t)->DiscoveredLabels()->Get("__meta_x"), "m");
  EXPECT_EQ((*t)->DiscoveredLabels()->Get("__param_module"), "a");

  // A rule that sets the parameter label replaces the first value only; the job's parameters stay.
  cfg.relabel_configs = {Rule({.target_label = "__param_module", .replacement = "c", .action = "replace"}),
                         Rule({.target_label = "__param_extra", .replacement = "1 2", .action = "replace"})};
  t = NewTargetFromLabels(labels::Labels::FromStrings("__address__", "h:1"), cfg);
  ASSERT_TRUE(t.has_value() && *t);
  // The parameters come out sorted by name and query-escaped, so "1 2" turns into 1+2. Of module's
  // values a and b, the rule changed the first to c and left b in place.
  EXPECT_EQ((*t)->URL(), "http://h:1/metrics?extra=1+2&module=c&module=b");
  // The rewritten parameters must belong to the target alone; if the config were changed, the
  // job's next target would start from c.
  EXPECT_EQ(cfg.params.at("module"), (std::vector<std::string>{"a", "b"}));
}

TEST(TargetTest, GroupsDropsAndFailures) {
  ScrapeConfig cfg = Job();
  cfg.relabel_configs = {Rule({.source_labels = std::vector<std::string>{"drop"}, .regex = "yes", .action = "drop"})};
  // One builder serves both group calls below, so labels left over from one target must not leak
  // into the next.
  labels::Builder b;
  std::vector<std::shared_ptr<Target>> out;
  // The second target meets the drop rule and vanishes without an error, which leaves two of
  // three. The third brings its own zone, which wins over the group's; the first has none and
  // takes "common".
  TargetGroup g{.targets = {labels::Labels::FromStrings("__address__", "a:1"),
                            labels::Labels::FromStrings("__address__", "b:1", "drop", "yes"),
                            labels::Labels::FromStrings("__address__", "a:1", "zone", "own")},
                .labels = labels::Labels::FromStrings("zone", "common"),
                .source = "src"};
  ASSERT_TRUE(TargetsFromGroup(out, b, g, cfg).has_value());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->Labels()->Get("zone"), "common");
  EXPECT_EQ(out[1]->Labels()->Get("zone"), "own");
  // Both targets have the same address and URL, so the zone label alone must set their hashes
  // apart.
  EXPECT_NE(out[0]->Hash(), out[1]->Hash());
  // The same labels given directly, without a group, must lead to the same hash: it depends on the
  // merged content and not on the way there.
  auto again = NewTargetFromLabels(labels::Labels::FromStrings("__address__", "a:1", "zone", "common"), cfg);
  EXPECT_EQ((*again)->Hash(), out[0]->Hash());

  // The index in the message is the zero-based position in the group's list, dropped targets
  // included: this fourth entry is instance 3.
  g.targets.push_back(labels::Labels::FromStrings("other", "x"));
  auto r = TargetsFromGroup(out, b, g, cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "instance 3 in group src: no address");
  // The two targets from the first call and the good ones of this call are both gone: a failing
  // group hands out nothing.
  EXPECT_TRUE(out.empty());
}

// Pins the hash input: the hash of the final labels in decimal, padded with zeros to at least 16
// digits, followed directly by the URL, under XXH64 with seed 0. Changing any part of this changes
// the hash of existing targets.
TEST(TargetTest, HashIsOfLabelsHashAndURL) {
  auto t = NewTargetFromLabels(labels::Labels::FromStrings("__address__", "h:9"), Job());
  ASSERT_TRUE(t.has_value() && *t);
  std::string input = fmt::format("{:016d}", (*t)->Labels()->Hash()) + "http://h:9/metrics";
  EXPECT_EQ((*t)->Hash(), XXH64(input.data(), input.size(), 0));
  EXPECT_EQ((*t)->Labels()->String(), "{instance=\"h:9\", job=\"job1\"}");
}

// A generation names one label set of one target: each change of the final or the relabelling labels takes a new
// one, also when the new set is allocated where a freed one was. The discovered labels are not what a scrape's
// series are built from, and leave it alone.
TEST(TargetTest, EveryLabelsChangeTakesANewGeneration) {
  Target t(labels::Labels::FromStrings("instance", "a"), labels::Labels::FromStrings("team", "a"), {}, {});
  Target other(labels::Labels::FromStrings("instance", "a"), labels::Labels::FromStrings("team", "a"), {}, {});
  // The two targets hold equal labels and still need different generations, so a count kept per
  // target would not do.
  std::set<uint64_t> seen{t.LabelsGeneration(), other.LabelsGeneration()};
  EXPECT_EQ(seen.size(), 2u);
  for (int i = 0; i < 6; ++i) {
    const std::string team = "t" + std::to_string(i);
    // Rounds 2 and 5 change the final labels, the other four the relabelling labels. With a new
    // number each time, the set grows from 2 entries to 8.
    if (i % 3 == 2) {
      t.SetLabels(labels::Labels::FromStrings("instance", team));
    } else {
      t.SetRelabelingLabels(labels::Labels::FromStrings("team", team));
    }
    const Target::GenerationalLabels now = t.RelabelingLabelsWithGeneration();
    EXPECT_EQ(now.generation, t.LabelsGeneration());
    // The insert reports false if the number was seen before, on either target, so a reused
    // generation fails in the round where it appears.
    EXPECT_TRUE(seen.insert(now.generation).second) << i;
    // In rounds 2 and 5 the relabelling labels still hold the team of the round before, so there
    // is no new value to compare.
    if (i % 3 != 2) {
      EXPECT_EQ(now.labels->Get("team"), team);
    }
  }
  const uint64_t before = t.LabelsGeneration();
  t.SetDiscoveredLabels(labels::Labels::FromStrings("__meta_x", "y"));
  EXPECT_EQ(t.LabelsGeneration(), before);
}

// A target whose final and relabelling labels are equal holds them as one set; a setter must still change only its
// own, and a set handed out earlier must stay as it was.
TEST(TargetTest, SettersLeaveTheOtherSetAndHandedOutSetsAlone) {
  const auto job = labels::Labels::FromStrings("instance", "a:1", "job", "j");
  Target t(job, job, {}, {});
  // Keeps a pointer to the shared set across the setters. A setter that wrote into the set in
  // place, instead of putting another in its stead, would show up here and in the relabelling
  // labels.
  const Target::LabelsPtr handed_out = t.Labels();
  t.SetLabels(labels::Labels::FromStrings("instance", "b:2", "job", "j"));
  EXPECT_EQ(*t.Labels(), labels::Labels::FromStrings("instance", "b:2", "job", "j"));
  EXPECT_EQ(*t.RelabelingLabels(), job);
  EXPECT_EQ(*handed_out, job);
  // The same check in the other direction: now the relabelling labels change and the final ones
  // must stay.
  t.SetRelabelingLabels(labels::Labels::FromStrings("__quorvant_x", "1", "instance", "b:2", "job", "j"));
  EXPECT_EQ(t.RelabelingLabels()->Get("__quorvant_x"), "1");
  EXPECT_EQ(*t.Labels(), labels::Labels::FromStrings("instance", "b:2", "job", "j"));
}

// The target keeps its discovered labels packed: they must come back as they were given, in their order, whatever
// their texts, and two targets must compare equal exactly when their sets are.
TEST(TargetTest, DiscoveredLabelsComeBackAsGivenAndCompareBySet) {
  const std::string long_value(300, 'v');  // a length of more than one byte
  // The length is passed because the text contains a zero byte, which would otherwise end it. The
  // literal is split before c because c is a hex digit and would be read as part of the \x80
  // escape.
  const std::string odd_bytes(
      "a\0b\xff\x80"
      "c",
      6);
  const std::vector<labels::Labels> sets = {
      labels::Labels(),
      labels::Labels::FromStrings("__address__", "h:1", "__meta_empty", "", "job", "j"),
      labels::Labels::FromStrings("__meta_long", long_value, "__meta_odd", odd_bytes),
      // Not sorted, with a repeated name: kept as given.
      labels::Labels::Borrow({{"z", "1"}, {"a", "2"}, {"a", "3"}}),
      // The same texts as the next, split at another place.
      labels::Labels::FromStrings("ab", "c"),
      labels::Labels::FromStrings("a", "bc"),
  };
  // Entry i is built from sets[i]; the pairwise comparison below relies on the matching index.
  std::vector<std::unique_ptr<Target>> targets;
  for (const auto& ls : sets) {
    Target& t =
        *targets.emplace_back(std::make_unique<Target>(labels::Labels::FromStrings("instance", "a:1"), labels::Labels(),
                                                       ls, std::map<std::string, std::vector<std::string>>{}));
    const Target::LabelsPtr back = t.DiscoveredLabels();
    // The lengths must agree before the loop indexes both sets, so a mismatch ends the test here.
    ASSERT_EQ(back->Len(), ls.Len());
    for (size_t i = 0; i < ls.Len(); ++i) {
      // Compared by position, not by name: one of the sets has the name "a" twice, and its order
      // counts too.
      EXPECT_EQ((*back)[i].name, ls[i].name);
      EXPECT_EQ((*back)[i].value, ls[i].value);
    }
  }
  for (size_t i = 0; i < sets.size(); ++i) {
    for (size_t j = 0; j < sets.size(); ++j) {
      // Each pair is tried in both orders, and each target against itself. The sets ab=c and a=bc
      // both join to "abc", so equality must take the boundary between name and value into
      // account.
      EXPECT_EQ(targets[i]->SameDiscoveredLabels(*targets[j]), i == j) << i << " " << j;
    }
  }
  // A set handed out stays as it was when the target's changes.
  const Target::LabelsPtr before = targets[1]->DiscoveredLabels();
  targets[1]->SetDiscoveredLabels(sets[2]);
  EXPECT_EQ(*before, sets[1]);
  EXPECT_TRUE(targets[1]->SameDiscoveredLabels(*targets[2]));
}

// The seed is the hash xored with the shift, so xoring it with the hash again leaves just the
// shift, in nanoseconds. This makes the expected waits independent of the hash's real value.
TEST(TargetTest, Offset) {
  auto t = *NewTargetFromLabels(labels::Labels::FromStrings("__address__", "h:9"), Job());
  const uint64_t h = t->Hash();
  // A multiple of the 10s interval, so past_grid is exactly how far into an interval the call is
  // made.
  const auto grid = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  struct Case {
    uint64_t shift;
    std::chrono::nanoseconds past_grid, want;
  };
  // The target's slot lies shift after each multiple of 10s. At 7s with shift 5s the next slot is
  // at 15s, a wait of 8s; at 1s with shift 4s it is at 4s, a wait of 3s. Exactly on its slot, the
  // target waits the full 10s and not zero.
  for (const Case& c : {Case{0, 7s, 3s}, Case{5'000'000'000, 7s, 8s}, Case{4'000'000'000, 1s, 3s}, Case{0, 0s, 10s}}) {
    const uint64_t seed = h ^ c.shift;
    // The clock's own tick may be coarser than a nanosecond, so the cast is needed for the
    // addition to yield its time_point type.
    EXPECT_EQ(t->Offset(10s, seed, grid + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.past_grid)),
              c.want);
  }
}

TEST(TargetTest, TunnelTarget) {
  // Dereferences the result unchecked, so the label sets passed in must be ones that yield a
  // target.
  auto make = [](labels::Labels ls) { return *NewTargetFromLabels(ls, Job()); };
  auto t = make(labels::Labels::FromStrings("__address__", "10.0.0.1:8080", "__meta_kubernetes_pod_name", "p",
                                            "__meta_kubernetes_namespace", "ns"));
  auto tt = t->ToTunnelTarget();
  ASSERT_TRUE(tt.has_value()) << tt.error().Message();
  EXPECT_EQ(tt->Namespace, "ns");
  EXPECT_EQ(tt->InstanceName, "p");
  EXPECT_EQ(tt->Port, 8080);
  EXPECT_EQ(tt->Path, "/metrics");

  // A target kind other than Pod is refused, and the message quotes the kind found.
  t = make(labels::Labels::FromStrings("__address__", "10.0.0.1:8080",
                                       "__meta_kubernetes_endpointslice_address_target_kind", "Node"));
  EXPECT_EQ(t->ToTunnelTarget().error().Message(), "target ref for endpoint is not a Pod: \"Node\"");
  t = make(labels::Labels::FromStrings("__address__", "10.0.0.1:8080", "__meta_kubernetes_endpoint_address_target_kind",
                                       "Pod"));
  // The kind is accepted, but no pod name or namespace is there. The message lists the discovered
  // labels, including the path, scheme and job that were filled in from the config.
  EXPECT_EQ(
      t->ToTunnelTarget().error().Message(),
      "undefined Pod in metalabels: map[__address__:10.0.0.1:8080 __meta_kubernetes_endpoint_address_target_kind:Pod "
      "__metrics_path__:/metrics __scheme__:http job:job1]");
}

}  // namespace
}  // namespace quorv::scrape

namespace quorv::scrape {
namespace {

// The target keeps its outcomes in a form of its own; what a page reads back must be what the loop reported,
// body sample byte for byte whatever its content.
TEST(TargetTest, LastScrapeOutcomesGiveBackWhatWasReported) {
  auto t = *NewTargetFromLabels(labels::Labels::FromStrings("__address__", "h:9100"), Job());
  EXPECT_TRUE(t->LastScrapeOutcomes().empty());

  std::string text;
  for (int i = 0; text.size() < kBodySampleSize; ++i)
    text += "node_cpu_seconds_total{cpu=\"" + std::to_string(i) + "\"} 1\n";
  // Cuts the last line where needed, so the sample is exactly as long as the limit.
  text.resize(kBodySampleSize);
  std::string binary;
  // A fixed non-zero start gives the same bytes on each run; from zero the xorshift steps below
  // would yield only zeros.
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < kBodySampleSize; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    binary += static_cast<char>(x);
  }
  const struct {
    std::string name, sample;
  } cases[] = {
      {"text", text}, {"incompressible", binary}, {"empty", ""}, {"short", "a 1\n"}, {"nul bytes", {"\0\0\x01", 3}}};
  for (const auto& c : cases) {
    ScrapeOutcome proto{.Scraped = 7, .Health = "up", .Protocol = "proto", .BodySample = c.sample};
    ScrapeOutcome text_pass{.Scraped = 3,
                            .AppendAttempt = 5,
                            .AppendSuccess = 4,
                            .Duration = 3ms,
                            .Health = "down",
                            .Protocol = "text",
                            .ContentType = "text/plain; version=0.0.4",
                            .ContentEncoding = "gzip",
                            .BodySize = 3000,
                            .HTTPStatusCode = 200,
                            .BodySample = c.sample,
                            .Error = errors::New("parse error")};
    // Both outcomes carry the same sample, and the target is reused for the next case, so neither
    // the other outcome nor an earlier report may show through.
    t->ReportOutcomes({proto, text_pass});
    auto got = t->LastScrapeOutcomes();
    ASSERT_EQ(got.size(), 2u) << c.name;
    EXPECT_EQ(got[0].Protocol, "proto") << c.name;
    EXPECT_EQ(got[0].Scraped, 7) << c.name;
    EXPECT_EQ(got[0].BodySample, c.sample) << c.name;
    EXPECT_EQ(got[1].BodySample, c.sample) << c.name;
    EXPECT_EQ(got[1].Health, "down") << c.name;
    EXPECT_EQ(got[1].ContentType, "text/plain; version=0.0.4") << c.name;
    EXPECT_EQ(got[1].ContentEncoding, "gzip") << c.name;
    EXPECT_EQ(got[1].BodySize, 3000) << c.name;
    EXPECT_EQ(got[1].AppendSuccess, 4) << c.name;
    EXPECT_EQ(got[1].Duration, 3ms) << c.name;
    EXPECT_EQ(got[1].Error.Message(), "parse error") << c.name;
  }
  // The next scrape's outcomes replace all of the last one's; a health or protocol other than the loop's own texts
  // comes back as it was.
  t->ReportOutcomes({ScrapeOutcome{.Protocol = "text", .BodySample = "x 1\n"},
                     ScrapeOutcome{.Health = "unknown", .Protocol = "text"},
                     ScrapeOutcome{.Health = "up", .Protocol = "h2"}});
  auto got = t->LastScrapeOutcomes();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].BodySample, "x 1\n");
  // A health that was never set comes back empty and is not turned into one of the known states.
  EXPECT_EQ(got[0].Health, "");
  EXPECT_EQ(got[1].Health, "unknown");
  EXPECT_EQ(got[1].Protocol, "text");
  EXPECT_EQ(got[2].Health, "up");
  EXPECT_EQ(got[2].Protocol, "h2");
}

}  // namespace
}  // namespace quorv::scrape
