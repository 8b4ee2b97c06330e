/*
 * Checks the OTLP trace receiver at two levels. The HTTP tests build a request in memory, pass it
 * straight to the handler and read back the response, while the receiver tests bind real loopback
 * ports and go through a gRPC channel or an HTTP client. Both levels end in a recording consumer,
 * which keeps what was delivered and can be told to answer with an error. The assertions therefore
 * cover both the reply a client sees and whether the request got through to the consumer.
 */
#include "traces/receivers/otlp_receiver.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/bytes/testing/deflate.h"
#include "core/http/testing/test_server.h"
#include "traces/receivers/inbound.h"
#include "traces/receivers/testing/recording_consumer.h"
#include "wire/otlp/json.h"

namespace quorv::traces::receivers {
namespace {

namespace otlp = wire::otlp;
using testing::RecordingConsumer;

// Both ids get a nonzero last byte, so the trace id reads as 31 zeros and a 1 in hex. Every call
// builds an equal value for the same name, which lets a test marshal one copy and compare the
// decoded request with a second one.
otlp::ExportTraceServiceRequest OneSpan(std::string name) {
  otlp::ExportTraceServiceRequest td;
  auto& rs = td.resource_spans.emplace_back();
  rs.resource.attributes.push_back({"service.name", otlp::AnyValue::String("svc")});
  auto& s = rs.scope_spans.emplace_back().spans.emplace_back();
  s.trace_id[15] = 1;
  s.span_id[7] = 2;
  s.name = std::move(name);
  return td;
}

// The default limit is 1 << 20, or 1,048,576 bytes, so the 2 << 20 byte bodies used below are
// twice what is allowed.
http::Response Serve(TracesConsumer& c, std::string method, std::string content_type, std::string body,
                     std::string encoding = "", uint64_t limit = 1 << 20) {
  http::Request req;
  req.method = std::move(method);
  req.path = "/v1/traces";
  // An empty argument leaves the header out altogether instead of sending it blank; the "no
  // content type" case depends on that.
  if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
  if (!encoding.empty()) req.headers.Set("Content-Encoding", encoding);
  req.body = std::move(body);
  http::Response resp;
  ServeOTLPTraces(c, limit, req, resp);
  return resp;
}

// The success reply follows the request's encoding. A protobuf response with no fields set
// marshals to zero bytes, so its body is empty, while the same message in JSON is "{}".
TEST(OTLPHTTPTest, AcceptsProtobufAndJSONAndAnswersInKind) {
  RecordingConsumer c;
  const std::string proto = OneSpan("a").Marshal();
  auto r1 = Serve(c, "POST", "application/x-protobuf", proto);
  EXPECT_EQ(r1.status(), 200);
  EXPECT_EQ(r1.headers().Get("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(r1.body(), "");
  auto r2 = Serve(c, "POST", "application/x-protobuf", bytes::testing::Gzip(proto), "gzip");
  EXPECT_EQ(r2.status(), 200);
  // The media type is matched without regard to case, and the charset parameter does not prevent
  // the match. The reply still carries the plain lowercase type.
  auto r3 = Serve(c, "POST", "Application/JSON; charset=utf-8",
                  R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":"000000000000000000000000000000ff",
                      "spanId":"00000000000000ff","name":"j"}]}]}]})");
  EXPECT_EQ(r3.status(), 200);
  EXPECT_EQ(r3.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(r3.body(), "{}");
  // An empty request is a success too.
  EXPECT_EQ(Serve(c, "POST", "application/x-protobuf", "").status(), 200);

  auto got = c.requests();
  // Four deliveries for four posts: the empty body also reaches the consumer, as a request with no
  // resource spans.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], OneSpan("a"));
  EXPECT_EQ(got[1], OneSpan("a"));
  EXPECT_EQ(got[2].resource_spans.at(0).scope_spans.at(0).spans.at(0).name, "j");
  EXPECT_TRUE(got[3].resource_spans.empty());
}

// Each refusal must happen before delivery, so every case gets its own consumer and ends by
// checking that it recorded nothing.
TEST(OTLPHTTPTest, RefusedRequests) {
  struct Case {
    const char* name;
    std::string method, content_type, body, encoding;
    int status;
    std::string body_has;
  };
  const std::string proto = OneSpan("a").Marshal();
  // For JSON replies body_has is searched for in the raw text, which is why the quotes around br
  // are written with the backslashes that JSON escaping adds. The last case is small on the wire
  // and passes 1 MiB only when inflated, so it shows that the limit also covers the decompressed
  // size.
  const std::vector<Case> cases = {
      {"GET", "GET", "application/x-protobuf", "", "", 405, "405 method not allowed, supported: [POST]"},
      {"text body", "POST", "text/plain", "x", "", 415,
       "415 unsupported media type, supported: [application/json, application/x-protobuf]"},
      {"no content type", "POST", "", proto, "", 415, "415 unsupported media type"},
      {"bad protobuf", "POST", "application/x-protobuf", "\x0a\x05", "", 400, "unexpected EOF"},
      {"bad JSON", "POST", "application/json", "{", "", 400, "invalid JSON"},
      {"bad gzip", "POST", "application/x-protobuf", "not gzip", "gzip", 400, "gzip"},
      {"unknown encoding", "POST", "application/json", "{}", "br", 400, "unsupported Content-Encoding \\\"br\\\""},
      {"too large", "POST", "application/x-protobuf", std::string(2 << 20, '\0'), "", 413, "too large"},
      {"too large once inflated", "POST", "application/x-protobuf", bytes::testing::Gzip(std::string(2 << 20, '\0')),
       "gzip", 413, "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingConsumer consumer;
    auto r = Serve(consumer, c.method, c.content_type, c.body, c.encoding);
    EXPECT_EQ(r.status(), c.status);
    if (c.status == 400 && c.content_type == "application/json") {
      // The error body is a google.rpc.Status in the request's encoding.
      EXPECT_EQ(r.headers().Get("Content-Type"), "application/json");
      EXPECT_NE(r.body().find(R"("code":3)"), std::string::npos) << r.body();
    }
    if (c.status == 400 && c.content_type == "application/x-protobuf") {
      otlp::RPCStatus st;
      // A returned Error converts to true on failure, so ASSERT_FALSE means that the status
      // decoded. The message is then compared as a decoded field, not as raw protobuf bytes.
      ASSERT_FALSE(
          st.Unmarshal(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(r.body().data()), r.body().size())));
      EXPECT_EQ(st.code, 3);
      EXPECT_NE(st.message.find(c.body_has), std::string::npos) << st.message;
    } else {
      // The 405, 413 and 415 replies are compared as raw text even when the request was protobuf;
      // only the 400 replies to protobuf are decoded first.
      EXPECT_NE(r.body().find(c.body_has), std::string::npos) << r.body();
    }
    EXPECT_TRUE(consumer.requests().empty());
  }
}

TEST(OTLPHTTPTest, ConsumerErrorsBecomeStatuses) {
  struct Case {
    const char* name;
    Error err;
    int status;
    int code;
  };
  // A plain error becomes 503 with code 14, and wrapping it in Permanent turns it into 400 with
  // code 3. An error that has its own status code keeps that code in the body and selects the HTTP
  // status by it: 8 gives 429, 16 gives 401, 13 gives 500 and 4 gives 503.
  const std::vector<Case> cases = {
      {"plain error is retryable", errors::New("queue busy"), 503, 14},
      {"permanent", Permanent(errors::New("bad data")), 400, 3},
      {"resource exhausted", errors::WithStatusCode(8, "slow down"), 429, 8},
      {"unauthenticated", errors::WithStatusCode(16, "who"), 401, 16},
      {"internal", errors::WithStatusCode(13, "bug"), 500, 13},
      {"deadline", errors::WithStatusCode(4, "late"), 503, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingConsumer consumer;
    consumer.Answer(c.err);
    // "{}" decodes to an empty request, so the consumer's answer is the only source of failure
    // here.
    auto r = Serve(consumer, "POST", "application/json", "{}");
    EXPECT_EQ(r.status(), c.status);
    nlohmann::json j = nlohmann::json::parse(r.body());
    EXPECT_EQ(j["code"], c.code);
    EXPECT_EQ(j["message"], c.err.Message());
  }
}

// A started receiver, with both protocols on free loopback ports.
struct Started {
  std::shared_ptr<RecordingConsumer> consumer = std::make_shared<RecordingConsumer>();
  std::unique_ptr<TracesReceiver> receiver;
  // Points into the object that receiver owns, so it is valid only as long as receiver is.
  OTLPReceiver* otlp = nullptr;

  // Uses EXPECT throughout because the fatal ASSERT macros return from the function and cannot be
  // used in a constructor.
  explicit Started(uint32_t max_streams = 0) {
    config::OTelReceiverConfiguration cfg;
    cfg.enabled = true;
    cfg.listen_address = "127.0.0.1:0";
    cfg.http_enabled = true;
    cfg.http_listen_address = "127.0.0.1:0";
    cfg.max_streams = max_streams;
    auto setup = inbound::NewOtelReceiverConfig(cfg);
    EXPECT_TRUE(setup.has_value());
    ReceiverSettings settings{{"otlp", "traces"}, log::Logger(), {}};
    auto r = setup->factory->CreateTracesReceiver(settings, *setup->config, consumer);
    EXPECT_TRUE(r.has_value());
    receiver = std::move(*r);
    EXPECT_FALSE(receiver->Start(nullptr));
    // The bound addresses are on the OTLPReceiver interface, while the factory returns the base
    // type. They are read after Start, since port 0 is replaced by a real port only on binding.
    otlp = dynamic_cast<OTLPReceiver*>(receiver.get());
  }
};

// Sends raw bytes through a generic stub, so a test can use malformed messages and method names
// that no generated client would produce. The response bytes are dropped and only the status is
// returned.
grpc::Status Call(const std::string& address, const std::string& method, const std::string& bytes, bool gzip = false) {
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  // Bounds the wait below: an unanswered call ends with a deadline error, and the callback still
  // runs.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  if (gzip) ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  grpc::Slice slice(bytes);
  grpc::ByteBuffer req(&slice, 1);
  grpc::ByteBuffer resp;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status result;
  grpc::StubOptions options;
  stub.UnaryCall(&ctx, method, options, &req, &resp, [&](grpc::Status s) {
    // Notifying while the lock is held matters because mu, cv and done live on the caller's stack.
    // The waiter cannot see done and return, destroying them, until the callback has let go of the
    // mutex.
    std::lock_guard lock(mu);
    result = std::move(s);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  return result;
}

TEST(OTLPReceiverTest, GRPCExport) {
  Started s;
  const std::string addr = s.otlp->GRPCAddress();
  ASSERT_NE(addr.find("127.0.0.1:"), std::string::npos);

  EXPECT_TRUE(Call(addr, std::string(kOTLPExportMethod), OneSpan("plain").Marshal()).ok());
  EXPECT_TRUE(Call(addr, std::string(kOTLPExportMethod), OneSpan("zipped").Marshal(), true).ok());
  ASSERT_TRUE(s.consumer->WaitFor(2));
  EXPECT_EQ(s.consumer->requests()[0], OneSpan("plain"));
  EXPECT_EQ(s.consumer->requests()[1], OneSpan("zipped"));

  EXPECT_EQ(Call(addr, "/other.Service/Export", "").error_code(), grpc::StatusCode::UNIMPLEMENTED);
  auto bad = Call(addr, std::string(kOTLPExportMethod), "\x0a\x05");
  EXPECT_EQ(bad.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_NE(bad.error_message().find("unexpected EOF"), std::string::npos);
  // Over the 4 MiB default: refused before it reaches the consumer.
  otlp::ExportTraceServiceRequest big = OneSpan(std::string(5 << 20, 'x'));
  EXPECT_EQ(Call(addr, std::string(kOTLPExportMethod), big.Marshal()).error_code(),
            grpc::StatusCode::RESOURCE_EXHAUSTED);

  // From here on the consumer refuses what it receives. The plain error maps to the retryable
  // UNAVAILABLE, the permanent one to INVALID_ARGUMENT with its message unchanged.
  s.consumer->Answer(errors::New("busy"));
  EXPECT_EQ(Call(addr, std::string(kOTLPExportMethod), OneSpan("x").Marshal()).error_code(),
            grpc::StatusCode::UNAVAILABLE);
  s.consumer->Answer(Permanent(errors::New("never")));
  auto perm = Call(addr, std::string(kOTLPExportMethod), OneSpan("x").Marshal());
  EXPECT_EQ(perm.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(perm.error_message(), "never");
  // Two accepted calls plus the two the consumer answered with errors make four. The unknown
  // method, the malformed body and the oversized message never reached it.
  EXPECT_EQ(s.consumer->requests().size(), 4u);

  EXPECT_FALSE(s.receiver->Shutdown());
  // A repeated Shutdown must also report no error.
  EXPECT_FALSE(s.receiver->Shutdown());
}

TEST(OTLPReceiverTest, HTTPServesTheTracesPathOnly) {
  Started s;
  const std::string addr = s.otlp->HTTPAddress();
  const auto port = static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  http::testing::TestClient client(port);
  const std::string body = OneSpan("h").Marshal();
  auto ok = client.Do("POST", "/v1/traces", body, "Content-Type: application/x-protobuf\r\n");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->result_int(), 200);
  auto other = client.Do("POST", "/v1/metrics", body, "Content-Type: application/x-protobuf\r\n");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->result_int(), 404);
  ASSERT_TRUE(s.consumer->WaitFor(1));
  // Still one request: the body posted to the other path was valid, yet was not delivered.
  EXPECT_EQ(s.consumer->requests().size(), 1u);
}

TEST(OTLPReceiverTest, ATakenPortFailsTheStart) {
  Started first;
  config::OTelReceiverConfiguration cfg;
  cfg.enabled = true;
  // Reuses the exact address that first is bound to; first stays alive to the end of the test, so
  // the port remains occupied.
  cfg.listen_address = first.otlp->GRPCAddress();
  auto setup = inbound::NewOtelReceiverConfig(cfg);
  ASSERT_TRUE(setup.has_value());
  auto r = setup->factory->CreateTracesReceiver({}, *setup->config, std::make_shared<RecordingConsumer>());
  ASSERT_TRUE(r.has_value());
  Error err = (*r)->Start(nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(cfg.listen_address), std::string::npos) << err.Message();

  // With gRPC off, the second failure can come only from the HTTP listener.
  cfg.enabled = false;
  cfg.http_enabled = true;
  cfg.http_listen_address = first.otlp->HTTPAddress();
  setup = inbound::NewOtelReceiverConfig(cfg);
  r = setup->factory->CreateTracesReceiver({}, *setup->config, std::make_shared<RecordingConsumer>());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)->Start(nullptr));
}

}  // namespace
}  // namespace quorv::traces::receivers
