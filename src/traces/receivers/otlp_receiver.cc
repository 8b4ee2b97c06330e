/*
 * Receives OTLP trace exports over gRPC and HTTP and hands each decoded request to one
 * TracesConsumer, whose error decides the reply. OTLPFactory checks a configuration and builds
 * OTLPReceiverImpl, which owns both listeners under one mutex. On the gRPC side ExportServer runs
 * each call as a small state machine on a completion queue; on the HTTP side the handler calls
 * ServeOTLPTraces. The gRPC shut-down has a fixed order: no new requests, then the server, then
 * the queue, then the objects.
 */
#include "traces/receivers/otlp_receiver.h"

#include <absl/strings/ascii.h>
#include <absl/synchronization/mutex.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <thread>

#include "core/http/listener.h"
#include "core/os/thread_name.h"
#include "delivery/grpccodec/codec.h"
#include "traces/receivers/http_serving.h"
#include "wire/otlp/json.h"

namespace quorv::traces::receivers {
namespace {

namespace otlp = wire::otlp;

constexpr std::string_view kProtobufType = "application/x-protobuf";
constexpr std::string_view kJSONType = "application/json";
constexpr uint64_t kDefaultGRPCMaxRecvMiB = 4;

// "application/json; charset=utf-8" -> "application/json".
std::string MediaType(std::string_view content_type) {
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && absl::ascii_isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && absl::ascii_isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  std::string out(t);
  absl::AsciiStrToLower(&out);
  return out;
}

// The body is an RPCStatus in the encoding of the request, so a JSON client gets a JSON error; the
// HTTP status and the gRPC code inside the body are given separately.
void WriteStatus(http::Response& response, bool json, int http_status, int grpc_code, std::string message) {
  otlp::RPCStatus st{grpc_code, std::move(message)};
  response.SetStatus(http_status);
  response.headers().Set("Content-Type", json ? kJSONType : kProtobufType);
  response.body() = json ? otlp::MarshalJSON(st) : st.Marshal();
}

// The Export method on a completion queue of its own, drained by a few named threads. Each call reads its one
// request message, hands it over and answers by the consumer's result; any other method is UNIMPLEMENTED.
class ExportServer {
 public:
  static constexpr int kThreads = 4;

  explicit ExportServer(std::shared_ptr<TracesConsumer> consumer) : consumer_(std::move(consumer)) {}

  void Register(grpc::ServerBuilder& builder) {
    builder.RegisterAsyncGenericService(&service_);
    cq_ = builder.AddCompletionQueue();
  }

  // After the server has started.
  void Run() {
    // One request is posted per thread, and Handle posts another for each call it accepts, so the
    // number open returns to kThreads until StopRequesting.
    for (int i = 0; i < kThreads; ++i) Request();
    for (int i = 0; i < kThreads; ++i) {
      threads_.emplace_back([this, i] {
        os::SetThreadName("otlp-grpc-" + std::to_string(i));
        // Next returns false only after the queue was shut down and emptied, which is how these
        // threads end.
        void* tag = nullptr;
        bool ok = false;
        while (cq_->Next(&tag, &ok)) Handle(static_cast<Call*>(tag), ok);
      });
    }
  }

  // Stops asking for new calls; then the server's shut-down ends those in flight, and Drain empties the queue.
  void StopRequesting() {
    // Request holds the same lock while it posts, so once this returns no further RequestCall can
    // reach the queue that is about to shut down.
    absl::MutexLock lock(&mu_);
    stopping_ = true;
  }

  void Drain() {
    if (cq_) cq_->Shutdown();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  // State of one call, with its own address as the tag of its operations. At most one operation is
  // pending at a time, so no two threads handle the same Call and it needs no lock. It is created
  // in Request and deleted in Handle, after the final event or when the server shuts down before a
  // call came.
  struct Call {
    enum class State { kRequested, kReading, kFinishing };
    grpc::GenericServerContext ctx;
    grpc::GenericServerAsyncReaderWriter stream{&ctx};
    grpc::ByteBuffer request;
    grpc::ByteBuffer response;
    State state = State::kRequested;
  };

  void Request() {
    absl::MutexLock lock(&mu_);
    if (stopping_) return;
    auto* c = new Call();
    service_.RequestCall(&c->ctx, &c->stream, cq_.get(), cq_.get(), c);
  }

  void Handle(Call* c, bool ok) {
    switch (c->state) {
      case Call::State::kRequested:
        if (!ok) {  // the server is shutting down
          delete c;
          return;
        }
        // Posted before this call is worked on, so that another thread can accept the next call
        // meanwhile.
        Request();
        if (c->ctx.method() != kOTLPExportMethod) {
          Finish(c, grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + c->ctx.method()));
          return;
        }
        // The state is set before the operation starts: another thread may pick up its completion
        // before Read returns.
        c->state = Call::State::kReading;
        c->stream.Read(&c->request, c);
        return;
      case Call::State::kReading: {
        if (!ok) {
          Finish(c, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request message"));
          return;
        }
        // Decoding and the consumer run on this queue thread, so at most kThreads exports are in
        // progress and a slow consumer delays the other calls.
        grpc::Status st = Export(c->request);
        if (!st.ok()) {
          Finish(c, st);
          return;
        }
        // An empty answer (no partial success): a message of zero bytes, which a unary client must receive.
        grpc::Slice empty;
        c->response = grpc::ByteBuffer(&empty, 1);
        c->state = Call::State::kFinishing;
        c->stream.WriteAndFinish(c->response, grpc::WriteOptions(), grpc::Status::OK, c);
        return;
      }
      // The result does not matter here: whether or not the answer got out, this was the last
      // event of the call.
      case Call::State::kFinishing: delete c; return;
    }
  }

  static void Finish(Call* c, const grpc::Status& st) {
    c->state = Call::State::kFinishing;
    c->stream.Finish(st, c);
  }

  grpc::Status Export(const grpc::ByteBuffer& buf) {
    // The decoder reads the received slice in place; only a message that arrived in pieces is joined, into a
    // pooled buffer. The request owns copies of what it keeps, so nothing outlives the buffer.
    otlp::ExportTraceServiceRequest td;
    if (Error e = delivery::grpccodec::Unmarshal(buf, &td)) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "failed to decode request: " + e.Message());
    }
    // The code is derived from the consumer's error by GRPCCodeOf, as on the HTTP path, so both
    // protocols report the same failure alike.
    if (Error e = consumer_->ConsumeTraces(td)) {
      return grpc::Status(static_cast<grpc::StatusCode>(GRPCCodeOf(e)), e.Message());
    }
    return grpc::Status::OK;
  }

  const std::shared_ptr<TracesConsumer> consumer_;
  grpc::AsyncGenericService service_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::vector<std::thread> threads_;
  absl::Mutex mu_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
};

// Start works once per object: started_ is never cleared, so a second call fails even if the first
// one failed or Shutdown came in between. Shutdown may be called repeatedly, and the destructor
// calls it too.
class OTLPReceiverImpl final : public OTLPReceiver {
 public:
  OTLPReceiverImpl(ReceiverSettings settings, OTLPReceiverConfig config, std::shared_ptr<TracesConsumer> consumer)
      : settings_(std::move(settings)), config_(std::move(config)), consumer_(std::move(consumer)) {}
  ~OTLPReceiverImpl() override { (void)Shutdown(); }

  Error Start(Host* host) override {
    absl::MutexLock lock(&mu_);
    if (started_) return errors::New("otlp receiver already started");
    started_ = true;
    if (config_.grpc) {
      if (Error e = StartGRPC(*config_.grpc)) return e;
    }
    if (config_.http) {
      const OTLPHTTPConfig& h = *config_.http;
      const uint64_t limit =
          h.server.max_request_body_size ? h.server.max_request_body_size : kDefaultMaxRequestBodySize;
      auto consumer = consumer_;
      std::string path = h.traces_url_path.empty() ? "/v1/traces" : h.traces_url_path;
      // Captures copies rather than this, so requests do not touch the receiver or its mutex,
      // which is held while http_ stops.
      auto handler = [consumer, limit, path](http::Request& req, http::Response& resp) {
        if (req.path != path) {
          http::NotFound(resp);
          return;
        }
        ServeOTLPTraces(*consumer, limit, req, resp);
      };
      auto serving = HTTPServing::Start(h.server, std::move(handler), settings_.logger, host, "otlp-http");
      if (!serving) {
        // The gRPC server may be running already; a failed Start leaves no listener behind.
        StopLocked();
        return serving.error();
      }
      http_ = std::move(*serving);
    }
    return {};
  }

  Error Shutdown() override {
    absl::MutexLock lock(&mu_);
    StopLocked();
    return {};
  }

  // Gives the port actually bound, and keeps it after Shutdown, whereas HTTPAddress is empty again
  // once http_ is gone.
  std::string GRPCAddress() const override {
    absl::MutexLock lock(&mu_);
    return grpc_address_;
  }
  std::string HTTPAddress() const override {
    absl::MutexLock lock(&mu_);
    return http_ ? http_->Address() : std::string();
  }

 private:
  Error StartGRPC(const GRPCServerSettings& g) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (!g.net_addr.transport.empty() && g.net_addr.transport != "tcp") {
      return errors::Errorf("unsupported transport \"{}\"", g.net_addr.transport);
    }
    auto hp = http::SplitHostPort(g.net_addr.endpoint);
    if (!hp) return errors::WithMessagef(hp.error(), "listen tcp {}", g.net_addr.endpoint);
    export_ = std::make_unique<ExportServer>(consumer_);
    grpc::ServerBuilder builder;
    int port = 0;
    // port is filled in by BuildAndStart and stays 0 if the address could not be bound; with port
    // 0 in the endpoint it receives the port that was chosen.
    builder.AddListeningPort(g.net_addr.endpoint, grpc::InsecureServerCredentials(), &port);
    export_->Register(builder);
    const uint64_t mib = g.max_recv_msg_size_mib ? g.max_recv_msg_size_mib : kDefaultGRPCMaxRecvMiB;
    // MiB to bytes, 4 becoming 4,194,304; gRPC takes an int, so 2048 MiB is held at 2,147,483,647.
    builder.SetMaxReceiveMessageSize(static_cast<int>(std::min<uint64_t>(mib << 20, INT32_MAX)));
    if (g.max_concurrent_streams) {
      builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, static_cast<int>(g.max_concurrent_streams));
    }
    if (g.read_buffer_size > 0) {
      builder.AddChannelArgument(GRPC_ARG_TCP_READ_CHUNK_SIZE,
                                 static_cast<int>(std::min<int64_t>(g.read_buffer_size, INT32_MAX)));
    }
    // Two receivers on one port would split the traffic between them silently: a taken port is an error.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    grpc_ = builder.BuildAndStart();
    if (!grpc_ || port == 0) {
      if (grpc_) grpc_->Shutdown();
      grpc_.reset();
      export_->Drain();
      export_.reset();
      return errors::Errorf("listen tcp {}: failed to bind the gRPC server", g.net_addr.endpoint);
    }
    export_->Run();
    std::string host = hp->host;
    // An IPv6 host needs brackets before a port: "::1" and 4317 give "[::1]:4317".
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    grpc_address_ = host + ":" + std::to_string(port);
    return {};
  }

  void StopLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (grpc_) {
      export_->StopRequesting();
      // Waits for calls in flight up to the grace period, then cancels those left. The queue must
      // still be served meanwhile, so Drain comes after: shutting the queue down first would leave
      // those calls with nowhere to report.
      grpc_->Shutdown(std::chrono::system_clock::now() + HTTPServing::kShutdownGrace);
      export_->Drain();
      grpc_.reset();
      export_.reset();
    }
    if (http_) {
      http_->Stop();
      http_.reset();
    }
  }

  const ReceiverSettings settings_;
  const OTLPReceiverConfig config_;
  const std::shared_ptr<TracesConsumer> consumer_;
  mutable absl::Mutex mu_;
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  std::unique_ptr<ExportServer> export_ ABSL_GUARDED_BY(mu_);
  std::unique_ptr<grpc::Server> grpc_ ABSL_GUARDED_BY(mu_);
  std::string grpc_address_ ABSL_GUARDED_BY(mu_);
  std::unique_ptr<HTTPServing> http_ ABSL_GUARDED_BY(mu_);
};

class OTLPFactory final : public ReceiverFactory {
 public:
  std::string_view Type() const override { return "otlp"; }

  std::unique_ptr<ReceiverConfig> CreateDefaultConfig() const override {
    auto cfg = std::make_unique<OTLPReceiverConfig>();
    GRPCServerSettings g;
    g.net_addr = NetAddr{"0.0.0.0:4317", "tcp"};
    g.keepalive = KeepaliveServerConfig{KeepaliveServerParameters{}, KeepaliveEnforcementPolicy{}};
    cfg->grpc = g;
    OTLPHTTPConfig h;
    h.server.endpoint = "0.0.0.0:4318";
    cfg->http = h;
    return cfg;
  }

  Result<std::unique_ptr<TracesReceiver>> CreateTracesReceiver(
      const ReceiverSettings& settings, const ReceiverConfig& config,
      std::shared_ptr<TracesConsumer> consumer) const override {
    const auto* cfg = dynamic_cast<const OTLPReceiverConfig*>(&config);
    if (!cfg) return Fail(errors::New("otlp receiver: configuration of another receiver type"));
    if (!consumer) return Fail(errors::New("otlp receiver: nil consumer"));
    if (!cfg->grpc && !cfg->http) return Fail(errors::New("otlp receiver: must have at least one protocol"));
    // Settings and configuration are copied, so the caller's objects need not outlive the
    // receiver.
    return std::unique_ptr<TracesReceiver>(std::make_unique<OTLPReceiverImpl>(settings, *cfg, std::move(consumer)));
  }
};

}  // namespace

std::shared_ptr<const ReceiverFactory> NewOTLPFactory() { return std::make_shared<OTLPFactory>(); }

// Answers one request through a chain of checks, each of which replies and returns on failure:
// method, media type, body decoding, message decoding, consumer. The first two refuse in plain
// text, because no encoding is settled yet; from the body on, errors use the request's own
// encoding.
void ServeOTLPTraces(TracesConsumer& consumer, uint64_t max_body, const http::Request& request,
                     http::Response& response) {
  if (request.method != "POST") {
    response.headers().Set("Allow", "POST");
    http::PlainTextError(response, "405 method not allowed, supported: [POST]", 405);
    return;
  }
  const std::string media = MediaType(request.headers.Get("Content-Type"));
  const bool json = media == kJSONType;
  if (!json && media != kProtobufType) {
    http::PlainTextError(response, "415 unsupported media type, supported: [application/json, application/x-protobuf]",
                         415);
    return;
  }
  std::string inflated;
  auto body = DecodedBody(request.headers.Get("Content-Encoding"), request.body, max_body, inflated);
  if (!body) {
    // A body over max_body gets 413 and other failures of this step 400, though the gRPC code in
    // the reply is the same.
    if (errors::Is(body.error(), ErrBodyTooLarge())) {
      WriteStatus(response, json, 413, kCodeInvalidArgument, body.error().Message());
    } else {
      WriteStatus(response, json, 400, kCodeInvalidArgument, body.error().Message());
    }
    return;
  }
  otlp::ExportTraceServiceRequest td;
  Error err = json ? otlp::UnmarshalJSON(*body, td) : td.Unmarshal(*body);
  if (err) {
    WriteStatus(response, json, 400, kCodeInvalidArgument, err.Message());
    return;
  }
  if (Error e = consumer.ConsumeTraces(td)) {
    const int code = GRPCCodeOf(e);
    WriteStatus(response, json, HTTPStatusOfCode(code), code, e.Message());
    return;
  }
  response.SetStatus(200);
  response.headers().Set("Content-Type", json ? kJSONType : kProtobufType);
  otlp::ExportTraceServiceResponse ok;
  response.body() = json ? otlp::MarshalJSON(ok) : ok.Marshal();
}

}  // namespace quorv::traces::receivers
