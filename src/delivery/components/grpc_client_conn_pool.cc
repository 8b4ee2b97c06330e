/*
 * Opens the pool of channels to the backend, spreads calls over it, and builds the connection
 * options for a hosted gateway and for a local ingester. A pool is filled completely before it is
 * handed out and its list is not changed afterwards, which lets calls pick a connection without a
 * lock. Each call raises the in-flight count of its connection and lowers it on completion, and
 * the least-in-flight choice reads those counts. Options for the hosted gateway pass an address
 * check first, then get the token and a certificate check for the same vendor domain; local
 * options need only a non-empty address and the token.
 */
#include "delivery/components/grpc_client_conn_pool.h"

#include <absl/strings/ascii.h>
#include <absl/strings/match.h>
#include <grpc/grpc.h>
#include <libpsl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/errors/multi_error.h"

namespace quorv::delivery::components {
namespace {

// Host and port of "host:port" or "[host]:port", with the messages of the usual address parser.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) { return Fail(errors::Errorf("address {}: {}", address, why)); };
  // The last colon separates the port. In "[::1]:443" it follows the bracket directly; in "[::1]"
  // it lies inside the brackets, which is reported as a missing port.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 != colon) return fail("missing port in address");
    host = address.substr(1, end - 1);
  } else {
    host = address.substr(0, colon);
    // An IPv6 host without brackets ends here: "::1:443" leaves the host "::1", which still has a
    // colon.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  std::string_view port = address.substr(colon + 1);
  // Catches brackets left over after the split, as in "a]b:443" or "[[::1]:443". An empty host or
  // port passes, so the caller has to check both.
  if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos ||
      port.find('[') != std::string_view::npos || port.find(']') != std::string_view::npos) {
    return fail("unexpected '[' or ']' in address");
  }
  return std::pair<std::string, std::string>(host, port);
}

// The public suffix plus one label, by the system's public-suffix list.
Result<std::string> RegistrableDomain(const std::string& host) {
  if (host.empty()) return Fail(errors::New("publicsuffix: empty label in domain \"\""));
  // The list that psl_latest returns must be freed by its caller; the built-in one is static and
  // must not be. The flag keeps the two apart.
  psl_ctx_t* psl = psl_latest(nullptr);
  bool owned = psl != nullptr;
  if (psl == nullptr) psl = const_cast<psl_ctx_t*>(psl_builtin());
  if (psl == nullptr) return Fail(errors::New("no public suffix list"));
  // The lookup expects lower case. Its result points into this string, so it is copied while the
  // string is alive.
  std::string lower = absl::AsciiStrToLower(host);
  // For "gw.example.co.uk" this gives "example.co.uk". For "co.uk", itself a public suffix, it
  // gives null, which becomes the error below.
  const char* domain = psl_registrable_domain(psl, lower.c_str());
  Result<std::string> out = domain != nullptr
                                ? Result<std::string>(std::string(domain))
                                : Fail(errors::Errorf("publicsuffix: cannot derive eTLD+1 for domain \"{}\"", host));
  if (owned) psl_free(psl);
  return out;
}

}  // namespace

// Does not wait for calls in progress: each holds its own reference to its connection.
GRPCClientConnPool::~GRPCClientConnPool() { (void)Close(); }

Result<std::unique_ptr<GRPCClientConnPool>> NewGRPCClientConnPool(std::string_view address, int64_t count,
                                                                  config::ConnectionPoolLoadBalancing balancing,
                                                                  const grpc::DialOptions& options) {
  // GetConnection divides by the pool size, so an empty pool must not come into being.
  if (count < 1) return Fail(errors::Errorf("connection pool size must be at least 1, got {}", count));
  if (balancing.value != config::ConnectionPoolLoadBalancing::kRoundRobin &&
      balancing.value != config::ConnectionPoolLoadBalancing::kLeastInFlight) {
    return Fail(errors::Errorf("unsupported connection pool load balancing: {}", balancing.String()));
  }
  // The caller's options are const, so the extra channel argument goes into a copy that all
  // channels of this pool share.
  grpc::DialOptions own = options;
  own.args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The constructor is private and open to this friend function, which std::make_unique is not.
  std::unique_ptr<GRPCClientConnPool> pool(new GRPCClientConnPool());
  for (int64_t i = 0; i < count; ++i) {
    auto conn = grpc::ClientConn::Dial(address, own);
    if (!conn) {
      (void)pool->Close();
      // One failed dial fails the whole pool; the channels made so far go with it.
      return Fail(errors::NoTrace(conn.error()));
    }
    auto pc = std::make_shared<GRPCClientConnPool::PooledConn>();
    pc->conn = std::move(*conn);
    pool->conns_.push_back(std::move(pc));
  }
  // Set, like the list, before anyone else has the pool, so calls can read it without
  // synchronisation.
  pool->least_in_flight_ = balancing.value == config::ConnectionPoolLoadBalancing::kLeastInFlight;
  return pool;
}

size_t GRPCClientConnPool::GetConnection() {
  size_t n = conns_.size();
  if (n == 1) return 0;
  // fetch_add returns the old value, so adding 1 gives this call's own number: with three
  // connections the first calls start at 1, 2, 0. When the counter wraps to 0 the rotation may
  // skip or repeat a step, but the index stays below n. Relaxed order is enough, as no other data
  // depends on the counter.
  size_t start = (idx_.fetch_add(1, std::memory_order_relaxed) + 1) % static_cast<uint32_t>(n);
  if (!least_in_flight_) return start;
  // The moving start spreads calls when counts are equal. With start 1 and counts 0, 2, 1 it looks
  // at connection 1, then 2, then 0, and takes 0. Counts can change during the scan, so the choice
  // is a good guess, not an exact minimum.
  return PickLeastInFlight(start, n, [this](size_t i) { return InFlight(i); });
}

void GRPCClientConnPool::Invoke(const core::Context& ctx, const std::string& method, const ::grpc::ByteBuffer& request,
                                ::grpc::ByteBuffer* response, grpc::InvokeCallback done) {
  InvokeWithOptions(ctx, method, request, response, grpc::CallOptions{}, std::move(done));
}

void GRPCClientConnPool::InvokeWithOptions(const core::Context& ctx, const std::string& method,
                                           const ::grpc::ByteBuffer& request, ::grpc::ByteBuffer* response,
                                           const grpc::CallOptions& options, grpc::InvokeCallback done) {
  // After Close, done runs right here on the caller's thread, before this method returns, so a
  // caller must not hold a lock that done takes. A call already past this check goes on normally.
  if (closed_.load(std::memory_order_acquire)) {
    std::move(done)(
        grpc::StatusError(::grpc::Status(::grpc::StatusCode::CANCELLED, "grpc: the client connection is closing")));
    return;
  }
  std::shared_ptr<PooledConn> pc = conns_[GetConnection()];
  // Counted before the call starts, so that other picks see it and a callback that comes at once
  // cannot bring the count below zero.
  pc->in_flight.fetch_add(1, std::memory_order_relaxed);
  // Fetched before the lambda below moves pc away; after the move pc is null.
  grpc::ClientConn* conn = pc->conn.get();
  // The callback owns a reference to the pooled connection, so the channel and its counter last
  // until the call ends, even when the pool is gone by then.
  conn->InvokeWithOptions(ctx, method, request, response, options,
                          [pc = std::move(pc), done = std::move(done)](Error err) mutable {
                            // Lowered before done runs, so a new call started from done no longer
                            // sees this one as in flight.
                            pc->in_flight.fetch_sub(1, std::memory_order_relaxed);
                            std::move(done)(std::move(err));
                          });
}

// Can be called repeatedly, and the destructor calls it again. The list is left alone because
// other threads may be reading it without a lock; only new calls are turned away.
Error GRPCClientConnPool::Close() {
  // gRPC channels have no close of their own: each goes when the last call on it has ended.
  closed_.store(true, std::memory_order_release);
  errors::MultiError multi;
  return multi.FinalError();
}

const Error& ErrGatewayAddressRequired() {
  // Built on the first call, which C++ makes thread-safe for a local static, and valid from then
  // on.
  static const Error err =
      errors::Plain("gateway address is required; set backend.type=noop to run in no-op mode without an address");
  return err;
}

// Checks host and port form first, then the port, then the domain. With the vendor domain
// "example.com", both "gw.eu.example.com:443" and "example.com:443" pass. The vendor domain must
// itself be a registrable domain in lower case: "eu.example.com" would match no address, since the
// lookup yields "example.com".
Error ValidatePublicAddress(std::string_view address, std::string_view vendor_domain) {
  if (address.empty()) return ErrGatewayAddressRequired();
  auto hp = SplitHostPort(address);
  if (!hp) return errors::WithMessagef(hp.error(), "gateway address is invalid: \"{}\"", address);
  auto [host, port] = *hp;
  if (port != "443") return errors::Errorf("gateway address is invalid: \"{}\": port must be 443", address);
  // A fully qualified name may end in a dot; without this its last label would be empty in the
  // lookup.
  if (absl::EndsWith(host, ".")) host.pop_back();
  auto domain = RegistrableDomain(host);
  if (!domain) return errors::WithMessagef(domain.error(), "gateway address is invalid: \"{}\"", address);
  if (*domain != vendor_domain) {
    return errors::Errorf("gateway address is invalid: \"{}\": domain must be {}", address, vendor_domain);
  }
  return {};
}

grpc::VerifyConnectionFn NewVerifyQuorvantGatewayAddrFn(std::string_view vendor_domain) {
  // Owns copies of both strings, since the function outlives the view it was made from. The
  // leading dot makes the match stop at a label: "gw.example.com" and "*.example.com" fit
  // ".example.com", "notexample.com" and the bare "example.com" do not.
  return [suffix = "." + std::string(vendor_domain),
          domain = std::string(vendor_domain)](const grpc::ConnectionState& state) -> Error {
    if (!state.has_peer_certificate) return errors::New("no peer certificates presented");
    // One fitting name is enough; a certificate without DNS names ends in the error with an empty
    // list.
    for (const auto& name : state.dns_names) {
      if (absl::EndsWith(name, suffix)) return {};
    }
    return errors::Errorf("server certificate is not for {}; presented names: [{}]", domain,
                          fmt::join(state.dns_names, " "));
  };
}

Result<std::string> ReadAPIToken(const env::Env& env, const config::GatewayConfiguration& gateway) {
  // A configured file takes precedence over the environment, and a file that cannot be opened is
  // an error, not a reason to fall back to the environment's token.
  if (gateway.api_token_file.empty()) return env::SanitizeString(env.api_token);
  std::ifstream in(gateway.api_token_file, std::ios::binary);
  if (!in) {
    return Fail(errors::WithMessagef(errors::Errorf("open {}: {}", gateway.api_token_file, std::strerror(errno)),
                                     "failed to read API token file: {}", gateway.api_token_file));
  }
  std::ostringstream text;
  // An empty file sets the fail bit on text, but str() still gives an empty string.
  text << in.rdbuf();
  return env::SanitizeString(text.str());
}

Result<grpc::ClientOptions> PublicGRPCOptions(const config::BackendConfiguration& backend, const env::Env& env,
                                              const instrument::pair::Options& iopts,
                                              std::optional<grpc::ClientMetricsInterceptors> interceptors) {
  const std::string_view vendor_domain = backend.gateway.VendorDomainOrDefault();
  // The sanitised form is both checked and used for the connection, so the two cannot differ.
  std::string address = env::SanitizeString(backend.gateway.address);
  // An Error tests true when it holds a failure. A bad address returns here, before the token file
  // is read.
  if (Error err = ValidatePublicAddress(address, vendor_domain)) return Fail(errors::Propagate(err));
  auto token = ReadAPIToken(env, backend.gateway);
  if (!token) return Fail(errors::Propagate(token.error()));
  grpc::ClientOptions o;
  o.address = address;
  o.insecure = backend.gateway.insecure;
  o.server_name_override = backend.gateway.server_name;
  o.cert = backend.gateway.cert;
  o.cert_skip_verify = backend.gateway.cert_skip_verify;
  o.api_token = *token;
  o.verify_connection = NewVerifyQuorvantGatewayAddrFn(vendor_domain);
  o.instrument_options = iopts.default_options;
  o.grpc_client_metrics_interceptors = std::move(interceptors);
  o.env = env;
  // Comes last so that it sees all the fields set above.
  if (Error err = o.Validate()) return Fail(errors::Propagate(err));
  return o;
}

// Of the gateway settings only the token file counts here: the connection is plaintext whatever
// they say about TLS, and no certificate check is installed. The address may have any host and
// port, such as "localhost:5000".
Result<grpc::ClientOptions> LocalGRPCOptions(const config::BackendConfiguration& backend, const env::Env& env,
                                             const instrument::pair::Options& iopts,
                                             std::optional<grpc::ClientMetricsInterceptors> interceptors,
                                             std::string_view address) {
  if (address.empty()) return Fail(errors::Propagate(ErrGatewayAddressRequired()));
  auto token = ReadAPIToken(env, backend.gateway);
  if (!token) return Fail(errors::Propagate(token.error()));
  grpc::ClientOptions o;
  o.address = std::string(address);
  o.insecure = true;
  o.api_token = *token;
  o.instrument_options = iopts.default_options;
  o.grpc_client_metrics_interceptors = std::move(interceptors);
  o.env = env;
  if (Error err = o.Validate()) return Fail(errors::Propagate(err));
  return o;
}

}  // namespace quorv::delivery::components
