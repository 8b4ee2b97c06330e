/*
 * Runs whole configuration texts and files through the loader and checks the decoded fields, the
 * error messages and what is left untouched on failure. Most tests pass a FakeEnv, so the
 * variables they see do not depend on the process environment. Small inline texts pin down single
 * steps: expansion, re-parsing, strict decoding and the line numbers in messages. The larger tests
 * load files from the source tree, and one of them also writes the result back out and decodes it
 * again.
 */
#include "core/config/load.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/config/decoder.h"
#include "core/config/testing/env.h"
#include "core/config/writer.h"

namespace quorv::config {
namespace {

using testing::FakeEnv;

// QUORV_SOURCE_DIR has to be defined by the build; with it the tests find their files from
// whatever directory they run in.
const std::filesystem::path kTestdata = std::filesystem::path(QUORV_SOURCE_DIR) / "src/core/config/testdata";

// Binary mode keeps line endings as they are, since the result is compared byte for byte with the
// text the loader returns.
std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives the message of a failed load, or a marker on success, so that a text that loads
// unexpectedly shows up as a plain string mismatch. The default environment is empty, so a
// reference without a default fails.
std::string LoadError(std::string_view text, const EnvLookup& env = FakeEnv({})) {
  Configuration cfg;
  auto r = ReadConfiguration(cfg, text, env);
  return r ? std::string("<no error>") : r.error().Message();
}

TEST(ReadConfiguration, EmptyOrCommentOnlyGivesTheZeroConfiguration) {
  // All four texts parse to nothing or null, so the load ends successfully before decoding and cfg
  // keeps its initial values.
  for (std::string text : {"", "# nothing here\n  # or here\n", "---\n", "~\n"}) {
    Configuration cfg;
    ASSERT_TRUE(ReadConfiguration(cfg, text, FakeEnv({}))) << text;
    EXPECT_EQ(cfg.listen_address, "");
    EXPECT_FALSE(cfg.dynamic.has_value());
  }
}

TEST(ReadConfiguration, ExpandsTheEnvironment) {
  Configuration cfg;
  // EMPTY is set to the empty string, which counts as set: logging.file must come out empty and
  // not as its default /var/log/x.
  auto env = FakeEnv({{"ADDR", "0.0.0.0:9999"}, {"LEVEL", "debug"}, {"POOL", "4"}, {"EMPTY", ""}});
  // Only the first colon after a name starts the default, so GW yields "gw.example.com:443" with
  // its port. The unset variable in the last line does no harm, because the comment is dropped
  // when the text is re-written, before expansion.
  auto r = ReadConfiguration(cfg,
                             "listenAddress: ${ADDR}\n"
                             "logging:\n  level: \"$LEVEL\"\n  file: ${EMPTY:/var/log/x}\n"
                             "backend:\n  type: ${TYPE:gateway}\n  gateway:\n    address: ${GW:gw.example.com:443}\n"
                             "  connectionPooling:\n    poolSize: \"${POOL}\"\n"  // quoting is gone once re-written
                             "  prometheusRemoteWrite:\n    userAgent: ${UA:\"\"}\n"
                             "  zstd:\n    level: cost$$5 $1\n"
                             "# ${UNSET_IN_COMMENT}\n",
                             env);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(cfg.listen_address, "0.0.0.0:9999");
  EXPECT_EQ(cfg.logging.level, "debug");
  EXPECT_EQ(cfg.logging.file, "");
  EXPECT_EQ(cfg.backend.type, "gateway");
  EXPECT_EQ(cfg.backend.gateway.address, "gw.example.com:443");
  EXPECT_EQ(cfg.backend.connection_pooling.pool_size, 4);
  EXPECT_EQ(cfg.backend.prometheus_remote_write.user_agent, "");
  // A doubled dollar turns into a single one, and an unbraced $1 is left alone, since it is not
  // taken as a variable.
  EXPECT_EQ(cfg.backend.zstd.level, "cost$5 $1");
}

TEST(ReadConfiguration, SubstitutedTextTakesPartInParsing) {
  Configuration cfg;
  // Values are put into the text before it is parsed again. " # comment" therefore becomes a YAML
  // comment and is cut off, and "a: b" below makes the line "listenAddress: a: b", which is a
  // syntax error of the merged text.
  ASSERT_TRUE(ReadConfiguration(cfg, "listenAddress: ${A}\n", FakeEnv({{"A", "x # comment"}})));
  EXPECT_EQ(cfg.listen_address, "x");
  // A zero from rfind with position 0 means the message starts with this prefix; the rest of the
  // parser's wording is left open.
  EXPECT_EQ(LoadError("listenAddress: ${A}\n", FakeEnv({{"A", "a: b"}}))
                .rfind("couldn't decode merged YAML: yaml: line 1", 0),
            0u);
}

TEST(ReadConfiguration, UnsetVariableGetsTheTip) {
  const std::string tip(kUnsetVariableTip);
  // The loader puts a newline between message and tip, and the tip starts with one itself, so a
  // blank line separates them.
  EXPECT_EQ(LoadError("listenAddress: ${ADDR}\n"),
            "couldn't expand environment: default is empty for \"ADDR\" (use \"\" for empty string)\n" + tip);
  EXPECT_EQ(LoadError("listenAddress: $ADDR\n"),
            "couldn't expand environment: default is empty for \"ADDR\" (use \"\" for empty string)\n" + tip);
  // The usual cause: a capture-group reference written with one dollar sign.
  EXPECT_EQ(LoadError("serviceMonitor:\n  defaultJobRelabels:\n  - replacement: ${1}\n"),
            "couldn't expand environment: default is empty for \"1\" (use \"\" for empty string)\n" + tip);
  // The checks above use the constant on both sides and would follow a change to it, so its first
  // seven characters are fixed here.
  EXPECT_EQ(tip.substr(0, 7), "\n\tTip: ");
}

TEST(ReadConfiguration, FailureMessages) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"listenAddress: a\nlisenAddress: b\n",
       "yaml: unmarshal errors:\n  line 2: field lisenAddress not found in type config.Configuration"},
      {"# a comment shifts no line\nbackend:\n  tpye: gateway\n",
       "yaml: unmarshal errors:\n  line 2: field tpye not found in type config.BackendConfiguration"},
      {"listenAddress: a\nlistenAddress: b\n",
       "couldn't decode source: yaml: unmarshal errors:\n  line 2: key \"listenAddress\" already set in map"},
      {"listenAddress: [\n", "couldn't decode source: yaml: line 2, column 1: end of sequence flow not found"},
      {"backend:\n  compressionFormat: ZSTD\n", "invalid compression format: ZSTD, must be one of: [zstd snappy]"},
      {"backend:\n  connectionPooling:\n    loadBalancing: random\n",
       "invalid connection pool load balancing: \"random\", must be one of: [round_robin least_in_flight]"},
      {"discovery:\n  kubernetes:\n    podMatchingStrategy: All\n",
       "invalid PodMatchingStrategy 'All' valid types are: \"all\", \"annotations_first\", \"service_monitors_first\", "
       "\"service_monitors_only\""},
      {"push:\n  statsd:\n    listenProtocol: UDP\n",
       "invalid ListenProtocol 'UDP' valid types are: \"udp\", \"tcp\", \"tcp/udp\""},
      {"push:\n  carbon:\n    aggregation:\n      timers:\n        aggregationType: sum\n",
       "invalid GraphiteTimerAggType 'sum' valid types are: \"histogram\", \"tdigest\", \"none\""},
      {"push:\n  dogstatsd:\n    sanitizeMode: prom\n",
       "invalid DogStatsDSanitizeMode 'prom' valid types are: datadog, disabled, dogstatsd-prom, dogstatsd-legacy, "
       "dogstatsd"},
      {"metrics:\n  extended: everything\n",
       "invalid ExtendedMetricsType 'everything' valid types are: \"none\", \"simple\", \"moderate\", \"detailed\", "
       "\"runtime\""},
      {"scrape:\n  defaults:\n    scrapeInterval: 30\n    scrapeTimeout: soon\n",
       "yaml: unmarshal errors:\n  line 4: cannot unmarshal !!str `soon` into time.Duration"},
      {"listenAddress: ${A}\n", "couldn't expand environment: transform: short destination buffer"},
  };
  // One character longer than kExpandWindow, for the last case; the other texts do not refer to A,
  // so they can share this environment.
  auto env = FakeEnv({{"A", std::string(kExpandWindow + 1, 'x')}});
  for (const auto& c : cases) EXPECT_EQ(LoadError(c.text, env), c.error) << c.text;
}

TEST(ReadConfiguration, OnlyTheFirstDocumentCounts) {
  Configuration cfg;
  // The second document holds an unknown key, an unclosed sequence and an unset variable. None of
  // them matters, because only the first document is written back out before expansion.
  auto r = ReadConfiguration(cfg, "listenAddress: a\n---\nnotAKey: [\n  ${UNSET}\n", FakeEnv({}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(cfg.listen_address, "a");
}

TEST(ReadConfiguration, RetiredKeysLoad) {
  Configuration cfg;
  // Decoding refuses unknown keys, so these must still be known to the decoder. Only acceptance is
  // checked, not what becomes of the values.
  auto r = ReadConfiguration(cfg,
                             "grpcListenAddress: 0.0.0.0:1\n"
                             "backend:\n  sendMetricsType: true\n  annotatedMetrics: false\n"
                             "wrapper:\n  listenAddress: x\n  metrics: {samplingRate: 1}\n"
                             "spans:\n  spanDecoratorEnabled: true\n  tagRules: [{sourceAttributeName: a}]\n"
                             "discovery:\n  kubernetes:\n    useEndpointSlices: true\n    reporting: {enabled: true}\n"
                             "  prometheus:\n    serviceMonitorsEnabled: true\n"
                             "push:\n  mx: {enabled: true}\n  dogstatsd: {mode: regular}\n",
                             FakeEnv({}));
  ASSERT_TRUE(r) << r.error().Message();
}

TEST(ReadConfiguration, ScrapeConfigsAreKeptAsYAML) {
  Configuration cfg;
  // The key "anything" is accepted because the entries of scrape_configs are kept as YAML and
  // their keys are not checked at this point.
  auto r = ReadConfiguration(cfg,
                             "discovery:\n  prometheus:\n    scrape_configs:\n"
                             "    - job_name: a\n      anything: {goes: [1, 2]}\n"
                             "      relabel_configs:\n      - replacement: $${1}\n"
                             "    - job_name: b\n",
                             FakeEnv({}));
  ASSERT_TRUE(r) << r.error().Message();
  const auto& sc = cfg.discovery.prometheus.scrape_configs;
  ASSERT_EQ(sc.size(), 2u);
  // The text is the normalised form, not the input: the flow collections come back in block style,
  // and expansion has already reduced $${1} to ${1}.
  EXPECT_EQ(sc[0].Text(), "job_name: a\nanything:\n  goes:\n  - 1\n  - 2\nrelabel_configs:\n- replacement: ${1}\n");
  EXPECT_EQ(sc[1].Text(), "job_name: b\n");
}

TEST(ReadConfiguration, OptionalSectionsAndDefaults) {
  Configuration cfg;
  // Naming one key is enough to make the optional section present; the wrapper section, which is
  // not mentioned, must stay empty.
  ASSERT_TRUE(ReadConfiguration(cfg, "dynamic:\n  disableSpanCollection: true\n", FakeEnv({})));
  ASSERT_TRUE(cfg.dynamic.has_value());
  EXPECT_TRUE(cfg.dynamic->disable_span_collection);
  EXPECT_EQ(cfg.dynamic->metrics_push_timeout, Duration(0));  // kept as given until the gateway sends one
  EXPECT_FALSE(cfg.wrapper.has_value());
  EXPECT_EQ(cfg.backend.compression_format, CompressionFormat{CompressionFormat::kZSTD});
  EXPECT_EQ(cfg.AnnotationsPrefix(), "prometheus.io/");
}

TEST(LoadConfigurationFromFile, FullExampleLoadsEverySection) {
  Configuration cfg;
  // The file may rely on these two variables; a reference to another one without a default would
  // fail the load.
  auto raw = LoadConfigurationFromFile(cfg, (kTestdata / "full.yaml").string(),
                                       FakeEnv({{"LOG_LEVEL", "debug"}, {"SCRAPE_PASSWORD", "s3cret"}}));
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ(*raw, Slurp(kTestdata / "full.yaml"));  // as read: unexpanded, comments kept

  EXPECT_EQ(cfg.listen_address, "0.0.0.0:7711");
  EXPECT_EQ(cfg.performance.enforce_soft_memory_limit, false);
  EXPECT_EQ(cfg.logging.level, "debug");
  EXPECT_EQ(cfg.logging.fields.at("shard"), 3);
  EXPECT_EQ(cfg.logging.encoder_config.line_ending, "\n");
  EXPECT_EQ(cfg.metrics.extended_metrics_scrape_interval, std::chrono::seconds(90));
  EXPECT_EQ(cfg.metrics.extended->value, instrument::ExtendedMetricsType::kModerate);
  EXPECT_EQ(cfg.backend.compression_format, CompressionFormat{CompressionFormat::kSnappy});
  EXPECT_EQ(cfg.backend.connection_pooling.load_balancing.value, ConnectionPoolLoadBalancing::kLeastInFlight);
  EXPECT_EQ(cfg.backend.prometheus_remote_write.headers.at("X-Scope-OrgID"), "tenant-1");
  EXPECT_EQ(cfg.discovery.kubernetes.pod_matching_strategy.value, PodMatchingStrategy::kServiceMonitorsFirst);
  EXPECT_EQ(cfg.discovery.kubernetes.additional_pod_matching.at(0).activation_rule->pod_label_selector,
            "role=collector");
  EXPECT_EQ(cfg.discovery.kubernetes.allowed_credential_sources.env_vars, std::vector<std::string>{"SCRAPE_TOKEN"});
  EXPECT_EQ(cfg.discovery.kubernetes.allowed_credential_sources.files,
            std::vector<std::string>{"/var/run/secrets/kubernetes.io/serviceaccount/token"});
  ASSERT_EQ(cfg.discovery.prometheus.scrape_configs.size(), 1u);
  // A braced capture group gets through expansion only if its dollar is doubled in the file;
  // otherwise the load would already have failed on an unset variable "1".
  EXPECT_NE(cfg.discovery.prometheus.scrape_configs[0].Text().find("replacement: ${1}:9101"), std::string::npos);
  EXPECT_EQ(cfg.AnnotationsPrefix(), "quorv.io/");
  EXPECT_EQ(cfg.labels.defaults.at("cluster"), "dev");
  const auto& defaults = cfg.scrape.defaults;
  EXPECT_EQ(defaults.params->at("format"), "prometheus");
  EXPECT_EQ(defaults.relabels->at(0).replacement, "$1");
  EXPECT_EQ(defaults.relabels->at(0).separator, ";");
  EXPECT_EQ(defaults.metric_relabels->at(1).modulus, 4u);
  // Taken from SCRAPE_PASSWORD through expansion. This value and the bearer token are searched for
  // again in the written YAML below.
  EXPECT_EQ(defaults.http->basic_auth->password.Reveal(), "s3cret");
  EXPECT_EQ(defaults.http->bearer_token.Reveal(), "token-value");
  EXPECT_EQ(defaults.http->follow_redirects, false);
  EXPECT_EQ(cfg.scrape.scrape_timestamp_tolerance, std::chrono::milliseconds(2));
  EXPECT_FALSE(cfg.scrape.NativeHistogramsEnabled());  // enableProtobufExposition decides alone
  EXPECT_EQ(cfg.jobs.at(0).selector.kubernetes->match_expressions->at(0).values,
            (std::vector<std::string>{"prod", "staging"}));
  EXPECT_TRUE(cfg.jobs.at(0).selector.continue_matching);
  EXPECT_EQ(cfg.push.statsd.listen_protocol.value, ListenProtocol::kTCPAndUDP);
  EXPECT_EQ(cfg.push.statsd.aggregation.timers.aggregation_type.value, GraphiteTimerAggType::kTDigest);
  EXPECT_EQ(cfg.push.statsd.aggregation.inactive_expire_after, std::chrono::minutes(5));
  EXPECT_EQ(cfg.push.dogstatsd.sanitize_mode.value, DogStatsDSanitizeMode::kPrometheus);
  EXPECT_EQ(cfg.push.dogstatsd.kubernetes_metadata_augmentation.kubelet->kubelet_node_port, 10255);
  EXPECT_EQ(cfg.push.tagged_statsd.sanitization.metric_name.at("/"), "_");
  EXPECT_EQ(cfg.push.wavefront.HistogramBucketBounds(), (std::vector<double>{0.5, 5}));
  EXPECT_TRUE(cfg.wrapper.has_value());
  EXPECT_EQ(cfg.dynamic->datadog_proxy_configuration.exclude, (std::vector<std::string>{"system.cpu.*"}));
  EXPECT_EQ(cfg.spans.compression.format.String(), "gzip_best_compression");
  EXPECT_EQ(cfg.spans.otel.max_streams, 100u);
  EXPECT_FALSE(cfg.service_monitor.MatchAllNamespacesOrDefault());
  EXPECT_EQ(cfg.service_monitor.service_monitor_selector->match_labels->at("team"), "metrics");
  EXPECT_EQ(cfg.debug.listen_address, "127.0.0.1:7715");
  EXPECT_EQ(cfg.ingestion_buffering.retry.max_batches_per_second, 50u);
  EXPECT_EQ(cfg.datadog_forwarding.worker_max_inflight_requests, 5);

  // Every section written out decodes back to the same record (the written form is expanded already, so it is
  // decoded without another expansion).
  auto yaml = ToYAML(cfg);
  ASSERT_TRUE(yaml) << yaml.error().Message();
  // Writing a configuration out must not disclose the secrets it was loaded with.
  EXPECT_EQ(yaml->find("s3cret"), std::string::npos);
  EXPECT_EQ(yaml->find("token-value"), std::string::npos);
  // Going through ReadConfiguration here would look up the already unescaped ${1} as a variable
  // and fail.
  auto tree = ParseYAMLStrict(*yaml);
  ASSERT_TRUE(tree) << tree.error().Message();
  Configuration again;
  auto r = DecodeStrict(*tree, again);
  ASSERT_TRUE(r) << r.error().Message() << "\n" << *yaml;
  // The written YAML leaves the secrets out, so `again` cannot hold the real ones; the two sides
  // match only if ToJSON hides them as well. The indented dump makes a mismatch readable line by
  // line.
  EXPECT_EQ(ToJSON(again).dump(1), ToJSON(cfg).dump(1));
}

TEST(ReadConfiguration, ShippedExampleLoadsFromAStream) {
  // Four steps up from testdata lead to the root of the source tree, where the examples directory
  // is.
  std::ifstream in(kTestdata / ".." / ".." / ".." / ".." / "examples" / "collector.yaml");
  // A file that fails to open sets failbit, not badbit, so the loader would read it as empty text
  // and succeed with nothing set.
  ASSERT_TRUE(in);
  Configuration cfg;
  // With no variables at all, every reference in the example needs a default of its own.
  auto r = ReadConfiguration(cfg, in, FakeEnv({}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(cfg.backend.type, kBackendTypePrometheusRemoteWrite);
  EXPECT_EQ(cfg.backend.prometheus_remote_write.write_url, "http://127.0.0.1:19090/api/v1/write")
      << "the receiver's address defaults when REMOTE_WRITE_URL is unset";
  EXPECT_EQ(cfg.metrics.sanitization->value, instrument::MetricSanitizationType::kPrometheus);
}

TEST(LoadConfigurationFromFile, UnreadableFile) {
  Configuration cfg;
  // A marker value, so that a reset or partly filled cfg would be noticed.
  cfg.listen_address = "untouched";
  // The default process environment does not matter here, as opening the file fails before
  // anything is expanded.
  auto r = LoadConfigurationFromFile(cfg, (kTestdata / "missing.yaml").string());
  ASSERT_FALSE(r);
  // The ending is the system's own text for a missing file, taken from errno.
  EXPECT_EQ(r.error().Message(), "open " + (kTestdata / "missing.yaml").string() + ": No such file or directory");
  EXPECT_EQ(cfg.listen_address, "untouched");
}

}  // namespace
}  // namespace quorv::config
