/*
 * Fetches the dynamic configuration from the gateway on a thread of its own and passes each
 * changed one to the registered callbacks. StartGatewayBackend builds the connection and the
 * poller, starts it, and returns a component that closes it. The thread waits out a random delay,
 * fetches, and then fetches once per interval until Close. mu_ guards the start and stop state,
 * while the applied configuration sits in an atomic pointer that the polling thread replaces.
 */
#include "delivery/components/gateway_backend.h"

#include <google/protobuf/util/json_util.h>

#include <cmath>
#include <random>

#include "core/os/thread_name.h"
#include "delivery/components/grpc_client_conn_pool.h"
#include "wire/dynamic_config.h"

namespace quorv::delivery::components {
namespace {

class GatewayBackendImpl final : public GatewayBackend {
 public:
  // Expects validated options, as config is dereferenced here. Members are initialized in the
  // order of their declaration, so options_ is filled before static_config_ copies from it, and
  // unsampled_logger_ before logger_ may fall back on it.
  GatewayBackendImpl(GatewayOptions options, std::unique_ptr<clients::gateway::Client> client)
      : options_(std::move(options)),
        static_config_(*options_.config),
        unsampled_logger_(options_.instrument_opts.extended_options.Logger()),
        logger_(options_.instrument_opts.extended_options.HasSampledLogger()
                    ? options_.instrument_opts.extended_options.SampledLogger()
                    : unsampled_logger_),
        client_(std::move(client)) {
    options_.config = nullptr;  // the copy is what counts from here on
    auto scope = options_.instrument_opts.extended_options.MetricsScope().SubScope("collector_info");
    succeeded_ = scope.Counter("get_dynamic_config_succeeded");
    failed_ = scope.Counter("get_dynamic_config_failed");
  }

  // The thread uses this object, so it must be joined before the members go away.
  ~GatewayBackendImpl() override { Close(); }

  void Start() override {
    absl::MutexLock lock(&mu_);
    if (started_) return;
    started_ = true;
    thread_ = std::thread([this] {
      os::SetThreadName("gateway-poller");
      Run();
    });
  }

  void Close() override {
    std::thread t;
    {
      absl::MutexLock lock(&mu_);
      stop_ = true;
      started_ = true;  // a Start after Close starts nothing
      // Moved out under the lock but joined without it: the thread needs mu_ in WaitUntil to see
      // stop_, so joining with the lock held would deadlock. A second Close finds an empty thread
      // and has nothing to join. A fetch under way is waited for, not cancelled.
      t = std::move(thread_);
    }
    cv_.SignalAll();
    if (t.joinable()) t.join();
  }

 private:
  // Waits until the deadline or Close; true when closed.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    absl::MutexLock lock(&mu_);
    // A wake-up proves nothing by itself, so both conditions are tested again each time. stop_
    // comes first: a Close wins even when the deadline has passed too.
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      cv_.WaitWithTimeout(&mu_, absl::FromChrono(deadline - now));
    }
    return true;
  }

  void Run() {
    // Closed during the initial delay, the thread ends without a single fetch.
    if (!options_.disable_jitter && WaitUntil(std::chrono::steady_clock::now() + FetchConfigurationJitter())) return;
    FetchAndLog();
    const auto interval = options_.config_refresh_interval;
    auto next = std::chrono::steady_clock::now() + interval;
    while (!WaitUntil(next)) {
      FetchAndLog();
      // Ticks that a slow fetch has missed are dropped, as a ticker drops them.
      const auto after = std::chrono::steady_clock::now();
      next += interval;
      // With a 60 s interval and a tick at 60, a fetch that ends at 70 leaves the next tick at
      // 120. One that ends at 200 finds 120 already past and moves it to 260.
      if (next <= after) next = after + interval;
    }
  }

  void FetchAndLog() {
    // A failure does not end the loop: the last applied configuration stays in force until a later
    // fetch succeeds.
    if (Error err = Fetch()) logger_.Debug("could not query dynamic configuration", {log::Err(err)});
  }

  Error Fetch() {
    auto response = client_->GetConfiguration(Context());
    if (!response) {
      failed_.Inc();
      return errors::Propagate(response.error());
    }
    succeeded_.Inc();
    // Starts from the static settings each time, not from the last applied ones, so the previous
    // result is no input to the new one.
    auto next =
        std::make_shared<const config::DynamicConfiguration>(wire::FromProto(static_config_.dynamic, *response));
    auto current = dynamic_config_.load(std::memory_order_acquire);
    // An unchanged configuration is neither logged nor handed out. The first success has nothing
    // to compare with, so the callbacks run for it even if it equals the static settings.
    if (current && current->Equals(*next)) return {};
    std::string json;
    if (!google::protobuf::util::MessageToJsonString(*response, &json).ok()) json = "{}";
    logger_.Debug("updating dynamic configuration", {log::JSON("updatedConfig", json)});
    dynamic_config_.store(next, std::memory_order_release);
    // Callbacks run on the polling thread, in list order and after the store. A slow one delays
    // the next fetch and Close, and none may call Close, which would join its own thread.
    for (const auto& cb : options_.callbacks_for_new_config) cb(*next);
    return {};
  }

  GatewayOptions options_;
  const config::Configuration static_config_;
  log::Logger unsampled_logger_;
  log::Logger logger_;
  std::unique_ptr<clients::gateway::Client> client_;
  instrument::scope::Counter succeeded_;
  instrument::scope::Counter failed_;
  // The last applied configuration; none before the first success.
  std::atomic<std::shared_ptr<const config::DynamicConfiguration>> dynamic_config_;

  absl::Mutex mu_;
  absl::CondVar cv_;
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_ ABSL_GUARDED_BY(mu_);
};

Error ValidateAndDefault(GatewayOptions& options) {
  // Has to precede Validate, which refuses zero. A negative interval gets no default and is
  // refused.
  if (options.config_refresh_interval == std::chrono::nanoseconds::zero()) {
    options.config_refresh_interval = kGetConfigInterval;
  }
  if (Error err = options.Validate()) return errors::Propagate(err);
  return {};
}

}  // namespace

Error GatewayOptions::Validate() const {
  if (collector_id.IsZeroValue()) return errors::New("collector ID is required");
  if (config == nullptr) return errors::New("config is required");
  if (env == nullptr) return errors::New("env is required");
  if (config_refresh_interval <= std::chrono::nanoseconds::zero()) {
    return errors::New("config refresh interval must be positive");
  }
  return {};
}

Result<std::unique_ptr<GatewayBackend>> NewGatewayBackendWithClient(GatewayOptions options,
                                                                    std::unique_ptr<clients::gateway::Client> client) {
  if (Error err = ValidateAndDefault(options)) return Fail(err);
  return std::make_unique<GatewayBackendImpl>(std::move(options), std::move(client));
}

Result<std::unique_ptr<GatewayBackend>> NewGatewayBackend(GatewayOptions options) {
  if (Error err = ValidateAndDefault(options)) return Fail(err);
  std::unique_ptr<clients::gateway::Client> client;
  if (options.config->backend.type == config::kBackendTypeNoop) {
    client = clients::gateway::NoOpClient();
  } else {
    // Checked after the no-op case, which needs no connection.
    if (!options.conn) return Fail(errors::New("gateway connection is required"));
    client = clients::gateway::NewClient(options.conn,
                                         {.metadata_kv_pairs = {{"quorvant-collector-destination", "tenant"}}});
  }
  return std::make_unique<GatewayBackendImpl>(std::move(options), std::move(client));
}

std::chrono::nanoseconds DurationWithJitter(std::chrono::nanoseconds duration, double normal_draw) {
  // The draw is scaled to a tenth of the duration: 60 s with a draw of 1.5 gives 60 + 1.5 * 6 = 69
  // s.
  const double jittered =
      static_cast<double>(duration.count()) + normal_draw * static_cast<double>(duration.count()) / 10;
  // Written as a negation so that NaN is caught too. Negative results, from draws below -10, and
  // those too large for int64_t give back the plain duration, as converting them would be wrong or
  // undefined.
  if (!(jittered >= 0) || jittered >= static_cast<double>(std::chrono::nanoseconds::max().count())) return duration;
  return std::chrono::nanoseconds(static_cast<int64_t>(std::trunc(jittered)));
}

std::chrono::nanoseconds DurationWithJitter(std::chrono::nanoseconds duration) {
  static absl::Mutex mu(absl::kConstInit);
  static std::mt19937_64 rng(std::random_device{}());
  // Local to the call, so the generator is the one thing shared between threads and the lock need
  // cover just the draw.
  std::normal_distribution<double> normal;
  double draw = 0;
  {
    absl::MutexLock lock(&mu);
    draw = normal(rng);
  }
  return DurationWithJitter(duration, draw);
}

std::chrono::nanoseconds FetchConfigurationJitter() {
  // Drawn once per process: later calls, also from other pollers, get the same delay.
  static const std::chrono::nanoseconds delay = DurationWithJitter(kGetConfigInterval);
  return delay;
}

Result<grpc::ClientOptions> GatewayClientOptions(const config::BackendConfiguration& backend, const env::Env& env,
                                                 const instrument::pair::Options& iopts) {
  if (backend.type == config::kBackendTypeLocal) {
    return LocalGRPCOptions(backend, env, iopts, std::nullopt, backend.local_metrics_backend.ingester_address);
  }
  return PublicGRPCOptions(backend, env, iopts, std::nullopt);
}

Result<component::ComponentPtr> StartGatewayBackend(const config::Configuration& cfg, component::ServerContext& ctx,
                                                    const uuid::UUID& collector_id) {
  if (cfg.backend.type != config::kBackendTypeGateway && cfg.backend.type != config::kBackendTypeLocal) return nullptr;
  auto fail = [](const Error& err) { return Fail(errors::WithMessage(err, "cannot start Quorvant API")); };
  auto opts = GatewayClientOptions(cfg.backend, *ctx.env, ctx.instrument);
  if (!opts) return fail(opts.error());
  auto conn = clients::gateway::SnappyUnaryConn::New(*opts);
  if (!conn) return fail(conn.error());
  // cfg is copied during construction, so it need not outlive this call; the env pointer is kept
  // in the poller's options.
  auto backend = NewGatewayBackend({
      .collector_id = collector_id,
      .config = &cfg,
      .env = ctx.env,
      .instrument_opts = ctx.instrument,
      .conn = std::shared_ptr<clients::gateway::SnappyUnaryConn>(std::move(*conn)),
      .callbacks_for_new_config = ctx.dynamic_config_callbacks,
  });
  if (!backend) return fail(backend.error());
  std::shared_ptr<GatewayBackend> poller(std::move(*backend));
  poller->Start();
  // The stop function shares ownership of the poller, which keeps it running after this function
  // returns.
  return component::FromStop("gateway backend", [poller]() -> Error {
    poller->Close();
    return {};
  });
}

}  // namespace quorv::delivery::components
