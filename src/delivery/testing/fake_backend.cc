#include "delivery/testing/fake_backend.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/server_builder.h>

#include <future>
#include <thread>

#include "gatewaypb/gateway.grpc.pb.h"
#include "metricsingesterpb/metrics_ingester.grpc.pb.h"

namespace quorv::delivery::testing {

class FakeBackend::Ingester final : public ::metricsingester::MetricsIngester::Service {
 public:
  explicit Ingester(FakeBackend* backend) : backend_(backend) {}
  ::grpc::Status Ingest(::grpc::ServerContext* ctx, const ::metricsingester::IngestRequest* request,
                        ::metricsingester::IngestResponse*) override {
    return backend_->Record(ctx, "/metricsingester.MetricsIngester/Ingest", request->SerializeAsString());
  }

 private:
  FakeBackend* backend_;
};

class FakeBackend::Gateway final : public ::gateway::Gateway::Service {
 public:
  explicit Gateway(FakeBackend* backend) : backend_(backend) {}
  ::grpc::Status GetConfiguration(::grpc::ServerContext* ctx, const ::gateway::GetConfigurationRequest* request,
                                  ::gateway::GetConfigurationResponse* response) override {
    ::grpc::Status st = backend_->Record(ctx, "/gateway.Gateway/GetConfiguration", request->SerializeAsString());
    if (st.ok()) *response = backend_->Configuration();
    return st;
  }

 private:
  FakeBackend* backend_;
};

namespace {

// gRPC shuts down when its last object goes and starts again with the next one, and the completion queue that runs
// the callbacks of callback calls goes with the last channel that used it and comes back with the next: between the
// tests of a process that cycle races gRPC's own threads. Tests keep both for the whole process, as a collector does
// with its backend channels: one channel that made a callback call stays.
void KeepGRPCInitialised() {
  static const bool initialised = [] {
    grpc_init();
    auto* channel = new std::shared_ptr<::grpc::Channel>(
        ::grpc::CreateChannel("127.0.0.1:1", ::grpc::InsecureChannelCredentials()));
    ::grpc::GenericStub stub(*channel);
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
    ::grpc::Slice empty;
    ::grpc::ByteBuffer request(&empty, 1), response;
    std::promise<void> done;
    stub.UnaryCall(&ctx, "/keep.Alive/Call", ::grpc::StubOptions(), &request, &response,
                   [&done](::grpc::Status) { done.set_value(); });
    done.get_future().wait();
    return true;
  }();
  (void)initialised;
}

}  // namespace

FakeBackend::FakeBackend() : ingester_(std::make_unique<Ingester>(this)), gateway_(std::make_unique<Gateway>(this)) {
  KeepGRPCInitialised();
  int port = 0;
  ::grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(ingester_.get());
  builder.RegisterService(gateway_.get());
  server_ = builder.BuildAndStart();
  address_ = "127.0.0.1:" + std::to_string(port);
}

FakeBackend::~FakeBackend() {
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  server_->Wait();
}

void FakeBackend::PushStatuses(std::vector<::grpc::Status> statuses) {
  absl::MutexLock l(&mu_);
  for (auto& s : statuses) statuses_.push_back(std::move(s));
}

void FakeBackend::SetDelay(std::chrono::milliseconds delay) {
  absl::MutexLock l(&mu_);
  delay_ = delay;
}

void FakeBackend::SetConfiguration(::gateway::GetConfigurationResponse response) {
  absl::MutexLock l(&mu_);
  configuration_ = std::move(response);
}

::gateway::GetConfigurationResponse FakeBackend::Configuration() const {
  absl::MutexLock l(&mu_);
  return configuration_;
}

::grpc::Status FakeBackend::Record(::grpc::ServerContext* ctx, std::string method, std::string request) {
  ReceivedCall call;
  call.method = std::move(method);
  for (const auto& [k, v] : ctx->client_metadata())
    call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  call.peer = ctx->peer();
  call.request = std::move(request);
  call.received = std::chrono::steady_clock::now();
  ::grpc::Status answer = ::grpc::Status::OK;
  std::chrono::milliseconds delay;
  {
    absl::MutexLock l(&mu_);
    calls_.push_back(std::move(call));
    if (!statuses_.empty()) {
      answer = statuses_.front();
      statuses_.pop_front();
    }
    delay = delay_;
  }
  // The synchronous server gives each call a thread of its own; a cancelled call stops waiting.
  auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return answer;
}

std::vector<ReceivedCall> FakeBackend::Calls() const {
  absl::MutexLock l(&mu_);
  return calls_;
}

size_t FakeBackend::CallCount() const {
  absl::MutexLock l(&mu_);
  return calls_.size();
}

size_t FakeBackend::PeerCount() const {
  absl::MutexLock l(&mu_);
  std::set<std::string> peers;
  for (const auto& c : calls_) peers.insert(c.peer);
  return peers.size();
}

std::vector<::metricsingester::IngestRequest> FakeBackend::IngestRequests() const {
  absl::MutexLock l(&mu_);
  std::vector<::metricsingester::IngestRequest> out;
  for (const auto& c : calls_) {
    if (c.method != "/metricsingester.MetricsIngester/Ingest") continue;
    out.emplace_back().ParseFromString(c.request);
  }
  return out;
}

}  // namespace quorv::delivery::testing
