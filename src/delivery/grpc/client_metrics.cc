/*
 * Measures client gRPC calls into seven metric families that share the labels type, service and
 * method. New builds the families, Register hands them to a registry, and Interceptors returns two
 * makers whose factories attach one CallInterceptor to each call of their kind. That interceptor
 * keeps the call's labels and start times, and turns the hook points gRPC reports into counts and
 * durations. The factories and interceptors hold the ClientMetrics by shared pointer, so the
 * families outlive whatever still records into them.
 */
#include "delivery/grpc/client_metrics.h"

#include <grpcpp/support/client_interceptor.h>

#include <array>
#include <chrono>
#include <string>

namespace quorv::delivery::grpc {
namespace {

using ::grpc::experimental::ClientInterceptorFactoryInterface;
using ::grpc::experimental::ClientRpcInfo;
using ::grpc::experimental::InterceptionHookPoints;
using ::grpc::experimental::Interceptor;
using ::grpc::experimental::InterceptorBatchMethods;
using Clock = std::chrono::steady_clock;

// Has no default case, so UNKNOWN and any value outside the enum both leave the switch and become
// "unknown".
std::string_view TypeName(ClientRpcInfo::Type type) {
  switch (type) {
    case ClientRpcInfo::Type::UNARY: return "unary";
    case ClientRpcInfo::Type::CLIENT_STREAMING: return "client_stream";
    case ClientRpcInfo::Type::SERVER_STREAMING: return "server_stream";
    case ClientRpcInfo::Type::BIDI_STREAMING: return "bidi_stream";
    case ClientRpcInfo::Type::UNKNOWN: break;
  }
  return "unknown";
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One call: its labels, resolved once, and the times of what is in flight.
class CallInterceptor final : public Interceptor {
 public:
  // The labels are copied into owned strings because the views point into gRPC's method name.
  // "/pkg.Service/Get" loses its leading slash and splits at the next one into "pkg.Service" and
  // "Get". A name without a further slash becomes the service with an empty method, and a null
  // name leaves both empty.
  CallInterceptor(std::shared_ptr<ClientMetrics> metrics, const ClientRpcInfo& info, bool stream)
      : metrics_(std::move(metrics)), stream_(stream) {
    std::string_view full = info.method() != nullptr ? info.method() : "";
    if (!full.empty() && full.front() == '/') full.remove_prefix(1);
    size_t slash = full.find('/');
    std::string service(full.substr(0, slash));
    std::string method(slash == std::string_view::npos ? std::string_view() : full.substr(slash + 1));
    labels_ = {std::string(TypeName(info.type())), std::move(service), std::move(method)};
  }

  // Runs several times in a call, and one run may carry several hook points, so each is tested by
  // itself rather than in an else chain. All of them share one clock reading.
  void Intercept(InterceptorBatchMethods* methods) override {
    const auto& f = metrics_->families();
    const auto now = Clock::now();
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      start_ = now;
      Inc(f.started);
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) {
      // Overwritten for each message; POST_SEND_MESSAGE measures from the latest value.
      send_start_ = now;
      Inc(f.msg_sent);
    }
    // Unary messages are counted but not timed one by one: the per-message histograms hold
    // streaming calls only.
    if (stream_ && methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_SEND_MESSAGE)) {
      Observe(f.msg_send_handling_seconds, Seconds(now - send_start_));
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_RECV_MESSAGE)) recv_start_ = now;
    // A null message means that the read brought nothing, as at the end of a stream, so it is
    // neither counted nor timed.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE) &&
        methods->GetRecvMessage() != nullptr) {
      Inc(f.msg_received);
      if (stream_) Observe(f.msg_recv_handling_seconds, Seconds(now - recv_start_));
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) {
      const ::grpc::Status* status = methods->GetRecvStatus();
      // The code must come last, matching the label order that New gives the handled family. A
      // missing status counts as "Unknown".
      std::array<std::string, 4> handled = {labels_[0], labels_[1], labels_[2],
                                            std::string(CodeName(status ? status->error_code() : ::grpc::UNKNOWN))};
      if (auto c = f.handled->WithLabelValues(handled)) (*c)->Inc();
      Observe(f.handling_seconds, Seconds(now - start_));
    }
    // gRPC waits for this call before it goes on with the batch, so every path through the method
    // has to reach it.
    methods->Proceed();
  }

 private:
  // A lookup that fails drops the sample silently: metrics never make a call fail. The vector must
  // have been made with exactly the three labels, so the handled family can't go through here.
  void Inc(const std::shared_ptr<instrument::prom::CounterVec>& vec) const {
    if (auto c = vec->WithLabelValues(labels_)) (*c)->Inc();
  }
  void Observe(const std::shared_ptr<instrument::prom::HistogramVec>& vec, double v) const {
    if (auto h = vec->WithLabelValues(labels_)) (*h)->Observe(v);
  }

  std::shared_ptr<ClientMetrics> metrics_;
  bool stream_;
  std::array<std::string, 3> labels_;
  // All three times begin at the interceptor's creation, so a duration is defined even when its
  // starting hook was not seen. This one must be declared first because the next two copy it.
  Clock::time_point start_ = Clock::now();
  Clock::time_point send_start_ = start_;
  Clock::time_point recv_start_ = start_;
};

class Factory final : public ClientInterceptorFactoryInterface {
 public:
  Factory(std::shared_ptr<ClientMetrics> metrics, bool stream) : metrics_(std::move(metrics)), stream_(stream) {}
  // gRPC takes ownership of the returned interceptor, and a null result leaves this factory out of
  // the call.
  Interceptor* CreateClientInterceptor(ClientRpcInfo* info) override {
    const bool unary = info->type() == ClientRpcInfo::Type::UNARY;
    // Equal flags mean a mismatch: a unary call at the stream factory (true, true) or a streaming
    // call at the unary factory (false, false).
    if (unary == stream_) return nullptr;  // the other maker's call
    return new CallInterceptor(metrics_, *info, stream_);
  }

 private:
  std::shared_ptr<ClientMetrics> metrics_;
  bool stream_;
};

}  // namespace

// Upper bounds in ascending order, from 25 ms to one minute; a call of 0.3 s is first counted
// under the 0.5 bound.
std::vector<double> ClientLatencyBuckets() { return {0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 15, 30, 45, 60}; }

Result<std::shared_ptr<ClientMetrics>> ClientMetrics::New(std::vector<double> buckets) {
  namespace prom = instrument::prom;
  // The order is a contract with CallInterceptor, which passes its values by position.
  const std::vector<std::string> labels = {"grpc_type", "grpc_service", "grpc_method"};
  Families f;
  f.started = prom::NewCounterVec("grpc_client_started_total", "Total number of RPCs started on the client.", labels);
  // A copy, so that the code label reaches the handled family alone.
  auto with_code = labels;
  with_code.emplace_back("grpc_code");
  f.handled =
      prom::NewCounterVec("grpc_client_handled_total",
                          "Total number of RPCs completed by the client, regardless of success or failure.", with_code);
  f.msg_received = prom::NewCounterVec("grpc_client_msg_received_total",
                                       "Total number of RPC stream messages received by the client.", labels);
  f.msg_sent = prom::NewCounterVec("grpc_client_msg_sent_total",
                                   "Total number of gRPC stream messages sent by the client.", labels);
  auto histogram = [&](const char* name, const char* help) {
    return prom::NewHistogramVec(name, help, labels, buckets);
  };
  auto handling =
      histogram("grpc_client_handling_seconds",
                "Histogram of response latency (seconds) of the gRPC until it is finished by the application.");
  // Each histogram result is checked before it is dereferenced below; the first failure is
  // returned and no ClientMetrics is made.
  if (!handling) return Fail(handling.error());
  auto recv = histogram("grpc_client_msg_recv_handling_seconds",
                        "Histogram of response latency (seconds) of the gRPC single message receive.");
  if (!recv) return Fail(recv.error());
  auto send = histogram("grpc_client_msg_send_handling_seconds",
                        "Histogram of response latency (seconds) of the gRPC single message send.");
  if (!send) return Fail(send.error());
  f.handling_seconds = std::move(*handling);
  f.msg_recv_handling_seconds = std::move(*recv);
  f.msg_send_handling_seconds = std::move(*send);
  // Uses new because the constructor is private, out of reach of make_shared. The shared pointer
  // is also what lets Interceptors call shared_from_this.
  return std::shared_ptr<ClientMetrics>(new ClientMetrics(std::move(f)));
}

Error ClientMetrics::Register(instrument::prom::Registry& registry) const {
  const Families& f = families_;
  for (std::shared_ptr<instrument::prom::Collector> c :
       std::initializer_list<std::shared_ptr<instrument::prom::Collector>>{
           f.started, f.handled, f.msg_received, f.msg_sent, f.handling_seconds, f.msg_recv_handling_seconds,
           f.msg_send_handling_seconds}) {
    if (Error err = registry.Register(std::move(c))) return err;
  }
  return {};
}

ClientMetricsInterceptors ClientMetrics::Interceptors() {
  // Captured by both makers, which can therefore be kept and called after the caller drops its own
  // pointer.
  auto self = shared_from_this();
  return {
      .unary = [self] { return std::make_unique<Factory>(self, false); },
      .stream = [self] { return std::make_unique<Factory>(self, true); },
  };
}

}  // namespace quorv::delivery::grpc
