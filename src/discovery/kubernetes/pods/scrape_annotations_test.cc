/*
 * Checks how a pod's annotations turn into scrape settings, and which of them are refused, skipped
 * or reported as errors. The tests build their input through one helper that adds the annotation
 * prefix and supplies a small fake variable loader, then call a getter and compare the outcome.
 * Nothing is shared between tests, so they can run in any order. The HTTP tests also vary the
 * allow-list and the restricted flag, which separates "ignored but successful" from "failed".
 * Error checks compare the start of the message, which names the offending annotation.
 */
#include "discovery/kubernetes/pods/scrape_annotations.h"

#include <gtest/gtest.h>

#include "core/kube/in_cluster.h"

namespace quorv::discovery::kubernetes::pods {
namespace {

using namespace std::chrono_literals;

// Callers pass bare keys: with the default prefix, "port" is stored as "prometheus.io/port". The
// loader answers four names and gives an empty text for others.
ScrapeAnnotations A(std::map<std::string, std::string> kv, std::string prefix = "prometheus.io/") {
  std::map<std::string, std::string> full;
  for (auto& [k, v] : kv) full[prefix + k] = v;
  return ScrapeAnnotations(prefix, std::move(full), [](std::string_view name) -> std::string {
    if (name == "USER") return "alice";
    if (name == "PASS") return "s3cret";
    if (name == "TOKEN") return "tok";
    // The loader can resolve this name on purpose. When a test sees it ignored, the allow-list
    // must have refused it, not a failed lookup.
    if (name == "API_TOKEN") return "collector-own-token";
    return "";
  });
}

TEST(ScrapeAnnotationsTest, ScrapeFlag) {
  struct Case {
    std::optional<std::string> value;
    bool want;
    bool fails;
  };
  // Surrounding blanks are accepted and "0" reads as false, but "yes" is an error and not a silent
  // false. The absent case succeeds with false.
  const Case cases[] = {
      {std::nullopt, false, false}, {" true ", true, false}, {"0", false, false}, {"yes", false, true}};
  for (const auto& c : cases) {
    auto a = c.value ? A({{"scrape", *c.value}}) : A({});
    auto r = a.Scrape();
    EXPECT_EQ(!r, c.fails) << c.value.value_or("<absent>");
    if (r) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(ScrapeAnnotationsTest, Ports) {
  auto two = A({{"port", "8080, 9090"}}).Ports();
  ASSERT_TRUE(two);
  // The first dereference opens the Result, the second the optional inside it.
  EXPECT_EQ(**two, (std::vector<uint32_t>{8080, 9090}));
  // A negative number wraps into the unsigned 32-bit range instead of failing: -1 becomes
  // 4294967295, which is 2^32 - 1.
  auto neg = A({{"port", "-1"}}).Ports();
  ASSERT_TRUE(neg);
  EXPECT_EQ(**neg, std::vector<uint32_t>{4294967295u});
  // The trailing comma leaves an empty last element. That fails the whole annotation, so the valid
  // 8080 before it is not returned on its own.
  auto trailing = A({{"port", "8080,"}}).Ports();
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().Message().rfind("error parsing annotation: name=port: ", 0), 0u)
      << trailing.error().Message();
  auto absent = A({}).Ports();
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

TEST(ScrapeAnnotationsTest, TextsAndPrefix) {
  auto a = A({{"path", " /m "}, {"scheme", "https "}, {"job", " j "}}, "example.com/");
  EXPECT_EQ(a.Path(), "/m");
  EXPECT_EQ(a.Scheme(), "https");
  EXPECT_EQ(a.Job(), std::optional<std::string>("j"));
  // Keys under the default prefix mean nothing under another one.
  ScrapeAnnotations other("example.com/", {{"prometheus.io/path", "/x"}}, nullptr);
  EXPECT_EQ(other.Path(), "/metrics");
  EXPECT_EQ(other.Scheme(), "http");
}

TEST(ScrapeAnnotationsTest, Params) {
  // Values are percent-decoded, and a repeated key collects its values in the order written, so "a
  // b" comes before "c".
  auto p = A({{"params", "module=http_2xx&target=a%20b&target=c"}}).URLParams();
  ASSERT_TRUE(p);
  EXPECT_EQ((**p).at("target"), (std::vector<std::string>{"a b", "c"}));
  auto bad = A({{"params", "a=%zz"}}).URLParams();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("error parsing annotation: name=params", 0), 0u);
}

TEST(ScrapeAnnotationsTest, ScrapeOptions) {
  struct Case {
    std::map<std::string, std::string> kv;
    std::optional<std::chrono::nanoseconds> interval;
    std::optional<std::chrono::nanoseconds> timeout;
    std::string error_prefix;
  };
  // A zero or negative duration counts as not set and falls through to the second key: "0s" yields
  // to collectionInterval's 30s, and "-1s" to collectionTimeout's 5s. With no timeout at all, the
  // interval is used, hence 30s twice in the second case. Text that does not parse is an error
  // instead. Unlike "scrape", the histogram flag does not accept a leading blank.
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt, ""},
      {{{"interval", "0s"}, {"collectionInterval", "30s"}}, 30s, 30s, ""},
      {{{"interval", "1m"}, {"timeout", "10s"}}, 1min, 10s, ""},
      {{{"interval", "1m"}, {"timeout", "-1s"}, {"collectionTimeout", "5s"}}, 1min, 5s, ""},
      {{{"interval", "1m"}, {"timeout", "soon"}}, std::nullopt, std::nullopt, "error parsing annotation: name=timeout"},
      {{{"interval", "1x"}}, std::nullopt, std::nullopt, "error parsing annotation: name=interval"},
      {{{"scrapeClassicHistograms", " true"}},
       std::nullopt,
       std::nullopt,
       "error parsing annotation: name=scrapeClassicHistograms"},
  };
  for (const auto& c : cases) {
    auto r = A(c.kv).ScrapeOptions();
    if (!c.error_prefix.empty()) {
      ASSERT_FALSE(r);
      // rfind with position 0 matches at the start of the text or not at all, so this is a prefix
      // test.
      EXPECT_EQ(r.error().Message().rfind(c.error_prefix, 0), 0u) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->scrape_interval, c.interval);
    EXPECT_EQ(r->scrape_timeout, c.timeout);
  }
}

TEST(ScrapeAnnotationsTest, HTTPClientConfigAppliesWhatTheAllowListPermits) {
  config::AllowedCredentialSourcesConfiguration allow;
  allow.env_vars = {"USER", "PASS", "TOKEN"};
  allow.files = {"/etc/pod-pass", std::string(kube::kServiceAccountTokenFile)};
  const common::CredentialSources sources(allow);
  // Default-built sources permit no variable and no file.
  const common::CredentialSources none;

  // Basic authentication from permitted variables.
  auto basic = A({{"httpBasicAuthUsernameEnvVar", "USER"}, {"httpBasicAuthPasswordEnvVar", "PASS"}})
                   .HTTPClientConfig(false, sources);
  ASSERT_TRUE(basic) << basic.error().Message();
  EXPECT_TRUE(basic->applied);
  EXPECT_EQ(basic->config.basic_auth->username, "alice");
  EXPECT_EQ(basic->config.basic_auth->password.Reveal(), "s3cret");
  EXPECT_TRUE(basic->ignored.empty());

  // The collector's own token is never handed to the pod's endpoint unless listed.
  auto own = A({{"httpBearerTokenEnvVar", "API_TOKEN"}, {"httpBearerTokenFile", "/etc/shadow"}})
                 .HTTPClientConfig(false, sources);
  ASSERT_TRUE(own);
  // Both annotations are skipped without an error. As nothing else was asked for, applied stays
  // false and the job's own HTTP settings remain in force.
  EXPECT_FALSE(own->applied);
  EXPECT_TRUE(own->config.bearer_token.empty());
  EXPECT_TRUE(own->config.bearer_token_file.empty());
  EXPECT_EQ(own->ignored,
            (std::vector<std::string>{"prometheus.io/httpBearerTokenEnvVar", "prometheus.io/httpBearerTokenFile"}));

  // With the default (empty) list nothing of the collector's is used, but the pod still gets its TLS settings.
  auto def = A({{"httpBasicAuthPasswordFile", "/etc/pod-pass"},
                {"tlsServerName", "web"},
                {"serviceAccountBearerToken", "true"}})
                 .HTTPClientConfig(false, none);
  ASSERT_TRUE(def);
  // The server name alone is enough to set applied, even though the other two annotations were
  // ignored.
  EXPECT_TRUE(def->applied);
  EXPECT_FALSE(def->config.basic_auth.has_value());
  EXPECT_TRUE(def->config.bearer_token_file.empty());
  EXPECT_EQ(def->config.tls_config.server_name, "web");
  // The service-account entry comes first although its key sorts after the password file's. The
  // list therefore follows the order in which the annotations are examined, not the order of the
  // map.
  EXPECT_EQ(def->ignored, (std::vector<std::string>{"prometheus.io/serviceAccountBearerToken",
                                                    "prometheus.io/httpBasicAuthPasswordFile"}));

  // Only the password file: empty user and password.
  auto file = A({{"httpBasicAuthPasswordFile", "/etc/pod-pass"}}).HTTPClientConfig(false, sources);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->config.basic_auth->username, "");
  EXPECT_TRUE(file->config.basic_auth->password.empty());
  EXPECT_EQ(file->config.basic_auth->password_file, "/etc/pod-pass");
}

TEST(ScrapeAnnotationsTest, ServiceAccountTokenVerifiesTheServer) {
  config::AllowedCredentialSourcesConfiguration allow;
  allow.files = {std::string(kube::kServiceAccountTokenFile)};
  const common::CredentialSources sources(allow);

  auto sa = A({{"serviceAccountBearerToken", " true "}}).HTTPClientConfig(false, sources);
  ASSERT_TRUE(sa);
  EXPECT_TRUE(sa->applied);
  EXPECT_EQ(sa->config.bearer_token_file, kube::kServiceAccountTokenFile);
  EXPECT_FALSE(sa->config.tls_config.insecure_skip_verify);
  // Only the token file is on the allow-list. The CA file is set along with the token and needs no
  // entry of its own.
  EXPECT_EQ(sa->config.tls_config.ca_file, kube::kServiceAccountCAFile);

  auto off = A({{"serviceAccountBearerToken", "false"}}).HTTPClientConfig(false, sources);
  ASSERT_TRUE(off);
  // An explicit "false" behaves like an absent annotation here: nothing is applied.
  EXPECT_FALSE(off->applied);

  // The pod may still ask for no verification, explicitly.
  auto insecure =
      A({{"serviceAccountBearerToken", "true"}, {"tlsInsecureSkipVerify", "true"}}).HTTPClientConfig(false, sources);
  ASSERT_TRUE(insecure);
  EXPECT_TRUE(insecure->config.tls_config.insecure_skip_verify);

  // The sources built above are left as they are; a new object is built from the changed list
  // below. With TOKEN now permitted, a token value and a token file are both present, and that
  // combination must fail.
  allow.env_vars = {"TOKEN"};
  auto both = A({{"serviceAccountBearerToken", "true"}, {"httpBearerTokenEnvVar", "TOKEN"}})
                  .HTTPClientConfig(false, common::CredentialSources(allow));
  ASSERT_FALSE(both);
  // The clash involves two annotations, so the message carries the general name "http" instead of
  // one annotation's key.
  EXPECT_EQ(both.error().Message(),
            "error parsing annotation: name=http: at most one of bearer_token & bearer_token_file must be configured");
}

TEST(ScrapeAnnotationsTest, RestrictedModeKeepsOnlyServerNameAndVerification) {
  config::AllowedCredentialSourcesConfiguration allow;
  allow.env_vars = {"TOKEN"};
  // TOKEN is on the allow-list, so its refusal below can come only from restricted mode.
  auto r = A({{"httpBearerTokenEnvVar", "TOKEN"},
              {"tlsCAFile", "/ca"},
              {"httpProxyURL", "http://proxy:3128"},
              {"tlsServerName", "web"},
              {"tlsInsecureSkipVerify", "true"}})
               .HTTPClientConfig(true, common::CredentialSources(allow));
  // Refused annotations do not make the call fail; they are listed in ignored while the permitted
  // ones still take effect.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->applied);
  EXPECT_TRUE(r->config.bearer_token.empty());
  EXPECT_TRUE(r->config.tls_config.ca_file.empty());
  EXPECT_TRUE(r->config.proxy.proxy_url.empty());
  EXPECT_EQ(r->config.tls_config.server_name, "web");
  EXPECT_TRUE(r->config.tls_config.insecure_skip_verify);
  EXPECT_EQ(r->ignored, (std::vector<std::string>{"prometheus.io/httpBearerTokenEnvVar", "prometheus.io/httpProxyURL",
                                                  "prometheus.io/tlsCAFile"}));
}

TEST(ScrapeAnnotationsTest, BadValuesNameTheirAnnotation) {
  const std::pair<std::string, std::string> cases[] = {
      {"serviceAccountBearerToken", "maybe"}, {"tlsInsecureSkipVerify", "x"}, {"httpProxyURL", "::"}};
  for (const auto& [k, v] : cases) {
    // Restricted mode is off, so the proxy URL is really parsed here and not just put on the
    // ignored list.
    auto r = A({{k, v}}).HTTPClientConfig(false, {});
    ASSERT_FALSE(r) << k;
    EXPECT_EQ(r.error().Message().rfind("error parsing annotation: name=" + k, 0), 0u) << r.error().Message();
  }
}

}  // namespace
}  // namespace quorv::discovery::kubernetes::pods
