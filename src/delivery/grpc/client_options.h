#pragma once

#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "core/env/env.h"
#include "core/instrument/options.h"
#include "core/log/logger.h"

// How the collector dials the backend: the connection settings, the metadata that identifies the collector on every
// call (its API token among them), and the channel arguments, credentials, call defaults and interceptors that every
// backend connection is built with.
namespace quorv::delivery::grpc {

// Makes one interceptor factory: every channel owns its factories, so a pool of channels asks for one each.
using InterceptorFactoryMaker =
    std::function<std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface>()>;

// The client-metrics interceptors of the process, appended after ours. gRPC's interceptors see unary and streaming
// calls alike, so either maker may be left empty.
struct ClientMetricsInterceptors {
  InterceptorFactoryMaker unary;
  InterceptorFactoryMaker stream;
};

// What the check after a TLS handshake sees of the peer.
struct ConnectionState {
  bool has_peer_certificate = false;
  std::vector<std::string> dns_names;  // subject alternative names of the first certificate the server presented
};
using VerifyConnectionFn = std::function<Error(const ConnectionState&)>;

// The call metadata, keys lower-cased; a key may hold several values.
using Metadata = std::multimap<std::string, std::string>;

struct ClientOptions {
  std::string address;
  bool insecure = false;
  std::string authority;             // applied to plaintext connections only
  std::string server_name_override;  // the name the TLS layer verifies; empty: the address's host
  std::string cert;                  // PEM file of root certificates; empty: the system's roots
  bool cert_skip_verify = false;
  std::string api_token;  // a secret: sent as metadata, never logged
  VerifyConnectionFn verify_connection;
  std::optional<instrument::Options> instrument_options;
  std::map<std::string, std::string> headers;
  std::function<int64_t()> timeout_func;  // carried for the clients; not used here
  std::optional<ClientMetricsInterceptors> grpc_client_metrics_interceptors;
  std::optional<env::Env> env;

  // "no address", "no instrument options", "must pass env config", then the missing token.
  Error Validate() const;
};

// Defaults applied to every call over a backend connection. Retries are our own loop above the interceptors, so each
// attempt carries the metadata and is logged and measured by itself; gRPC's own retries are off.
struct CallDefaults {
  bool wait_for_ready = true;
  int max_attempts = 2;
  std::chrono::milliseconds initial_backoff{50};
  ::grpc::StatusCode retry_code = ::grpc::StatusCode::UNAVAILABLE;
};

struct TLSConfig {
  bool skip_verify = false;
  std::string root_certs;  // PEM; empty: the system's roots
  std::string server_name;
  VerifyConnectionFn verify_connection;
};

// Everything a backend channel is made from.
struct DialOptions {
  ::grpc::ChannelArguments args;
  std::shared_ptr<::grpc::ChannelCredentials> credentials;
  CallDefaults call;
  std::vector<InterceptorFactoryMaker> interceptors;  // in the order they run on a call
};

// Validates, then the metadata: the token, the build's identity, the node, pod or host and cluster names that are
// known, and every header (replacing an entry of exactly the same key).
Result<Metadata> ToMetadata(const ClientOptions& o);

// Validates, then the dial options: the user agent (gRPC appends its own product token), keep-alive pings after
// 10 minutes without activity (20 s to answer, none while no call runs), gRPC's retries off, and plaintext (with the
// authority override) or TLS credentials.
Result<DialOptions> ToDialOptions(const ClientOptions& o);

// The TLS settings: with cert_skip_verify only that and the connection check; else the roots (the cert file or the
// system's), the server name and the connection check.
Result<TLSConfig> BuildTLSConfig(const ClientOptions& o);

// TLS credentials over a configuration. A connection check (or skipping verification) takes gRPC's TLS credentials
// with a verifier of ours, which also checks the host name unless verification is skipped.
std::shared_ptr<::grpc::ChannelCredentials> TLSCredentials(const TLSConfig& tls);

// A failed status as an error carrying its code: "rpc error: code = Unavailable desc = ...".
Error StatusError(const ::grpc::Status& status);
std::string_view CodeName(::grpc::StatusCode code);

}  // namespace quorv::delivery::grpc
