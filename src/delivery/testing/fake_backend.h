#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gatewaypb/gateway.pb.h"
#include "metricsingesterpb/metrics_ingester.pb.h"

// The backend's metrics-ingester and gateway services on a loopback port, for tests: every call is kept with its
// metadata and peer, and answered as the test says (a status per call in turn, a delay, a configuration).
namespace quorv::delivery::testing {

// gRPC shuts down when its last object goes and starts again with the next one, and the completion queue that runs
// the callbacks of callback calls goes with the last channel that used it and comes back with the next: between the
// tests of a process that cycle races gRPC's own threads. Tests keep both for the whole process, as a collector does
// with its backend channels: one channel that made a callback call stays. Idempotent.
void KeepGRPCInitialised();

struct ReceivedCall {
  std::string method;  // "/metricsingester.MetricsIngester/Ingest"
  std::multimap<std::string, std::string> metadata;
  std::string peer;     // one per connection: "ipv4:127.0.0.1:<client port>"
  std::string request;  // the request's bytes as they came
  std::chrono::steady_clock::time_point received;
};

// A self-signed certificate and its key, in PEM, whose subject alternative names are the given DNS names.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};
TestCertificate SelfSignedCertificate(const std::vector<std::string>& dns_names);

class FakeBackend {
 public:
  // Plaintext, or TLS with this certificate.
  FakeBackend();
  explicit FakeBackend(const TestCertificate& tls, const std::string& listen_address = "127.0.0.1:0");
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // "127.0.0.1:<port>"
  const std::string& Address() const { return address_; }
  int Port() const { return port_; }

  // The answers of the next calls, one each in order; afterwards calls succeed.
  void PushStatuses(std::vector<::grpc::Status> statuses);
  // How long every call waits before it answers.
  void SetDelay(std::chrono::milliseconds delay);
  // Calls wait for Release before they answer (after the delay).
  void Hold();
  void Release();
  void SetConfiguration(::gateway::GetConfigurationResponse response);
  // Runs with every call as it arrives, with the status it is answered with; with keep false the calls are not
  // also kept (a long-running backend). Set before the first call.
  void OnCall(std::function<void(const ReceivedCall&, const ::grpc::Status&)> fn, bool keep = true);

  std::vector<ReceivedCall> Calls() const;
  size_t CallCount() const;
  // Distinct client connections seen.
  size_t PeerCount() const;
  // The ingest requests decoded, in arrival order.
  std::vector<::metricsingester::IngestRequest> IngestRequests() const;

  // Keeps the call and gives its answer, after the delay.
  ::grpc::Status Record(::grpc::ServerContext* ctx, std::string method, std::string request);
  ::gateway::GetConfigurationResponse Configuration() const;

 private:
  class Ingester;
  class Gateway;

  std::unique_ptr<Ingester> ingester_;
  std::unique_ptr<Gateway> gateway_;
  std::unique_ptr<::grpc::Server> server_;
  std::string address_;
  int port_ = 0;

  mutable absl::Mutex mu_;
  std::vector<ReceivedCall> calls_ ABSL_GUARDED_BY(mu_);
  std::deque<::grpc::Status> statuses_ ABSL_GUARDED_BY(mu_);
  std::chrono::milliseconds delay_ ABSL_GUARDED_BY(mu_){0};
  bool held_ ABSL_GUARDED_BY(mu_) = false;
  ::gateway::GetConfigurationResponse configuration_ ABSL_GUARDED_BY(mu_);
  std::function<void(const ReceivedCall&, const ::grpc::Status&)> on_call_;
  bool keep_calls_ = true;
};

}  // namespace quorv::delivery::testing
