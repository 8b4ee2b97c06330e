/*
 * Checks the configuration model without reading any YAML: each test builds section structs in
 * memory, sets a few fields and compares what Parse, Validate or an accessor returns with a
 * literal value or a whole error message. Most tests walk a table of cases through one loop, and
 * the two helper templates turn a result into a string so that success and failure fit the same
 * column. Error texts are compared in full, so rewording a message means editing the expectation
 * here. Most tests work on values alone, but the retry buffer directory test creates and removes
 * real directories under the system's temporary directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "core/config/configuration.h"
#include "core/log/logger.h"

namespace quorv::config {
namespace {

using std::chrono::seconds;

// Success gives a visible marker instead of an empty string, so a bad word that is accepted by
// mistake shows up plainly in the failed comparison.
template <class T>
std::string ParseError(std::string_view word) {
  auto r = T::Parse(word);
  return r ? std::string("<no error>") : r.error().Message();
}

// Success gives an empty string, which lets the case tables write "" for a configuration that must
// pass.
template <class T>
std::string ValidateError(const T& v) {
  auto r = v.Validate();
  return r ? std::string() : r.error().Message();
}

// Each case goes from word to number and back to a word. `written` is a separate column because
// the trip does not always return the input: an empty word parses as value 0 and is mostly written
// as that value's name, while GraphiteTimerAggType keeps it empty.
TEST(Enumerations, WordsAndValues) {
  struct Case {
    std::string word;
    int want;
    std::string written;
  };
  // The parser and the writer are generic parameters, so one loop serves enumerations that share
  // no base type. ASSERT_TRUE returns from this lambda only: a word that fails to parse skips the
  // rest of its own table, and the later check calls still run. The error text is streamed only
  // when the assertion fails, so r.error() is not touched on a good result.
  auto check = [](auto parse, auto string_of, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto r = parse(c.word);
      ASSERT_TRUE(r) << c.word << ": " << r.error().Message();
      EXPECT_EQ(int(r->value), c.want) << c.word;
      EXPECT_EQ(string_of(*r), c.written) << c.word;
    }
  };
  // Copying into a std::string gives both sides of the comparison the same type, whatever string
  // type String() returns.
  auto str = [](const auto& e) { return std::string(e.String()); };
  check(CompressionFormat::Parse, str, {{"", 0, "zstd"}, {"zstd", 0, "zstd"}, {"snappy", 1, "snappy"}});
  check(ConnectionPoolLoadBalancing::Parse, str,
        {{"", 0, "round_robin"}, {"round_robin", 0, "round_robin"}, {"least_in_flight", 1, "least_in_flight"}});
  check(PodMatchingStrategy::Parse, str,
        {{"", 0, "all"},
         {"annotations_first", 1, "annotations_first"},
         {"service_monitors_first", 2, "service_monitors_first"},
         {"service_monitors_only", 3, "service_monitors_only"}});
  check(ListenProtocol::Parse, str, {{"", 0, "udp"}, {"tcp", 1, "tcp"}, {"tcp/udp", 2, "tcp/udp"}});
  check(GraphiteTimerAggType::Parse, str,
        {{"", 0, ""}, {"histogram", 1, "histogram"}, {"tdigest", 2, "tdigest"}, {"none", 3, "none"}});
  // Several words share a value here, and writing picks one of them: "datadog" parses to 0 and
  // comes back as "dogstatsd-prom", "disabled" parses to 1 and comes back as "dogstatsd-legacy".
  // Reading a configuration and writing it again can therefore change the word but not its
  // meaning.
  check(DogStatsDSanitizeMode::Parse, str,
        {{"", 0, "dogstatsd-prom"},
         {"datadog", 0, "dogstatsd-prom"},
         {"dogstatsd-prom", 0, "dogstatsd-prom"},
         {"disabled", 1, "dogstatsd-legacy"},
         {"dogstatsd-legacy", 1, "dogstatsd-legacy"},
         {"dogstatsd", 2, "dogstatsd"}});

  // The numbers cast here lie beyond the last value in the tables above, for example 4 where pod
  // matching ends at 3. String() has to answer with a fixed word for them and cannot report an
  // error; that is left to Validate.
  EXPECT_EQ(CompressionFormat{CompressionFormat::Value(7)}.String(), "unknown");
  EXPECT_EQ(PodMatchingStrategy{PodMatchingStrategy::Value(4)}.String(), "unknown");
  EXPECT_EQ(ListenProtocol{ListenProtocol::Value(3)}.String(), "unknown");
  EXPECT_EQ(DogStatsDSanitizeMode{DogStatsDSanitizeMode::Value(3)}.String(), "unknown");
  EXPECT_EQ(GraphiteTimerAggType{GraphiteTimerAggType::Value(4)}.String(), "unknown");

  // The lists are in value order, so a value can serve as an index: position 1 holds snappy, whose
  // number is 1, and position 0 of the words holds "zstd".
  ASSERT_EQ(MetricCompressionFormats().size(), 2u);
  EXPECT_EQ(MetricCompressionFormats()[1].value, CompressionFormat::kSnappy);
  EXPECT_EQ(MetricCompressionFormatWords()[0], "zstd");
  EXPECT_EQ(ConnectionPoolLoadBalancingWords()[1], "least_in_flight");
}

// Words are matched with their case, so "Snappy" is refused although "snappy" is valid. The
// quoting of the bad word differs by type (bare, double quotes, single quotes) and is part of what
// is pinned. Numbers that no word produces are caught by Validate instead.
TEST(Enumerations, BadWordsAndNumbers) {
  EXPECT_EQ(ParseError<CompressionFormat>("Snappy"),
            "invalid compression format: Snappy, must be one of: [zstd snappy]");
  EXPECT_EQ(ParseError<ConnectionPoolLoadBalancing>("ROUND_ROBIN"),
            "invalid connection pool load balancing: \"ROUND_ROBIN\", must be one of: [round_robin least_in_flight]");
  EXPECT_EQ(ParseError<GraphiteTimerAggType>("HISTOGRAM"),
            "invalid GraphiteTimerAggType 'HISTOGRAM' valid types are: \"histogram\", \"tdigest\", \"none\"");
  EXPECT_EQ(ValidateError(PodMatchingStrategy{PodMatchingStrategy::Value(4)}), "unrecognized PodMatchingStrategy: 4");
  EXPECT_EQ(ValidateError(ListenProtocol{ListenProtocol::Value(3)}), "unrecognized ListenProtocol: 3");
  EXPECT_EQ(ValidateError(DogStatsDSanitizeMode{DogStatsDSanitizeMode::Value(3)}),
            "unrecognized DogStatsDSanitizeMode: 3");
  // The last named values still pass. Together with the refused 4 and 3 above, this fixes the
  // upper limit from both sides.
  EXPECT_EQ(ValidateError(PodMatchingStrategy{PodMatchingStrategy::kServiceMonitorsOnly}), "");
  EXPECT_EQ(ValidateError(DogStatsDSanitizeMode{DogStatsDSanitizeMode::kDogStatsD}), "");
}

// Zero means unset and passes validation; the OrDefault accessors replace it later. Only the
// ingest timeout has a real minimum, 15s inclusive, and the other limits just must not be
// negative.
TEST(Backend, RequestBatchingValidation) {
  struct Case {
    MetricsClientBatchingConfig cfg;
    std::string error;
  };
  // Starts from a default configuration and applies one change, so each row of the table states
  // only what differs from the defaults.
  auto with = [](auto set) {
    MetricsClientBatchingConfig c;
    set(c);
    return c;
  };
  const Case cases[] = {
      {{}, ""},
      {with([](auto& c) { c.ingest_timeout = seconds(10); }), "ingestTimeout cannot be lower than 15s"},
      {with([](auto& c) { c.ingest_timeout = seconds(-1); }), "ingestTimeout cannot be lower than 15s"},
      {with([](auto& c) { c.ingest_timeout = seconds(15); }), ""},
      {with([](auto& c) { c.batch_timeout = seconds(-1); }), "batchTimeout cannot be lower than 0"},
      {with([](auto& c) { c.max_buffer_size = -1; }), "maxBufferSize cannot be lower than 0"},
      {with([](auto& c) { c.max_concurrent_requests = -1; }), "maxConcurrentRequests cannot be lower than 0"},
      {with([](auto& c) { c.max_request_size = -1; }), "maxRequestSize cannot be lower than 0"},
      // The first failing check wins.
      {with([](auto& c) {
         // Both fields are wrong on purpose: alone, each would give its own message, so the result
         // shows which check runs earlier.
         c.ingest_timeout = seconds(1);
         c.max_request_size = -1;
       }),
       "ingestTimeout cannot be lower than 15s"},
      {with([](auto& c) {
         // A disabled section is not checked at all: the same 1s timeout that fails in the row
         // above passes here.
         c.disabled = true;
         c.ingest_timeout = seconds(1);
       }),
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateError(c.cfg), c.error);

  // Every field is still zero, so each accessor must supply its default. The sizes are in bytes:
  // 1073741824 is 1 GiB and 131072 is 128 KiB. The default ingest timeout of 20s respects the 15s
  // minimum that Validate demands of a set value.
  MetricsClientBatchingConfig zero;
  EXPECT_EQ(zero.MaxConcurrentRequestsOrDefault(), 50);
  EXPECT_EQ(zero.MaxBufferSizeOrDefault(), 1073741824);
  EXPECT_EQ(zero.BatchTimeoutOrDefault(), seconds(5));
  EXPECT_EQ(zero.IngestTimeoutOrDefault(), seconds(20));
  EXPECT_EQ(zero.MaxRequestSizeOrDefault(), 131072);
}

// Collects the messages of Warn entries.
class RecordingCore : public log::Core {
 public:
  // Every level is accepted and Write does not look at it, so an entry of another level would add
  // a line too and break an exact comparison of `lines`.
  bool Enabled(log::Level) const override { return true; }
  // Joins the message and the fields of the call as " key=value". The message "invalid zstd level,
  // using default" with the field level=max becomes "invalid zstd level, using default level=max".
  // The owned fields are left out.
  void Write(const log::Entry& entry, std::span<const log::OwnedField>, std::span<const log::Field> fields) override {
    std::string line(entry.message);
    for (const auto& f : fields) line += fmt::format(" {}={}", f.key, f.str);
    lines.push_back(line);
  }
  void Sync() override {}
  // One element for each entry, in the order written; public so that a test can compare the whole
  // list.
  std::vector<std::string> lines;
};

// An unknown level is not an error here: the encoder falls back to the default and leaves a
// warning, so the test has to watch the log as well as the result.
TEST(Backend, ZSTD) {
  // The test keeps its own pointer to the core, because the recorded lines are read from it after
  // the logger has been used.
  auto core = std::make_shared<RecordingCore>();
  log::Logger logger(core);
  struct Case {
    std::string level;
    ZSTDEncoderLevel want;
  };
  // Level words are matched without regard to case, unlike the enumeration words above: "BEST" and
  // "Better" are both found.
  const Case cases[] = {{"", ZSTDEncoderLevel::kDefault},        {"fastest", ZSTDEncoderLevel::kFastest},
                        {"BEST", ZSTDEncoderLevel::kBest},       {"Better", ZSTDEncoderLevel::kBetter},
                        {"default", ZSTDEncoderLevel::kDefault}, {"max", ZSTDEncoderLevel::kDefault}};
  for (const auto& c : cases) EXPECT_EQ((ZSTDConfig{c.level, 0}.EncoderLevel(logger)), c.want) << c.level;
  // Six cases leave exactly one line. The empty level and "default" give the same result as "max"
  // but must do so silently.
  EXPECT_EQ(core->lines, (std::vector<std::string>{"invalid zstd level, using default level=max"}));

  // Zero passes validation and stands for the default of 2, a set value is kept, and -1 is refused
  // by Validate.
  EXPECT_EQ((ZSTDConfig{"", 0}.EncoderConcurrency()), 2);
  EXPECT_EQ((ZSTDConfig{"", 6}.EncoderConcurrency()), 6);
  EXPECT_EQ(ValidateError(ZSTDConfig{"", 0}), "");
  EXPECT_EQ(ValidateError(ZSTDConfig{"", -1}), "zstd concurrency must be positive");
}

// An empty `want` means that an error is expected. A pool that is explicitly disabled has size 1
// whatever the setting says, so even 9 is accepted there, while 9 with `enabled` unset is refused
// as it would be for an enabled pool. Size 0 with `enabled` unset gives 1.
TEST(Backend, ConnectionPoolSize) {
  struct Case {
    std::optional<bool> enabled;
    int64_t size;
    std::optional<int64_t> want;
  };
  const Case cases[] = {{std::nullopt, 0, 1},     {true, 8, 8}, {false, 5, 1}, {std::nullopt, 9, std::nullopt},
                        {true, -1, std::nullopt}, {false, 9, 1}};
  for (const auto& c : cases) {
    ConnectionPoolingConfiguration p;
    p.enabled = c.enabled;
    p.pool_size = c.size;
    auto got = p.PoolSize();
    // The ASSERT lines end the test before the result is read, since taking the value of a failed
    // result, or the error of a good one, is not valid.
    if (c.want) {
      ASSERT_TRUE(got) << c.size;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.size;
      EXPECT_EQ(got.error().Message(), fmt::format("invalid pool size {}, must be between 1 and 8", c.size));
    }
  }
}

// Zero stands for unset and gives 15, so a reserve of exactly 0 percent cannot be asked for. The
// highest accepted value is 99; 100 and negative values are errors and are not clamped.
TEST(Performance, ReservedMemoryPercent) {
  struct Case {
    int64_t value;
    std::string want;  // the percent, or the error
  };
  const Case cases[] = {{0, "15"},
                        {1, "1"},
                        {99, "99"},
                        {100, "reservedMemoryPercent limit should be a value in range [0; 100), got: 100"},
                        {-5, "reservedMemoryPercent limit should be a value in range [0; 100), got: -5"}};
  for (const auto& c : cases) {
    PerformanceConfiguration p;
    p.reserved_memory_percent = c.value;
    auto got = p.ReservedMemoryPercentOrDefault();
    EXPECT_EQ(got ? std::to_string(*got) : got.error().Message(), c.want);
  }
  // This setting tells unset from false: left alone it is on, and only an explicit false turns it
  // off.
  PerformanceConfiguration p;
  EXPECT_TRUE(p.EnforceSoftMemoryLimitOrDefault());
  p.enforce_soft_memory_limit = false;
  EXPECT_FALSE(p.EnforceSoftMemoryLimitOrDefault());
}

// Goes through unset, ordinary and extreme settings on one object, so each group of expectations
// depends on the assignments before it.
TEST(RetryBuffer, Accessors) {
  RetryBufferConfiguration r;
  EXPECT_TRUE(r.EnabledOrDefault());
  EXPECT_EQ(r.TTLOrDefault(), seconds(90));
  // 512 MiB in bytes: 512 * 1048576 = 536870912.
  EXPECT_EQ(r.MaxBufferSizeOrDefault(), 536870912);
  r.enabled = false;
  r.default_ttl_in_seconds = 30;
  // A negative size counts as unset, so the expectation below is again the default and not an
  // error.
  r.max_buffer_size_mb = -3;
  EXPECT_FALSE(r.EnabledOrDefault());
  EXPECT_EQ(r.TTLOrDefault(), seconds(30));
  EXPECT_EQ(r.MaxBufferSizeOrDefault(), 536870912);
  // Values that do not fit are clamped, not wrapped.
  r.default_ttl_in_seconds = std::numeric_limits<uint64_t>::max();
  // This many megabytes cannot be turned into bytes in 64 bits, so the accessor has to notice the
  // overflow before it multiplies.
  r.max_buffer_size_mb = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(r.TTLOrDefault(), Duration::max());
  EXPECT_EQ(r.MaxBufferSizeOrDefault(), std::numeric_limits<int64_t>::max());
}

// Covers both ways of finding the directory: a configured path is returned without touching the
// disk, while an unset one creates a directory at each call.
TEST(RetryBuffer, ResolveDirectory) {
  RetryBufferConfiguration set;
  set.directory = (std::filesystem::temp_directory_path() / "quorvcollector_retry_configured").string();
  // A directory left at this path by anything else would make the check that nothing was created
  // fail, so it is cleared first.
  std::filesystem::remove_all(set.directory);
  auto configured = ResolveRetryBufferDirectory(set);
  ASSERT_TRUE(configured);
  EXPECT_EQ(*configured, set.directory);
  EXPECT_FALSE(std::filesystem::exists(set.directory)) << "a configured directory is the buffer's to make";

  // Without one, each buffer gets a fresh directory of its own.
  const RetryBufferConfiguration unset;
  auto a = ResolveRetryBufferDirectory(unset);
  auto b = ResolveRetryBufferDirectory(unset);
  // Both results must hold a value before either is dereferenced below.
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& dir : {*a, *b}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    // rfind with position 0 can match only at the start, so it returns 0 exactly when the name
    // begins with the prefix. The rest of the name is random and cannot be compared.
    EXPECT_EQ(std::filesystem::path(dir).filename().string().rfind("quorvcollector_retrybuffer", 0), 0u);
    // Plain remove deletes only an empty directory, which is what a fresh one must be.
    std::filesystem::remove(dir);
  }
}

// Selectors are stored as plain strings and parsed when an accessor or Validate is called, so a
// bad one can be assigned freely and fails only at that point.
TEST(Discovery, SelectorsAndPodMatching) {
  KubernetesDiscoveryConfiguration k;
  // Without a configured selector the node name is appended to "spec.nodeName=". An empty node
  // name is not an error and leaves an empty value after the equals sign.
  EXPECT_EQ(*k.PodFieldSelectorOrDefault("node-1"), "spec.nodeName=node-1");
  EXPECT_EQ(*k.PodFieldSelectorOrDefault(""), "spec.nodeName=");
  EXPECT_EQ(*k.PodLabelSelectorOrDefault(), "");
  // A configured field selector replaces the default as a whole. The node name passed below does
  // not appear in the result, so pods are not narrowed to that node as well.
  k.pod_field_selector = "spec.nodeName=a,status.phase!=Failed";
  k.pod_label_selector = "app in (a,b)";
  EXPECT_EQ(*k.PodFieldSelectorOrDefault("node-1"), "spec.nodeName=a,status.phase!=Failed");
  EXPECT_EQ(*k.PodLabelSelectorOrDefault(), "app in (a,b)");
  // Both strings break the grammar: the field selector has no operator, and the label selector has
  // no parenthesis after `in`. The messages carry the bad text and the parser's own reason.
  k.pod_field_selector = "nodeName";
  k.pod_label_selector = "app in a";
  EXPECT_EQ(k.PodFieldSelectorOrDefault("x").error().Message(),
            "invalid pod fieldSelector: 'nodeName': invalid selector: 'nodeName'; can't understand 'nodeName'");
  EXPECT_EQ(k.PodLabelSelectorOrDefault().error().Message(),
            "invalid pod labelSelector: 'app in a': unable to parse requirement: found 'a', expected: '('");

  // Leaving out `rule` leaves the entry without an activation rule, while passing "" gives it a
  // rule with an empty selector. The two differ: the first is valid and the second is an error, as
  // the table shows.
  auto entry = [](std::string field, std::string label, std::optional<std::string> rule = std::nullopt) {
    AdditionalPodMatchingConfiguration e;
    e.field_selector = std::move(field);
    e.label_selector = std::move(label);
    if (rule) e.activation_rule = ActivationRuleConfiguration{*rule};
    return e;
  };
  struct Case {
    AdditionalPodMatchingConfiguration entry;
    std::string error;
  };
  const Case cases[] = {
      {entry("a=b", ""), ""},
      {entry("", "app=x", "role=y"), ""},
      {entry("", ""), "fieldSelector or labelSelector or both must be set"},
      {entry("ab", ""), "invalid pod matching fieldSelector: 'ab': invalid selector: 'ab'; can't understand 'ab'"},
      {entry("", "a b"),
       "invalid pod matching labelSelector: 'a b': unable to parse requirement: found 'b', expected: '=', '!=', '==', "
       "'in', notin'"},
      {entry("a=b", "", ""), "podLabelSelector must be set in activationRule"},
      {entry("a=b", "", "x in"),
       "invalid pod matching activationRule podLabelSelector: 'x in': unable to parse requirement: found '', "
       "expected: '('"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateError(c.entry), c.error);

  // The index in the message counts from zero: two valid entries come first, so the empty one is
  // reported at index 2.
  k.additional_pod_matching = {entry("a=b", ""), entry("", "c=d"), entry("", "")};
  EXPECT_EQ(k.ValidateAdditionalPodMatching().error().Message(),
            "invalid kubernetes additionalPodMatching configuration at index 2: fieldSelector or labelSelector or both "
            "must be set");
  // Removing just the bad entry must be enough to make the list valid, which shows that the first
  // two caused no error.
  k.additional_pod_matching.pop_back();
  EXPECT_TRUE(k.ValidateAdditionalPodMatching());

  // The target is compared with its case, so "Pod" is refused.
  EXPECT_EQ(ValidateError(MetadataConfiguration{"pod", {}, {}}), "");
  EXPECT_EQ(ValidateError(MetadataConfiguration{"Pod", {}, {}}), "metadata config target must be \"pod\"");

  // The general switch may be combined with the probes flag but not with the cadvisor flag; the
  // same object passes first and fails after one more field is set.
  KubeletConfiguration kubelet;
  kubelet.enabled = true;
  kubelet.probes_metrics_enabled = true;
  EXPECT_EQ(ValidateError(kubelet), "");
  kubelet.cadvisor_metrics_enabled = true;
  EXPECT_EQ(ValidateError(kubelet),
            "should only set kubletMonitoring.enabled or individual kubeletMonitoring.kubeletMetricsEnabled and "
            "kubeletMonitoring.cadvisorMetricsEnabled flags");
}

// The push interval has a floor of 5s that is also its default: an interval of 2s gives 5s without
// an error, and 30s is kept.
TEST(ServiceMonitor, Accessors) {
  ServiceMonitorConfiguration s;
  EXPECT_TRUE(s.MatchAllNamespacesOrDefault());
  EXPECT_FALSE(s.PrometheusFallbackJobLabelOrDefault());
  EXPECT_EQ(s.ConfigPushIntervalOrDefault(), seconds(5));
  s.default_match_services_from_all_namespaces = false;
  s.prometheus_fallback_job_label = true;
  s.config_push_interval = seconds(2);
  EXPECT_FALSE(s.MatchAllNamespacesOrDefault());
  EXPECT_TRUE(s.PrometheusFallbackJobLabelOrDefault());
  EXPECT_EQ(s.ConfigPushIntervalOrDefault(), seconds(5));
  s.config_push_interval = seconds(30);
  EXPECT_EQ(s.ConfigPushIntervalOrDefault(), seconds(30));

  // The prefix is asked of the whole configuration but stored in its kubernetes processor section.
  Configuration c;
  EXPECT_EQ(c.AnnotationsPrefix(), "prometheus.io/");
  c.kubernetes.processor.annotations_prefix = "example.com/";
  EXPECT_EQ(c.AnnotationsPrefix(), "example.com/");
}

// Both ranges include their ends: 0 to 16 for the precision and 20 to 1000 for the compression.
TEST(LineProtocols, TDigestOptions) {
  struct Case {
    std::optional<int64_t> precision;
    std::optional<double> compression;
    std::string want;  // "precision/compression" or the error
  };
  // Unset options give 8 and 40. Because they are optionals, a precision of 0 is a real setting
  // and is not replaced by 8. NaN has its own row because it compares false with both limits, so a
  // check written as "below 20 or above 1000" would let it through.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "8/40"},
      {16, 1000, "16/1000"},
      {0, 20, "0/20"},
      {17, 40, "precision must be between 0 and 16"},
      {-1, 40, "precision must be between 0 and 16"},
      {8, 1000.5, "compression must be between 20.000000 and 1000.000000"},
      {8, 19.9, "compression must be between 20.000000 and 1000.000000"},
      {99, 5000, "compression must be between 20.000000 and 1000.000000"},  // compression is checked first
      {8, std::numeric_limits<double>::quiet_NaN(), "compression must be between 20.000000 and 1000.000000"},
  };
  for (const auto& c : cases) {
    GraphiteTimersAggregationConfiguration t;
    t.sketch_precision = c.precision;
    t.sketch_compression = c.compression;
    auto got = t.TDigestOptions();
    // A whole compression is printed without a decimal part, so 40.0 appears as "40" in the table.
    EXPECT_EQ(got ? fmt::format("{}/{}", got->precision, got->compression) : got.error().Message(), c.want);
  }
}

// Each replacement is a pair of strings, and both sides must be one byte long. "." to "__" fails
// on its right side and "ab" to "c" on its left.
TEST(LineProtocols, TaggedStatsDSanitization) {
  TaggedStatsDSanitization s;
  s.metric_name = {{"/", "_"}};
  s.label_value = {{" ", "-"}};
  EXPECT_EQ(ValidateError(s), "");
  s.metric_name = {{".", "__"}};
  EXPECT_EQ(ValidateError(s), "metric name sanitization must transform a single byte to a single byte");
  // Clearing the metric name pairs leaves the label value pair as the only possible source of the
  // next error.
  s.metric_name = {};
  s.label_value = {{"ab", "c"}};
  EXPECT_EQ(ValidateError(s), "label value sanitization must transform a single byte to a single byte");
}

// The full endpoint wins over everything and is used as it is. Otherwise the address is built from
// the configured IP, or else from the one passed in, and an unset port becomes 10250. An IPv6
// address is put in brackets so that its colons do not run into the port.
TEST(LineProtocols, PodsEndpoint) {
  struct Case {
    std::string endpoint, ip;
    int64_t port;
    std::string env_ip;
    std::string want;
  };
  const Case cases[] = {
      {"https://kubelet:1/pods", "", 0, "", "https://kubelet:1/pods"},
      {"", "10.0.0.1", 0, "10.9.9.9", "https://10.0.0.1:10250/pods"},
      {"", "", 10255, "10.9.9.9", "https://10.9.9.9:10255/pods"},
      {"", "", 0, "fd00::1", "https://[fd00::1]:10250/pods"},
      {"", "", 0, "", "kubernetes node IP not set by env var KUBERNETES_NODE_IP"},
      {"", "node-1", 0, "", "kubernetes node IP 'node-1' is not a valid IP"},
  };
  for (const auto& c : cases) {
    GraphiteKubernetesPodMetaAttributesConfiguration k;
    k.kubelet_node_pods_endpoint = c.endpoint;
    k.kubelet_node_ip = c.ip;
    k.kubelet_node_port = c.port;
    // The environment's IP is an argument, so the test need not change the variables of its own
    // process.
    auto got = k.PodsEndpoint(c.env_ip);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
  }
  GraphiteKubernetesPodMetaAttributesConfiguration d;
  EXPECT_EQ(d.TimeoutOrDefault(), seconds(1));
  EXPECT_EQ(d.RefreshIntervalOrDefault(), seconds(10));
  EXPECT_TRUE(d.TLSInsecureSkipVerifyOrDefault());
  EXPECT_EQ(d.BearerTokenFileOrDefault(), "/var/run/secrets/kubernetes.io/serviceaccount/token");
}

// Three section types are read through one interface. Each sets different fields, so the
// expectations also show what a section reports for a field it was not given.
TEST(LineProtocols, GraphiteConfigOverTheThreeSections) {
  GraphiteConfiguration statsd;
  statsd.listen_address = ":8125";
  statsd.drop_rules = {DropRuleConfiguration{"env", "dev", false}};
  statsd.push_interval = seconds(3);
  DogStatsDConfiguration dog;
  dog.kubernetes_metadata_augmentation.enabled = true;
  dog.listen_protocol = ListenProtocol{ListenProtocol::kTCP};
  TaggedStatsDConfiguration tagged;
  tagged.udp.num_processors = 7;

  // Binding to the shared type makes the calls below go through GraphiteConfig whichever section
  // is behind it.
  const GraphiteConfig& a = statsd;
  const GraphiteConfig& b = dog;
  const GraphiteConfig& c = tagged;
  EXPECT_EQ(a.ListenAddress(), ":8125");
  EXPECT_EQ(a.DropRuleCfg().size(), 1u);
  EXPECT_FALSE(a.K8sAugmentationConfiguration().enabled);
  EXPECT_EQ(a.PushInterval(), seconds(3));
  EXPECT_TRUE(b.DropRuleCfg().empty());
  EXPECT_TRUE(b.K8sAugmentationConfiguration().enabled);
  EXPECT_EQ(b.ListenProtocol().value, ListenProtocol::kTCP);
  // An unset push interval stays empty and gets no default here, so the caller can tell it from a
  // set one.
  EXPECT_FALSE(b.PushInterval().has_value());
  // Only the processor count was set; the buffer size beside it still falls back to its default,
  // 10 MiB in bytes.
  EXPECT_EQ(c.UDPProcessorSettings().NumProcessorsOrDefault(), 7);
  EXPECT_EQ(c.UDPProcessorSettings().ProcessorBufferSizeOrDefault(), 10485760);
  EXPECT_TRUE(dog.StripContainerIDOrDefault());

  GraphiteAggregationConfiguration agg;
  // The section's own interval comes first, then the argument unless it is zero, then 60s. So 0
  // gives 60s, 10s gives 10s, and after 20s is set the argument no longer matters.
  EXPECT_EQ(agg.IntervalOrDefault(Duration(0)), seconds(60));
  EXPECT_EQ(agg.IntervalOrDefault(seconds(10)), seconds(10));
  agg.interval = seconds(20);
  EXPECT_EQ(agg.IntervalOrDefault(seconds(10)), seconds(20));
  EXPECT_EQ(agg.InactiveExpireAfterOrDefault(), seconds(120));
  // A negative expiry is treated like an unset one and gives 120s, not an error.
  agg.inactive_expire_after = seconds(-1);
  EXPECT_EQ(agg.InactiveExpireAfterOrDefault(), seconds(120));
}

// Covers format words, default listen addresses and the forwarding section, whose validation
// depends on which fields have been filled in so far.
TEST(SpansAndDatadog, CompressionAndValidation) {
  // The empty word counts as valid because it means the default, resolved to "gzip_best_speed"
  // below. The case matters, so "GZIP" is not valid.
  for (std::string f : {"", "gzip", "gzip_best_compression", "gzip_best_speed"}) {
    EXPECT_TRUE((SpansCompressionConfiguration{false, SpansCompressionFormat(f)}.Valid())) << f;
  }
  EXPECT_FALSE(SpansCompressionFormat("GZIP").Valid());
  EXPECT_EQ(SpansCompressionConfiguration{}.GetOrDefaultFormat(), "gzip_best_speed");
  EXPECT_EQ((SpansCompressionConfiguration{true, SpansCompressionFormat("gzip")}.GetOrDefaultFormat()), "gzip");
  SpansConfiguration spans;
  EXPECT_EQ(spans.jaeger.ListenAddressOrDefault(), "0.0.0.0:6831");
  EXPECT_EQ(spans.otel.ListenAddressOrDefault(), "0.0.0.0:4317");
  EXPECT_EQ(spans.otel.HTTPListenAddressOrDefault(), "0.0.0.0:4318");
  EXPECT_EQ(spans.zipkin.ListenAddressOrDefault(), "0.0.0.0:9411");

  // Fills in one field at a time to show the order of the checks: nothing is required while
  // forwarding is disabled, then the endpoint is asked for, then the listen address.
  DatadogForwardingConfiguration d;
  EXPECT_EQ(ValidateError(d), "");
  d.enabled = true;
  EXPECT_EQ(ValidateError(d), "datadog forwarding enabled, but destination endpoint not set");
  d.endpoint = "https://intake";
  EXPECT_EQ(ValidateError(d), "datadog forwarding enabled, but http server listen address not set");
  d.listen_address = ":8126";
  EXPECT_EQ(ValidateError(d), "");
  EXPECT_EQ(d.TimeoutOrDefault(), seconds(2));
  EXPECT_EQ(d.WorkersPerEndpointOrDefault(), 2);
  EXPECT_EQ(d.WorkerMaxQueueSizeBytesOrDefault(), 8388608);
  EXPECT_EQ(d.WorkerMaxInflightRequestsOrDefault(), 10);
  // The unset level means fastest here. An unknown word is an error, unlike in ZSTDConfig, which
  // logs a warning and goes on with its default.
  EXPECT_EQ(*d.ZstdCompressionLevelOrDefault(), ZSTDEncoderLevel::kFastest);
  d.zstd_compression_level = "Best";
  EXPECT_EQ(*d.ZstdCompressionLevelOrDefault(), ZSTDEncoderLevel::kBest);
  d.zstd_compression_level = "ultra";
  EXPECT_EQ(d.ZstdCompressionLevelOrDefault().error().Message(), "invalid zstd compression level: ultra");
}

}  // namespace
}  // namespace quorv::config
