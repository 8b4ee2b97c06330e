#include "delivery/clients/gateway/unary_call.h"

#include <gtest/gtest.h>

#include <future>

#include "delivery/clients/gateway/client.h"
#include "delivery/clients/gateway/framed_snappy.h"
#include "delivery/components/grpc_client_conn_pool.h"
#include "delivery/testing/fake_backend.h"

namespace quorv::delivery::clients::gateway {
namespace {

using testing::FakeBackend;

instrument::pair::Options Instruments() {
  instrument::pair::Options o;
  o.default_options = instrument::NewOptions().SetLogger(log::Nop());
  o.extended_options = o.default_options;
  return o;
}

grpc::ClientOptions LocalOptions(const std::string& address) {
  env::Env e;
  e.api_token = "gw-token";
  e.user_agent = "quorvcollector/test";
  e.kubernetes_cluster_name = "c1";
  auto o = components::LocalGRPCOptions(config::BackendConfiguration{}, e, Instruments(), std::nullopt, address);
  EXPECT_TRUE(o) << o.error().Message();
  return *o;
}

std::string Meta(const testing::ReceivedCall& call, const std::string& key) {
  auto it = call.metadata.find(key);
  return it == call.metadata.end() ? "<none>" : it->second;
}

TEST(SnappyUnaryConnTest, GetConfigurationOverH2CCarriesTheConnectionMetadata) {
  FakeBackend backend;
  ::gateway::GetConfigurationResponse want;
  want.mutable_metric_push_timeout()->set_seconds(7);
  want.add_datadog_forwarder_metric_name_include_list("dd.*");
  backend.SetConfiguration(want);

  auto conn = SnappyUnaryConn::New(LocalOptions(backend.Address()));
  ASSERT_TRUE(conn) << conn.error().Message();
  auto client = NewClient(std::shared_ptr<SnappyUnaryConn>(std::move(*conn)),
                          {.metadata_kv_pairs = {{"quorvant-collector-destination", "tenant"}}});
  auto got = client->GetConfiguration(Context());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->metric_push_timeout().seconds(), 7);
  ASSERT_EQ(got->datadog_forwarder_metric_name_include_list_size(), 1);

  auto calls = backend.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/gateway.Gateway/GetConfiguration");
  EXPECT_EQ(Meta(calls[0], "api-token"), "gw-token");
  EXPECT_EQ(Meta(calls[0], "quorvant-collector-destination"), "tenant");
  EXPECT_EQ(Meta(calls[0], "quorvant-collector-cluster"), "c1");
  EXPECT_EQ(Meta(calls[0], "grpc-encoding"), "snappy");
  EXPECT_TRUE(Meta(calls[0], "user-agent").starts_with("quorvcollector/test")) << Meta(calls[0], "user-agent");
}

TEST(SnappyUnaryConnTest, ErrorsCarryTheirGRPCCode) {
  FakeBackend backend;
  backend.PushStatuses({::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED, "bad token: 100% wrong")});
  auto conn = SnappyUnaryConn::New(LocalOptions(backend.Address()));
  ASSERT_TRUE(conn);
  auto r = (*conn)->Invoke(Context(), std::string(kGetConfigurationMethod), "", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::StatusCode(r.error()), ::grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_NE(r.error().Message().find("bad token: 100% wrong"), std::string::npos) << r.error().Message();

  // An unknown method is the server's Unimplemented.
  r = (*conn)->Invoke(Context(), "/gateway.Gateway/Nope", "", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::StatusCode(r.error()), ::grpc::StatusCode::UNIMPLEMENTED);

  // The deadline goes to the server as grpc-timeout and bounds the call here.
  backend.SetDelay(std::chrono::milliseconds(2000));
  r = (*conn)->Invoke(Context().WithTimeout(std::chrono::milliseconds(100)), std::string(kGetConfigurationMethod), "",
                      {});
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::StatusCode(r.error()), ::grpc::StatusCode::DEADLINE_EXCEEDED) << r.error().Message();
  backend.SetDelay(std::chrono::milliseconds(0));

  // A caller's cancellation ends the call.
  backend.Hold();
  Context ctx;
  std::promise<Result<std::string>> p;
  (*conn)->InvokeAsync(ctx, std::string(kGetConfigurationMethod), "", {},
                       [&p](Result<std::string> out) { p.set_value(std::move(out)); });
  ctx.Cancel();
  auto cancelled = p.get_future().get();
  backend.Release();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Message(), "context canceled");
}

TEST(SnappyUnaryConnTest, NothingListeningIsUnavailable) {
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
  opts.headers["x-extra"] = "a\r\nx-evil: 1";
  auto conn = SnappyUnaryConn::New(opts);
  EXPECT_FALSE(conn);

  for (const char* address : {"no-port", "host:", "http://h:1/x", "h:1/path"}) {
    EXPECT_FALSE(SnappyUnaryConn::New(LocalOptions(address))) << address;
  }
  auto ok = SnappyUnaryConn::New(LocalOptions("127.0.0.1:1"));
  ASSERT_TRUE(ok);
  auto r = (*ok)->Invoke(Context(), std::string(kGetConfigurationMethod), "", {{"k", "v\nx: y"}});
  EXPECT_FALSE(r);
}

TEST(ResponseMessageTest, Cases) {
  const std::string framed = FrameMessage(EncodeFramedSnappy(std::string(1000, 'a')), true);
  struct Case {
    const char* name;
    std::string body;
    std::string encoding;
    bool ok;
    std::string want;
  };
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
    if (!got) {
      EXPECT_TRUE(errors::StatusCode(got.error()).has_value()) << c.name;
    }
  }
  auto big = ReadResponseMessage(FrameMessage(std::string(100, 'x'), false), "", 99);
  ASSERT_FALSE(big);
  EXPECT_EQ(errors::StatusCode(big.error()), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST(ResponseMessageTest, GRPCMessageAndHTTPStatus) {
  EXPECT_EQ(DecodeGRPCMessage("a%20b%25c"), "a b%c");
  EXPECT_EQ(DecodeGRPCMessage("50%"), "50%");
  EXPECT_EQ(DecodeGRPCMessage("%zz%4"), "%zz%4");
  EXPECT_EQ(CodeFromHTTPStatus(503), ::grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(CodeFromHTTPStatus(401), ::grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(CodeFromHTTPStatus(500), ::grpc::StatusCode::UNKNOWN);
}

}  // namespace
}  // namespace quorv::delivery::clients::gateway
