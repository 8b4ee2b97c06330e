/*
 * Checks how ClientOptions become metadata, channel arguments, TLS settings and errors, without
 * opening a connection. Most tests start from Valid(), change a few fields and compare the result
 * with exact strings or maps, so a change of wording, key or default shows up here. Channel
 * arguments are read back through gRPC's C structure by Args. TLSConfigTest adds a temporary
 * directory for the certificate files that BuildTLSConfig reads.
 */
#include "delivery/grpc/client_options.h"

#include <grpc/grpc.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/instrument/build_vars.h"

namespace quorv::delivery::grpc {
namespace {

// The smallest options that pass Validate. They are plaintext, so ToDialOptions needs no
// certificate; tests of the TLS path must clear insecure themselves.
ClientOptions Valid() {
  ClientOptions o;
  o.address = "127.0.0.1:1";
  o.insecure = true;
  o.api_token = "secret-token";
  o.instrument_options = instrument::NewOptions();
  o.env = env::Env{};
  return o;
}

TEST(ClientOptionsTest, ValidateNamesTheFirstMissingField) {
  struct Case {
    std::function<void(ClientOptions&)> change;
    std::string want;
  };
  // The first two cases each break two fields, so they pass only if the earlier check wins: with
  // address and token both empty, the message must be "no address".
  const std::vector<Case> cases = {
      {[](ClientOptions& o) {
         o.address.clear();
         o.api_token.clear();
       },
       "no address"},
      {[](ClientOptions& o) {
         o.instrument_options.reset();
         o.env.reset();
       },
       "no instrument options"},
      {[](ClientOptions& o) { o.env.reset(); }, "must pass env config"},
      {[](ClientOptions& o) { o.api_token.clear(); },
       "API token is required. set backend.type=noop to run in no-op mode without an API token."},
  };
  for (const auto& c : cases) {
    ClientOptions o = Valid();
    c.change(o);
    EXPECT_EQ(o.Validate().Message(), c.want);
    // Both builders must return the validation message unchanged, with no prefix added on the way.
    auto md = ToMetadata(o);
    ASSERT_FALSE(md);
    EXPECT_EQ(md.error().Message(), c.want);
    auto dial = ToDialOptions(o);
    ASSERT_FALSE(dial);
    EXPECT_EQ(dial.error().Message(), c.want);
  }
  // An Error is true when it holds a failure, so false here means that the unchanged options are
  // valid.
  EXPECT_FALSE(Valid().Validate());
}

TEST(ClientOptionsTest, MetadataCarriesTheKnownNames) {
  // Present whatever the environment; the keys are in lower case although ToMetadata first writes
  // "API-Token".
  const Metadata base = {{"api-token", "secret-token"},
                         {"quorvant-collector-revision", std::string(instrument::Revision)},
                         {"quorvant-collector-version", std::string(instrument::Version)},
                         {"quorvant-collector-buildtime", std::string(instrument::BuildTimeUnix)}};
  struct Case {
    std::string name;
    env::Env env;
    Metadata extra;
  };
  // Sets both pod and host name, to show that the pod name wins and just one entry is sent.
  env::Env all;
  all.kubernetes_node_name = "node-1";
  all.kubernetes_pod_name = "pod-1";
  all.hostname = "host-1";
  all.kubernetes_cluster_name = "cluster-1";
  env::Env host_only;
  host_only.hostname = "host-1";
  const std::vector<Case> cases = {
      {"none known", env::Env{}, {}},
      {"host name stands in for the pod name", host_only, {{"quorvant-collector-pod-or-host-name", "host-1"}}},
      {"all known",
       all,
       {{"quorvant-collector-node-name", "node-1"},
        {"quorvant-collector-pod-or-host-name", "pod-1"},
        {"quorvant-collector-cluster", "cluster-1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o = Valid();
    o.env = c.env;
    auto md = ToMetadata(o);
    ASSERT_TRUE(md) << md.error().Message();
    Metadata want = base;
    want.insert(c.extra.begin(), c.extra.end());
    // Compares the whole map, so an entry with an empty value for an unknown name would fail the
    // test too.
    EXPECT_EQ(*md, want);
  }
}

// "API-Token" matches the built-in key exactly and replaces "secret-token". "api-token" is a
// different key until lower-casing, so both header values end up under it and the original token
// is gone.
TEST(ClientOptionsTest, HeadersReplaceExactKeysAndAddToLowerCasedOnes) {
  ClientOptions o = Valid();
  o.headers = {{"API-Token", "from-header"}, {"api-token", "second"}, {"X-Extra", "1"}};
  auto md = ToMetadata(o);
  ASSERT_TRUE(md);
  auto [lo, hi] = md->equal_range("api-token");
  // Compared as a multiset because the order of values under one key is not part of what is
  // tested, while a repeated value would still be noticed.
  std::multiset<std::string> tokens;
  for (auto it = lo; it != hi; ++it) tokens.insert(it->second);
  EXPECT_EQ(tokens, (std::multiset<std::string>{"from-header", "second"}));
  EXPECT_EQ(md->count("x-extra"), 1u);
  EXPECT_EQ(md->count("X-Extra"), 0u);
}

// The channel arguments by key, as gRPC sees them.
std::map<std::string, std::string> Args(const DialOptions& d) {
  grpc_channel_args raw;
  // Fills raw with pointers into d.args, so d must stay alive while it is read; the loop copies
  // everything into strings.
  d.args.SetChannelArgs(&raw);
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < raw.num_args; ++i) {
    const grpc_arg& a = raw.args[i];
    // The value is a union, and the type says which member may be read. Pointer arguments have no
    // useful text, so a fixed marker stands in.
    out[a.key] = a.type == GRPC_ARG_INTEGER  ? std::to_string(a.value.integer)
                 : a.type == GRPC_ARG_STRING ? std::string(a.value.string)
                                             : "<pointer>";
  }
  return out;
}

// Pins the numbers as gRPC receives them: 10 * 60 * 1000 gives "600000" and 20 * 1000 gives
// "20000", both in milliseconds.
TEST(ClientOptionsTest, DialOptionsSetKeepAliveUserAgentAndNoRuntimeRetries) {
  ClientOptions o = Valid();
  o.env->user_agent = "quorvcollector/v1.2.3-abc";
  auto d = ToDialOptions(o);
  ASSERT_TRUE(d) << d.error().Message();
  auto args = Args(*d);
  // gRPC appends its own product token.
  EXPECT_EQ(args[GRPC_ARG_PRIMARY_USER_AGENT_STRING].rfind("quorvcollector/v1.2.3-abc grpc-c++/", 0), 0u)
      << args[GRPC_ARG_PRIMARY_USER_AGENT_STRING];
  EXPECT_EQ(args[GRPC_ARG_KEEPALIVE_TIME_MS], "600000");
  EXPECT_EQ(args[GRPC_ARG_KEEPALIVE_TIMEOUT_MS], "20000");
  EXPECT_EQ(args[GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS], "0");
  EXPECT_EQ(args[GRPC_ARG_ENABLE_RETRIES], "0");
  // Call defaults are no channel arguments, so they are checked on the struct itself.
  EXPECT_TRUE(d->call.wait_for_ready);
  EXPECT_EQ(d->call.max_attempts, 2);
  EXPECT_EQ(d->call.initial_backoff, std::chrono::milliseconds(50));
  EXPECT_EQ(d->call.retry_code, ::grpc::StatusCode::UNAVAILABLE);
  EXPECT_NE(d->credentials, nullptr);
}

TEST(ClientOptionsTest, AuthorityOverridesOnlyPlaintextConnections) {
  ClientOptions plain = Valid();
  plain.authority = "ingester.internal";
  auto d = ToDialOptions(plain);
  ASSERT_TRUE(d);
  EXPECT_EQ(Args(*d)[GRPC_ARG_DEFAULT_AUTHORITY], "ingester.internal");

  // Copied from the plaintext options with the authority still set, so its absence below shows
  // that the TLS path ignores it.
  ClientOptions tls = plain;
  tls.insecure = false;
  tls.server_name_override = "gw.example";
  d = ToDialOptions(tls);
  ASSERT_TRUE(d) << d.error().Message();
  auto args = Args(*d);
  EXPECT_EQ(args.count(GRPC_ARG_DEFAULT_AUTHORITY), 0u);
  EXPECT_EQ(args[GRPC_SSL_TARGET_NAME_OVERRIDE_ARG], "gw.example");
}

// Gives each test its own directory, removed afterwards with everything in it.
class TLSConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs from sharing files.
    dir_ = std::filesystem::temp_directory_path() / ("client_options_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }
  std::filesystem::path dir_;
};

// Takes one set of options through three stages: a missing file, a readable file without a
// certificate, and skipped verification. Each stage builds on the fields left by the one before.
TEST_F(TLSConfigTest, CertFileErrorsAndSkipVerify) {
  ClientOptions o = Valid();
  o.insecure = false;
  o.server_name_override = "gw.example";
  bool verified = false;
  // Records that it ran, to tell the caller's own check from an empty or replaced one.
  o.verify_connection = [&](const ConnectionState&) {
    verified = true;
    return Error{};
  };

  o.cert = (dir_ / "missing.pem").string();
  auto tls = BuildTLSConfig(o);
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().Message(), "unable to read cert file: open " + o.cert + ": No such file or directory");
  // ToDialOptions must pass the TLS error on with the same text.
  auto dial = ToDialOptions(o);
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().Message(), tls.error().Message());

  o.cert = Write("junk.pem", "not a certificate\n");
  tls = BuildTLSConfig(o);
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().Message(), "unable to parse cert file \"" + o.cert + "\"");

  // Skipping verification reads no file and sets no server name, but keeps the connection check.
  o.cert_skip_verify = true;
  // The cert path still names the junk file that failed a moment ago, so success proves that it
  // was not read.
  tls = BuildTLSConfig(o);
  ASSERT_TRUE(tls) << tls.error().Message();
  EXPECT_TRUE(tls->skip_verify);
  EXPECT_TRUE(tls->root_certs.empty());
  EXPECT_TRUE(tls->server_name.empty());
  ASSERT_TRUE(tls->verify_connection);
  // False means that the check reported no error; the call also sets the flag tested next.
  EXPECT_FALSE(tls->verify_connection(ConnectionState{}));
  EXPECT_TRUE(verified);
}

TEST(StatusErrorTest, CarriesTheCodeAndItsName) {
  Error err = StatusError(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "connection refused"));
  EXPECT_EQ(err.Message(), "rpc error: code = Unavailable desc = connection refused");
  // The numeric value of UNAVAILABLE, kept on the error so that callers need not parse the text.
  EXPECT_EQ(errors::StatusCode(err), 14);
  EXPECT_FALSE(StatusError(::grpc::Status::OK));
}

}  // namespace
}  // namespace quorv::delivery::grpc
