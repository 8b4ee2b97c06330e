/*
 * Serves two gRPC services whose handlers both pass their call to Record, which notes it, picks
 * the status, reports to the hook and waits out any delay or hold before answering. Tests steer it
 * from their own threads while handlers run on gRPC's, so the queue of statuses, the delay, the
 * hold, the configuration and the kept calls are shared under mu_. The hook and its keep flag are
 * read without the lock and must be set before the first call.
 */
#include "delivery/testing/fake_backend.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/server_builder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "gatewaypb/gateway.grpc.pb.h"
#include "metricsingesterpb/metrics_ingester.grpc.pb.h"

namespace quorv::delivery::testing {

// Hands the request to Record in serialised form, the same form for both services, which
// IngestRequests later parses back. The response stays empty.
class FakeBackend::Ingester final : public ::metricsingester::MetricsIngester::Service {
 public:
  explicit Ingester(FakeBackend* backend) : backend_(backend) {}
  ::grpc::Status Ingest(::grpc::ServerContext* ctx, const ::metricsingester::IngestRequest* request,
                        ::metricsingester::IngestResponse*) override {
    return backend_->Record(ctx, "/metricsingester.MetricsIngester/Ingest", request->SerializeAsString());
  }

 private:
  // Not owned; the backend owns this service and so outlives it.
  FakeBackend* backend_;
};

class FakeBackend::Gateway final : public ::gateway::Gateway::Service {
 public:
  explicit Gateway(FakeBackend* backend) : backend_(backend) {}
  ::grpc::Status GetConfiguration(::grpc::ServerContext* ctx, const ::gateway::GetConfigurationRequest* request,
                                  ::gateway::GetConfigurationResponse* response) override {
    ::grpc::Status st = backend_->Record(ctx, "/gateway.Gateway/GetConfiguration", request->SerializeAsString());
    // Read only after Record has returned, so a configuration set while the call is delayed or
    // held is the one it gets.
    if (st.ok()) *response = backend_->Configuration();
    return st;
  }

 private:
  FakeBackend* backend_;
};

namespace {
std::shared_ptr<::grpc::Channel> kept_channel;
}  // namespace

void KeepGRPCInitialised() {
  // The static's initialiser runs once per process, and concurrent first callers wait for it to
  // finish.
  static const bool initialised = [] {
    // Takes a reference on the library that the blocking shutdown at exit gives back.
    grpc_init();
    // The call is not meant to reach anyone: its status is ignored, and what counts is that its
    // callback has run on this channel.
    kept_channel = ::grpc::CreateChannel("127.0.0.1:1", ::grpc::InsecureChannelCredentials());
    ::grpc::GenericStub stub(kept_channel);
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
    ::grpc::Slice empty;
    ::grpc::ByteBuffer request(&empty, 1), response;
    std::promise<void> done;
    stub.UnaryCall(&ctx, "/keep.Alive/Call", ::grpc::StubOptions(), &request, &response,
                   [&done](::grpc::Status) { done.set_value(); });
    // The call uses ctx, request, response and done, all local, so the lambda must not return
    // before the callback. The one-second deadline bounds this wait.
    done.get_future().wait();
    // At exit gRPC finishes what it still tears down (connections of the tests' channels and servers).
    std::atexit([] {
      // The channel goes first because it is itself a gRPC object and must be gone before the
      // library shuts down.
      kept_channel.reset();
      grpc_shutdown_blocking();
    });
    return true;
  }();
  (void)initialised;
}

// Builds an X.509 certificate with a fresh P-256 key, valid from one hour ago until 24 hours from
// now, so slightly differing clocks still accept it.
TestCertificate SelfSignedCertificate(const std::vector<std::string>& dns_names) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fake backend"), -1, -1,
                             0);
  // Issuer and subject are the same name, as a self-signed certificate requires.
  X509_set_issuer_name(cert, name);
  std::string san;
  // Names a and b give "DNS:a,DNS:b"; no names give an empty string, and the loop below then
  // leaves the extension out.
  for (const auto& n : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // CA:TRUE marks the certificate as an authority, so that a client can be given it as its own
  // root.
  for (auto [nid, value] : {std::pair<int, std::string>{NID_subject_alt_name, san},
                            std::pair<int, std::string>{NID_basic_constraints, "critical,CA:TRUE"}}) {
    if (value.empty() || value == "DNS:") continue;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all fields and extensions set before.
  X509_sign(cert, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The data pointer refers to memory inside the BIO, so the bytes are copied before it is
    // freed.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  };
  TestCertificate out;
  out.cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  out.key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

FakeBackend::FakeBackend() : FakeBackend(TestCertificate{}) {}

FakeBackend::FakeBackend(const TestCertificate& tls, const std::string& listen_address)
    : ingester_(std::make_unique<Ingester>(this)), gateway_(std::make_unique<Gateway>(this)) {
  KeepGRPCInitialised();
  std::shared_ptr<::grpc::ServerCredentials> creds = ::grpc::InsecureServerCredentials();
  if (!tls.cert_pem.empty()) {
    ::grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({tls.key_pem, tls.cert_pem});
    creds = ::grpc::SslServerCredentials(ssl);
  }
  ::grpc::ServerBuilder builder;
  builder.AddListeningPort(listen_address, creds, &port_);
  builder.RegisterService(ingester_.get());
  builder.RegisterService(gateway_.get());
  server_ = builder.BuildAndStart();
  address_ = listen_address.substr(0, listen_address.rfind(':') + 1) + std::to_string(port_);
}

FakeBackend::~FakeBackend() {
  // Calls still waiting after five seconds are cancelled, which ends their loop in Record, so a
  // backend destroyed while held does not hang in Wait.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  server_->Wait();
}

void FakeBackend::PushStatuses(std::vector<::grpc::Status> statuses) {
  absl::MutexLock l(&mu_);
  for (auto& s : statuses) statuses_.push_back(std::move(s));
}

void FakeBackend::OnCall(std::function<void(const ReceivedCall&, const ::grpc::Status&)> fn, bool keep) {
  // Takes no lock, as Record reads both fields without one.
  on_call_ = std::move(fn);
  keep_calls_ = keep;
}

void FakeBackend::SetDelay(std::chrono::milliseconds delay) {
  absl::MutexLock l(&mu_);
  delay_ = delay;
}

void FakeBackend::Hold() {
  absl::MutexLock l(&mu_);
  held_ = true;
}

void FakeBackend::Release() {
  absl::MutexLock l(&mu_);
  held_ = false;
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
  // Everything is copied into the record because the context and its metadata belong to gRPC and
  // last only as long as the call.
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
    // Each call takes one status off the queue, whichever service it came through; an empty queue
    // leaves the answer OK.
    if (!statuses_.empty()) {
      answer = statuses_.front();
      statuses_.pop_front();
    }
    delay = delay_;
  }
  // Runs outside mu_, so the hook may itself call methods that lock it. Calls on several threads
  // can run it at the same time.
  if (on_call_) on_call_(call, answer);
  // Kept before the wait, so a test can see a held call in Calls() and only then release it.
  if (keep_calls_) {
    absl::MutexLock l(&mu_);
    calls_.push_back(std::move(call));
  }
  // The synchronous server gives each call a thread of its own; a cancelled call stops waiting.
  auto until = std::chrono::steady_clock::now() + delay;
  // Cancellation is checked first, then the delay, then the hold. With a 50 ms delay and no hold
  // the call polls about every 5 ms until 50 ms have passed; a hold keeps it going until Release.
  auto waiting = [&] {
    if (ctx->IsCancelled()) return false;
    if (std::chrono::steady_clock::now() < until) return true;
    absl::MutexLock l(&mu_);
    return held_;
  };
  while (waiting()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return answer;
}

std::vector<ReceivedCall> FakeBackend::Calls() const {
  absl::MutexLock l(&mu_);
  return calls_;
}

size_t FakeBackend::CallCount() const {
  // Counts kept calls only, so it stays 0 when OnCall was given keep false.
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
    // Gateway calls share the same list and are not ingest messages.
    if (c.method != "/metricsingester.MetricsIngester/Ingest") continue;
    out.emplace_back().ParseFromString(c.request);
  }
  return out;
}

}  // namespace quorv::delivery::testing
