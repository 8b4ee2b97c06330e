/*
 * Exercises the hand-made gRPC connection end to end against in-process servers, then its body,
 * message and status helpers directly. Gateway serves the reply a test stores with Set, after the
 * delay of SetDelay, and records the calls, so a test sets the reply, makes the call, then
 * inspects both the result and what the server received. Its handler and the test share the reply
 * and the delay under one mutex. The TLS and no-listener tests use FakeBackend instead, where the
 * outcome is decided while connecting. Failures are mostly judged by their gRPC code and, where
 * the text matters, by a part of the message.
 */
#include "delivery/clients/gateway/unary_call.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "delivery/clients/gateway/client.h"
#include "delivery/clients/gateway/framed_snappy.h"
#include "delivery/components/grpc_client_conn_pool.h"
#include "delivery/testing/fake_backend.h"
#include "delivery/testing/snappy_grpc_server.h"

namespace quorv::delivery::clients::gateway {
namespace {

using testing::FakeBackend;

// Options with a fixed token, user agent and cluster name, which the metadata test looks for again
// in the headers the server received. Success is expected for whatever address is given, so a
// malformed address has to come through here and be refused by SnappyUnaryConn::New.
grpc::ClientOptions LocalOptions(const std::string& address) {
  const instrument::Options quiet = instrument::NewOptions().SetLogger(log::Nop());
  env::Env e;
  e.api_token = "gw-token";
  e.user_agent = "quorvcollector/test";
  e.kubernetes_cluster_name = "c1";
  auto o = components::LocalGRPCOptions(config::BackendConfiguration{}, e,
                                        {.default_options = quiet, .extended_options = quiet}, std::nullopt, address);
  EXPECT_TRUE(o) << o.error().Message();
  return *o;
}

std::string Header(const testing::SnappyCall& call, const std::string& key) {
  auto it = call.headers.find(key);
  return it == call.headers.end() ? "<none>" : it->second;
}

// A gateway whose answers the test sets: a configuration, or a status; with a delay.
struct Gateway {
  // The mutex, reply and delay are declared before the server because its handler uses them: they
  // exist before it can run, and are destroyed only after the server, as members go in reverse
  // order.
  absl::Mutex mu;
  testing::SnappyReply reply ABSL_GUARDED_BY(mu);
  absl::Duration delay ABSL_GUARDED_BY(mu) = absl::ZeroDuration();
  testing::SnappyGRPCServer server{[this](const testing::SnappyCall&) {
    absl::Duration d;
    testing::SnappyReply r;
    {
      absl::MutexLock lock(&mu);
      d = delay;
      r = reply;
    }
    // Sleeps on copies with the lock released; otherwise Set and SetDelay would block for as long
    // as a delayed answer is pending.
    absl::SleepFor(d);
    return r;
  }};
  void Set(testing::SnappyReply r) {
    absl::MutexLock lock(&mu);
    reply = std::move(r);
  }
  void SetDelay(absl::Duration d) {
    absl::MutexLock lock(&mu);
    delay = d;
  }
};

TEST(SnappyUnaryConnTest, GetConfigurationOverH2CCarriesTheConnectionMetadata) {
  Gateway gw;
  ::gateway::GetConfigurationResponse want;
  want.mutable_metric_push_timeout()->set_seconds(7);
  want.add_datadog_forwarder_metric_name_include_list(std::string(300, 'd'));  // something to compress
  gw.Set({.message = want.SerializeAsString(), .compress = true});

  auto conn = SnappyUnaryConn::New(LocalOptions(gw.server.Address()));
  ASSERT_TRUE(conn) << conn.error().Message();
  // Shared because the connection is used twice: by the gateway client and, at the end of the
  // test, directly through Invoke.
  std::shared_ptr<SnappyUnaryConn> shared(std::move(*conn));
  auto client = NewClient(shared, {.metadata_kv_pairs = {{"quorvant-collector-destination", "tenant"}}});
  auto got = client->GetConfiguration(Context());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->metric_push_timeout().seconds(), 7);
  ASSERT_EQ(got->datadog_forwarder_metric_name_include_list_size(), 1);

  // An answer sent uncompressed is read as well; the connection is reused.
  gw.Set({.message = want.SerializeAsString(), .compress = false});
  auto plain = client->GetConfiguration(Context());
  ASSERT_TRUE(plain) << plain.error().Message();

  auto calls = gw.server.Calls();
  ASSERT_EQ(calls.size(), 2u);
  const auto& c = calls[0];
  EXPECT_EQ(c.method, "/gateway.Gateway/GetConfiguration");
  EXPECT_EQ(Header(c, "content-type"), "application/grpc");
  EXPECT_EQ(Header(c, "te"), "trailers");
  EXPECT_EQ(Header(c, "grpc-encoding"), "snappy");
  EXPECT_EQ(Header(c, "grpc-accept-encoding"), "snappy");
  // In gRPC's notation m stands for milliseconds, so this is 30 seconds, sent although the test's
  // context was given no timeout.
  EXPECT_EQ(Header(c, "grpc-timeout"), "30000m");
  EXPECT_EQ(Header(c, "api-token"), "gw-token");
  // This pair was given to NewClient, while the token, cluster and user agent come from
  // LocalOptions: both sources must end up in the same call.
  EXPECT_EQ(Header(c, "quorvant-collector-destination"), "tenant");
  EXPECT_EQ(Header(c, "quorvant-collector-cluster"), "c1");
  EXPECT_EQ(Header(c, "user-agent"), "quorvcollector/test");
  EXPECT_EQ(c.message, "");

  // A request message with content goes compressed.
  auto echo = shared->Invoke(Context(), "/test.Echo/Echo", std::string(5000, 'e'), {});
  ASSERT_TRUE(echo) << echo.error().Message();
  calls = gw.server.Calls();
  // The server's list grows across the whole test, so the echo call is the third entry, at index
  // 2.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[2].compressed);
  EXPECT_EQ(calls[2].message, std::string(5000, 'e'));
}

TEST(SnappyUnaryConnTest, ErrorsCarryTheirGRPCCode) {
  Gateway gw;
  auto conn = SnappyUnaryConn::New(LocalOptions(gw.server.Address()));
  ASSERT_TRUE(conn);
  // Blocks until the call ends, so each reply set below is in place before the call that reads it
  // and is not replaced under it.
  auto call = [&](const Context& ctx) { return (*conn)->Invoke(ctx, std::string(kGetConfigurationMethod), "", {}); };

  // The status in the trailers, its message percent-decoded.
  gw.Set({.grpc_status = 7, .grpc_message = "bad token: 100%25 wrong"});
  auto r = call(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::StatusCode(r.error()), ::grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_NE(r.error().Message().find("bad token: 100% wrong"), std::string::npos) << r.error().Message();

  // The same as a trailers-only answer.
  gw.Set({.grpc_status = 16, .grpc_message = "who%3F", .trailers_only = true});
  r = call(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::StatusCode(r.error()), ::grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_NE(r.error().Message().find("who?"), std::string::npos) << r.error().Message();

  // An HTTP status other than 200 maps to its code.
  gw.Set({.grpc_status = 0, .compress = false, .http_status = 503});
  r = call(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::StatusCode(r.error()), ::grpc::StatusCode::UNAVAILABLE) << r.error().Message();

  // A status out of range is Unknown.
  gw.Set({.grpc_status = 99});
  r = call(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::StatusCode(r.error()), ::grpc::StatusCode::UNKNOWN) << r.error().Message();

  // The deadline bounds the call.
  gw.Set({.message = "", .compress = false});
  // At 1500 ms the server is still asleep when the 100 ms deadline passes, so the answer cannot
  // win the race. The delay stays in force for the cancellation below, for the same reason.
  gw.SetDelay(absl::Milliseconds(1500));
  r = call(Context().WithTimeout(std::chrono::milliseconds(100)));
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::StatusCode(r.error()), ::grpc::StatusCode::DEADLINE_EXCEEDED) << r.error().Message();

  // A caller's cancellation ends the call.
  Context ctx;
  // The callback holds the promise by reference, so the promise must live until the callback has
  // run; the get() below waits for that.
  std::promise<Result<std::string>> p;
  (*conn)->InvokeAsync(ctx, std::string(kGetConfigurationMethod), "", {},
                       [&p](Result<std::string> out) { p.set_value(std::move(out)); });
  ctx.Cancel();
  auto cancelled = p.get_future().get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Message(), "context canceled");
  gw.SetDelay(absl::ZeroDuration());
}

// The certificate check runs inside the TLS handshake, before any request byte goes out.
TEST(SnappyUnaryConnTest, TLSChecksTheGatewayCertificateInTheHandshake) {
  struct Case {
    std::vector<std::string> dns;
    std::string server_name;
    bool check_passes;
  };
  // In both cases the certificate matches the server name asked for, so an ordinary name check has
  // nothing to object to. What sets the second apart is the verify_connection hook, which must
  // refuse a name outside quorvant.com.
  const std::vector<Case> cases = {
      {{"gw.quorvant.com"}, "gw.quorvant.com", true},
      {{"evil.example.com"}, "evil.example.com", false},
  };
  for (const auto& c : cases) {
    auto cert = testing::SelfSignedCertificate(c.dns);
    FakeBackend backend(cert);
    const std::string cert_file = ::testing::TempDir() + "/gateway-ca.pem";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // New is given its path.
    std::ofstream(cert_file) << cert.cert_pem;
    grpc::ClientOptions o = LocalOptions(backend.Address());
    o.insecure = false;
    o.cert = cert_file;
    o.server_name_override = c.server_name;
    o.verify_connection = components::NewVerifyQuorvantGatewayAddrFn();
    auto conn = SnappyUnaryConn::New(o);
    ASSERT_TRUE(conn) << conn.error().Message();
    auto r = (*conn)->Invoke(Context(), std::string(kGetConfigurationMethod), "", {});
    if (c.check_passes) {
      // The call itself may still fail, as the backend is not set up here to answer this method.
      // The case requires only that the error is not about the certificate.
      EXPECT_TRUE(r || r.error().Message().find("server certificate") == std::string::npos) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("server certificate is not for quorvant.com"), std::string::npos)
        << r.error().Message();
    EXPECT_EQ(errors::StatusCode(r.error()), ::grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(backend.CallCount(), 0u);  // nothing was sent, the token least of all
  }
}

TEST(SnappyUnaryConnTest, NothingListeningIsUnavailable) {
  // Gets a port with no listener: the backend binds one, reports it and is destroyed at the end of
  // the block, before the connection is made.
  int port = 0;
  {
    FakeBackend gone;
    port = gone.Port();
  }
  auto conn = SnappyUnaryConn::New(LocalOptions("127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(conn);
  auto r = (*conn)->Invoke(Context(), std::string(kGetConfigurationMethod), "", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::StatusCode(r.error()), ::grpc::StatusCode::UNAVAILABLE) << r.error().Message();
}

TEST(SnappyUnaryConnTest, RefusesHeaderInjectionAndBadAddresses) {
  auto opts = LocalOptions("127.0.0.1:1");
  // Put into a header line as it is, the CR LF would end x-extra and start a second header,
  // x-evil. New must refuse the options as a whole.
  opts.headers["x-extra"] = "a\r\nx-evil: 1";
  auto conn = SnappyUnaryConn::New(opts);
  EXPECT_FALSE(conn);

  // In turn: no port at all, an empty port, a scheme and path around the address, and a path after
  // the port.
  for (const char* address : {"no-port", "host:", "http://h:1/x", "h:1/path"}) {
    EXPECT_FALSE(SnappyUnaryConn::New(LocalOptions(address))) << address;
  }
  auto ok = SnappyUnaryConn::New(LocalOptions("127.0.0.1:1"));
  ASSERT_TRUE(ok);
  // Metadata passed with a call is unknown to New, so a line break in it can first be met in
  // Invoke; here it is a bare LF without the CR.
  auto r = (*ok)->Invoke(Context(), std::string(kGetConfigurationMethod), "", {{"k", "v\nx: y"}});
  EXPECT_FALSE(r);
}

TEST(ResponseMessageTest, Cases) {
  // Two layers: the framed snappy stream inside, the gRPC prefix with its compressed flag set
  // outside.
  const std::string framed = FrameMessage(EncodeFramedSnappy(std::string(1000, 'a')), true);
  struct Case {
    const char* name;
    std::string body;
    std::string encoding;
    bool ok;
    std::string want;
  };
  // A gRPC prefix is 5 bytes: one for the flag, four for the length. "short prefix" has 3 of them,
  // with the size given explicitly since a C string would end at the first zero. "short message"
  // cuts the 8 bytes of "abc" to 7, so the prefix promises 3 bytes and 2 follow. "bad flag"
  // replaces the first byte with 2, where gRPC knows 0 and 1.
  const std::vector<Case> cases = {
      {"plain", FrameMessage("abc", false), "", true, "abc"},
      {"empty message", FrameMessage("", false), "", true, ""},
      {"snappy", framed, "snappy", true, std::string(1000, 'a')},
      {"compressed but identity", framed, "identity", false, ""},
      {"compressed without encoding", framed, "", false, ""},
      {"no message", "", "", false, ""},
      {"short prefix", std::string("\0\0\0", 3), "", false, ""},
      {"short message", FrameMessage("abc", false).substr(0, 7), "", false, ""},
      {"two messages", FrameMessage("a", false) + FrameMessage("b", false), "", false, ""},
      {"bad flag", "\x02" + FrameMessage("a", false).substr(1), "", false, ""},
      {"corrupt stream", FrameMessage("garbage!", true), "snappy", false, ""},
  };
  for (const auto& c : cases) {
    auto got = ReadResponseMessage(c.body, c.encoding, 1 << 20);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.name;
    }
    // A failure without a gRPC code would leave the caller nothing to classify, so each failing
    // case must carry one.
    if (!got) {
      EXPECT_TRUE(errors::StatusCode(got.error()).has_value()) << c.name;
    }
  }
  // One byte over the limit: a message of 100 bytes against a max_size of 99, uncompressed, so its
  // size in the body is its real size.
  auto big = ReadResponseMessage(FrameMessage(std::string(100, 'x'), false), "", 99);
  ASSERT_FALSE(big);
  EXPECT_EQ(errors::StatusCode(big.error()), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST(ResponseMessageTest, GRPCMessageAndHTTPStatus) {
  // Decoding is a single pass: "%25c" becomes "%c" and is not looked at again.
  EXPECT_EQ(DecodeGRPCMessage("a%20b%25c"), "a b%c");
  EXPECT_EQ(DecodeGRPCMessage("50%"), "50%");
  // "zz" are not hex digits and "%4" lacks its second one, so both stay as they are.
  EXPECT_EQ(DecodeGRPCMessage("%zz%4"), "%zz%4");
  EXPECT_EQ(CodeFromHTTPStatus(503), ::grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(CodeFromHTTPStatus(401), ::grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(CodeFromHTTPStatus(500), ::grpc::StatusCode::UNKNOWN);
}

}  // namespace
}  // namespace quorv::delivery::clients::gateway
