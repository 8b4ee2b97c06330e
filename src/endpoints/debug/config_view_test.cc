#include "endpoints/debug/config_view.h"

#include <gtest/gtest.h>

#include "core/config/load.h"
#include "endpoints/debug/json_answer.h"
#include "endpoints/debug/testing/fakes.h"

namespace quorv::endpoints::debug {
namespace {

const char* kFile = R"(listenAddress: 127.0.0.1:0
backend:
  type: prometheusRemoteWrite
  prometheusRemoteWrite:
    writeURL: http://writer:s3cr3t-url@127.0.0.1:9/api/v1/write
    headers:
      X-Scope-OrgID: tenant-7
      Authorization: Bearer header-token-1
discovery:
  prometheus:
    enabled: true
    scrape_configs:
      - job_name: node
        basic_auth:
          username: admin
          password: "pa ss-word"
        static_configs:
          - targets: ["127.0.0.1:9100"]
      - job_name: api
        authorization:
          credentials: ${SCRAPE_TOKEN}
        static_configs:
          - targets: ["127.0.0.1:9101"]
)";

config::Configuration Load(std::string_view text) {
  config::Configuration cfg;
  auto ok = config::ReadConfiguration(cfg, text, [](std::string_view name) -> std::optional<std::string> {
    if (name == "SCRAPE_TOKEN") return "expanded-token-9";
    return std::nullopt;
  });
  EXPECT_TRUE(ok) << ok.error().Message();
  return cfg;
}

TEST(ConfigDump, SecretsShowAsTheMarkerAndOtherValuesAsConfigured) {
  config::Configuration cfg = Load(kFile);
  auto rendered = RenderJSON(nlohmann::ordered_json{{"config", ConfigDumpJSON(cfg)}});
  ASSERT_TRUE(rendered);
  const std::string& text = *rendered;
  for (const char* secret : {"pa ss-word", "expanded-token-9", "header-token-1", "s3cr3t-url"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(text.find("\\u003csecret\\u003e"), std::string::npos);
  auto j = nlohmann::ordered_json::parse(text)["config"];
  const auto& rw = j["backend"]["prometheusRemoteWrite"];
  EXPECT_EQ(rw["headers"]["X-Scope-OrgID"], "tenant-7");
  EXPECT_EQ(rw["headers"]["Authorization"], "<secret>");
  EXPECT_EQ(rw["writeURL"], "http://writer:<secret>@127.0.0.1:9/api/v1/write");
  const auto& job = j["discovery"]["prometheus"]["scrape_configs"][0];
  EXPECT_EQ(job["job_name"], "node");
  EXPECT_EQ(job["basic_auth"]["username"], "admin");
  EXPECT_EQ(job["basic_auth"]["password"], "<secret>");
  EXPECT_EQ(j["discovery"]["prometheus"]["scrape_configs"][1]["authorization"]["credentials"], "<secret>");
  // Fields the model names for YAML only.
  EXPECT_TRUE(j["discovery"]["kubernetes"].contains("Unused2"));
  EXPECT_TRUE(j["backend"]["TenantMetricsClient"].is_null());
  EXPECT_EQ(j["backend"]["TenantMetricsNoopEncoder"], false);
}

TEST(RawConfig, TheFileAsReadWithLiteralSecretsMasked) {
  config::Configuration cfg = Load(kFile);
  std::string masked = MaskedRawConfig(kFile, cfg);
  std::string want = kFile;
  auto replace = [&want](std::string_view from) { want.replace(want.find(from), from.size(), "<secret>"); };
  replace("pa ss-word");
  replace("Bearer header-token-1");
  replace("s3cr3t-url");
  EXPECT_EQ(masked, want);
  // The reference stays as written: the expanded value is not in the file.
  EXPECT_NE(masked.find("${SCRAPE_TOKEN}"), std::string::npos);

  // A file without secrets is served byte for byte.
  const std::string plain = "# comment\nlistenAddress: ${LISTEN:127.0.0.1:0}\n\n";
  config::Configuration plain_cfg = Load(plain);
  EXPECT_EQ(MaskedRawConfig(plain, plain_cfg), plain);
  // A secret that is part of another word is left inside it.
  config::Configuration short_secret = Load("backend:\n  prometheusRemoteWrite:\n    headers:\n      X-Api-Key: ab\n");
  EXPECT_EQ(MaskedRawConfig("# about\nX-Api-Key: ab\n", short_secret), "# about\nX-Api-Key: <secret>\n");
}

TEST(RawConfig, PageServesTheMaskedFile) {
  testing::Harness h;
  h.raw_cfg = kFile;
  h.cfg = Load(kFile);
  h.Start();
  http::Response r = h.Get("/debug/raw_config");
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.body(), MaskedRawConfig(kFile, h.cfg));
  http::Response dump = h.Get("/debug/config_dump");
  EXPECT_EQ(dump.status(), 200);
  EXPECT_EQ(dump.body().find("pa ss-word"), std::string::npos);
}

TEST(CredentialHeaders, Names) {
  for (const char* name : {"Authorization", "proxy-authorization", "X-API-Key", "X-Auth-Token", "Cookie"}) {
    EXPECT_TRUE(IsCredentialHeader(name)) << name;
  }
  for (const char* name : {"X-Scope-OrgID", "User-Agent", "Accept"}) EXPECT_FALSE(IsCredentialHeader(name)) << name;
}

}  // namespace
}  // namespace quorv::endpoints::debug
