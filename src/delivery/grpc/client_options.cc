/*
 * Turns ClientOptions into what a backend channel needs: lower-cased call metadata, channel
 * arguments and credentials. ToMetadata and ToDialOptions each validate first, so they may read
 * the env without checking it again. For TLS, ToDialOptions passes the options through
 * BuildTLSConfig, which loads and checks the root file, and then TLSCredentials, which picks plain
 * SSL credentials or gRPC's configurable ones with ConnectionVerifier. CodeName and StatusError
 * give failed calls one wording for errors, logs and metric labels.
 */
#include "delivery/grpc/client_options.h"

#include <absl/strings/ascii.h>
#include <absl/strings/match.h>
#include <grpc/grpc.h>
#include <grpc/grpc_security_constants.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <fstream>
#include <sstream>

#include "core/instrument/build_vars.h"

namespace quorv::delivery::grpc {
namespace {

// 10 minutes without activity before a ping, 20 s for its answer.
constexpr int kKeepaliveTimeMs = 10 * 60 * 1000;
constexpr int kKeepaliveTimeoutMs = 20 * 1000;

// The number of certificates in a PEM text that OpenSSL can read.
int CountPEMCertificates(const std::string& pem) {
  // The BIO reads the string's own memory without copying it, so the text must stay unchanged
  // until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int n = 0;
  // Each read moves past one certificate, and the loop ends at the first one that is missing or
  // unreadable. A good certificate followed by a damaged one gives 1.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++n;
  }
  // The read that ends the loop leaves an error in OpenSSL's per-thread queue even after a good
  // file; left there, it could be taken for the failure of a later OpenSSL call.
  ERR_clear_error();
  BIO_free(bio);
  return n;
}

// A DNS name of a certificate covers a host when equal, ignoring case, or when it is "*." and the host's suffix
// after its first label.
bool NameCovers(absl::string_view pattern, absl::string_view host) {
  if (absl::EqualsIgnoreCase(pattern, host)) return true;
  if (!absl::StartsWith(pattern, "*.")) return false;
  // The wildcard stands for exactly one label. For "*.example.com", the host "api.example.com"
  // leaves ".example.com" and matches, while "a.b.example.com" leaves ".b.example.com" and
  // "example.com" leaves ".com", so neither does.
  size_t dot = host.find('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return absl::EqualsIgnoreCase(pattern.substr(1), host.substr(dot));
}

// Runs the connection check after gRPC's own chain verification (when that is on), and checks the host name itself:
// gRPC leaves that to the verifier once one is set.
class ConnectionVerifier final : public ::grpc::experimental::ExternalCertificateVerifier {
 public:
  ConnectionVerifier(bool check_host, VerifyConnectionFn verify)
      : check_host_(check_host), verify_(std::move(verify)) {}

  // Returning true tells gRPC that the check is complete and its outcome is in sync_status, so the
  // callback is not used. The host check comes first, and verify_ does not run when that fails.
  bool Verify(::grpc::experimental::TlsCustomVerificationCheckRequest* request, std::function<void(::grpc::Status)>,
              ::grpc::Status* sync_status) override {
    ConnectionState state;
    state.has_peer_certificate = !request->peer_cert().empty();
    for (const auto& name : request->dns_names()) state.dns_names.emplace_back(name.data(), name.size());
    if (check_host_) {
      std::string_view host(request->target_name().data(), request->target_name().size());
      // Cuts a port off, as in "gw.example:443", only when the single colon is the port's. Names
      // with brackets or several colons, such as "::1", stay whole.
      if (size_t colon = host.rfind(':');
          colon != std::string_view::npos && host.find(']') == std::string_view::npos && host.find(':') == colon) {
        host = host.substr(0, colon);
      }
      // Stays false for a certificate without DNS names, which is then rejected.
      bool covered = false;
      for (const auto& name : state.dns_names) {
        covered = covered || NameCovers(name, absl::string_view(host.data(), host.size()));
      }
      if (!covered) {
        *sync_status =
            ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, fmt::format("certificate is not valid for {}", host));
        return true;
      }
    }
    if (verify_) {
      if (Error err = verify_(state)) {
        *sync_status = ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, err.Message());
        return true;
      }
    }
    *sync_status = ::grpc::Status::OK;
    return true;
  }
  // Nothing to cancel: Verify has finished by the time it returns.
  void Cancel(::grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

 private:
  bool check_host_;
  VerifyConnectionFn verify_;
};

}  // namespace

// An empty Error means valid. The checks run in a fixed order and only the first problem is
// reported.
Error ClientOptions::Validate() const {
  if (address.empty()) return errors::New("no address");
  if (!instrument_options) return errors::New("no instrument options");
  if (!env) return errors::New("must pass env config");
  if (api_token.empty()) {
    return errors::New("API token is required. set backend.type=noop to run in no-op mode without an API token.");
  }
  return {};
}

Result<Metadata> ToMetadata(const ClientOptions& o) {
  if (Error err = o.Validate()) return Fail(errors::Propagate(err));
  // Keys keep their case here, so a header replaces a built-in entry only when spelled
  // identically. Lower-casing comes afterwards, into a multimap: a header "API-Token" replaces the
  // token, whereas "api-token" ends up beside it as a second value.
  std::map<std::string, std::string> m;
  m["API-Token"] = o.api_token;
  m["quorvant-collector-revision"] = std::string(instrument::Revision);
  m["quorvant-collector-version"] = std::string(instrument::Version);
  m["quorvant-collector-buildtime"] = std::string(instrument::BuildTimeUnix);
  const env::Env& e = *o.env;
  if (!e.kubernetes_node_name.empty()) m["quorvant-collector-node-name"] = e.kubernetes_node_name;
  if (!e.PodNameOrHostname().empty()) m["quorvant-collector-pod-or-host-name"] = e.PodNameOrHostname();
  if (!e.kubernetes_cluster_name.empty()) m["quorvant-collector-cluster"] = e.kubernetes_cluster_name;
  for (const auto& [k, v] : o.headers) m[k] = v;
  Metadata md;
  // gRPC accepts only lower-case metadata keys.
  for (const auto& [k, v] : m) md.emplace(absl::AsciiStrToLower(k), v);
  return md;
}

Result<TLSConfig> BuildTLSConfig(const ClientOptions& o) {
  TLSConfig tls;
  // Set before the early return, so the connection check survives cert_skip_verify.
  tls.verify_connection = o.verify_connection;
  if (o.cert_skip_verify) {
    tls.skip_verify = true;
    return tls;
  }
  if (!o.cert.empty()) {
    std::ifstream in(o.cert, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    // Covers a file that could not be opened. An empty file passes here and fails the certificate
    // count below, so it is reported as a parse error.
    if (!in || in.bad()) {
      return Fail(
          errors::WithMessage(errors::Errorf("open {}: {}", o.cert, std::strerror(errno)), "unable to read cert file"));
    }
    tls.root_certs = text.str();
    if (CountPEMCertificates(tls.root_certs) == 0) {
      return Fail(errors::Errorf("unable to parse cert file \"{}\"", o.cert));
    }
  }
  tls.server_name = o.server_name_override;
  return tls;
}

std::shared_ptr<::grpc::ChannelCredentials> TLSCredentials(const TLSConfig& tls) {
  // Without a custom check, gRPC's standard SSL credentials verify both chain and host; empty
  // roots select its defaults.
  if (!tls.skip_verify && !tls.verify_connection) {
    ::grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = tls.root_certs;
    return ::grpc::SslCredentials(ssl);
  }
  ::grpc::experimental::TlsChannelCredentialsOptions opts;
  if (!tls.root_certs.empty()) {
    opts.set_certificate_provider(
        std::make_shared<::grpc::experimental::StaticDataCertificateProvider>(tls.root_certs));
    opts.watch_root_certs();
  }
  opts.set_verify_server_certs(!tls.skip_verify);
  // Turns off gRPC's per-call host check; ConnectionVerifier compares the host during the
  // handshake instead.
  opts.set_check_call_host(false);
  opts.set_certificate_verifier(::grpc::experimental::ExternalCertificateVerifier::Create<ConnectionVerifier>(
      !tls.skip_verify, tls.verify_connection));
  return ::grpc::experimental::TlsCredentials(opts);
}

// Leaves the interceptors empty and the call defaults as declared; DefaultClientInterceptors and
// DefaultStreamInterceptors append to the list later.
Result<DialOptions> ToDialOptions(const ClientOptions& o) {
  if (Error err = o.Validate()) return Fail(errors::Propagate(err));
  DialOptions d;
  d.args.SetUserAgentPrefix(o.env->user_agent);
  d.args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
  d.args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  d.args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  d.args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // Plaintext returns before any TLS setting is looked at, so a bad cert path causes no error
  // here.
  if (o.insecure) {
    d.credentials = ::grpc::InsecureChannelCredentials();
    if (!o.authority.empty()) d.args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, o.authority);
    return d;
  }
  auto tls = BuildTLSConfig(o);
  if (!tls) return Fail(errors::Propagate(tls.error()));
  // Makes gRPC use this name as the TLS target, which is also the name the certificate is checked
  // against.
  if (!tls->server_name.empty()) d.args.SetSslTargetNameOverride(tls->server_name);
  d.credentials = TLSCredentials(*tls);
  return d;
}

std::string_view CodeName(::grpc::StatusCode code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The names are indexed by numeric code, so their order must not change: 14 gives "Unavailable".
  // A negative code becomes a huge unsigned value and falls to "Unknown" with the others out of
  // range.
  auto i = static_cast<size_t>(code);
  return i < kNames.size() ? kNames[i] : "Unknown";
}

// An OK status gives an empty Error, so callers can test the result directly.
Error StatusError(const ::grpc::Status& status) {
  if (status.ok()) return {};
  return errors::WithStatusCode(
      status.error_code(),
      fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()), status.error_message()));
}

}  // namespace quorv::delivery::grpc
