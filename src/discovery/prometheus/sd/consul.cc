/*
 * Watches a Consul server with blocking queries and sends a target group when the index of a
 * service's answer changes. ConsulDiscoverer::Run first settles the datacenter, then keeps at most
 * one request in flight per watch; callbacks put the answers in an Inbox, and Run's thread takes
 * them out and passes them to Handle, so the watches themselves need no lock. The catalog's answer
 * starts and stops service watches, while a service's answer becomes a group through ServiceGroup.
 * Validate has to run before a discoverer is built, since it copies the username and password into
 * the HTTP settings.
 */
#include "discovery/prometheus/sd/consul.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "core/http/oauth2.h"
#include "discovery/prometheus/sd/go_json.h"
#include "discovery/prometheus/sd/http_client.h"
#include "discovery/prometheus/sd/metrics.h"
#include "discovery/prometheus/sd/refresh.h"
#include "discovery/prometheus/sd/values.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using Clock = std::chrono::steady_clock;
using Params = std::vector<std::pair<std::string, std::string>>;

// The casts to unsigned char matter because std::isspace is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Sorted by name, values of one name in the order given, as Go's url.Values encodes them.
std::string EncodeQuery(Params params) {
  // The sort must be stable to keep repeated names in their given order: tag=b, index=7, tag=a is
  // written as index=7&tag=b&tag=a.
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += http::QueryEscape(k);
    out.push_back('=');
    out += http::QueryEscape(v);
  }
  return out;
}

// Where the API is: the scheme, "host:port" and a path prefix, from the server and the scheme and path_prefix keys;
// or a unix socket, the whole of the server after "unix://".
struct Endpoint {
  std::string scheme;
  std::string address;
  std::string prefix;
  std::string socket;
};

Result<Endpoint> ParseEndpoint(const ConsulSDConfig& c) {
  Endpoint ep{c.scheme, c.server, c.path_prefix, {}};
  if (const size_t sep = c.server.find("://"); sep != std::string::npos) {
    const std::string proto = c.server.substr(0, sep);
    if (proto == "unix") {
      ep.socket = c.server.substr(sep + 3);
      if (ep.socket.empty()) return Fail(errors::Errorf("consul SD: no socket path in server {:?}", c.server));
      // The URL still needs a host although the socket decides where the connection goes. The
      // return comes before the split at "/", which would otherwise cut the socket's path.
      ep.address = "localhost";
      return ep;
    }
    if (proto == "https") {
      ep.scheme = "https";
    } else if (proto != "http") {
      return Fail(errors::Errorf("Unknown protocol scheme: {}", proto));
    }
    ep.address = c.server.substr(sep + 3);
    // Without a slash after the host, the prefix from path_prefix stays in force.
    if (const size_t slash = ep.address.find('/'); slash != std::string::npos) {
      ep.prefix = ep.address.substr(slash);
      ep.address.resize(slash);
    }
  }
  return ep;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Reduces a list of checks to one word, the worst state winning: maintenance, then critical, then
// warning, then passing. An empty list is passing, and so is a value that is no array.
std::string Health(gojson::Element checks) {
  simdjson::dom::array a;
  if (checks.get_array().get(a)) return "passing";
  bool warning = false, critical = false, maintenance = false;
  for (gojson::Element check : a) {
    std::string id, status;
    (void)gojson::Member(check, "CheckID", id);
    (void)gojson::Member(check, "Status", status);
    if (id == "_node_maintenance" || id.starts_with("_service_maintenance:")) {
      maintenance = true;
      // The status of a maintenance check is left unread, so it cannot also count as critical.
      continue;
    }
    if (status == "passing") {
      continue;
    } else if (status == "warning") {
      warning = true;
    } else if (status == "critical") {
      critical = true;
    } else {
      // A status outside the three known ones ends the scan with an empty result, even if an
      // earlier check was critical or in maintenance.
      return "";
    }
  }
  if (maintenance) return "maintenance";
  if (critical) return "critical";
  if (warning) return "warning";
  return "passing";
}

// Label sets built from views and a few composed names, without a map per target.
class TargetBuilder {
 public:
  // The strings in names_ are kept and only their count goes back to zero, so the next target
  // reuses their buffers. Views returned by Name before this call must no longer be used, as their
  // text will be overwritten.
  void Reset() {
    pairs_.clear();
    names_used_ = 0;
  }
  // Nothing is copied: the texts behind name and value must stay alive and unchanged until Build
  // has returned.
  void Add(std::string_view name, std::string_view value) { pairs_.push_back({name, value}); }
  // A composed name that lives until the next Reset.
  std::string_view Name(std::string_view prefix, std::string_view key) {
    if (names_used_ == names_.size()) names_.emplace_back();
    std::string& n = names_[names_used_++];
    n.assign(prefix);
    n += SanitizeLabelName(key);
    return n;
  }
  labels::Labels Build() {
    // Keys that sanitise to the same name: one of them is kept.
    std::stable_sort(pairs_.begin(), pairs_.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    size_t out = 0;
    for (size_t i = 0; i < pairs_.size(); ++i) {
      // Skips an entry whose name comes again right after it, so the last one added wins. With
      // b=1, a=2, b=3 the sort gives a=2, b=1, b=3, and a=2, b=3 remain.
      if (i + 1 < pairs_.size() && pairs_[i + 1].name == pairs_[i].name) continue;
      // Compacts in place, which is sound because out never runs ahead of i.
      pairs_[out++] = pairs_[i];
    }
    pairs_.resize(out);
    return labels::Labels::New(pairs_);
  }

 private:
  std::vector<labels::Label> pairs_;
  std::deque<std::string> names_;  // stable addresses
  size_t names_used_ = 0;
};

// A fixed-rate ticker that holds one missed tick, as the watches pace their requests.
class Ticker {
 public:
  // An interval below 1 ms is raised to 1 ms; a zero interval would otherwise make Next divide by
  // zero.
  explicit Ticker(std::chrono::nanoseconds interval)
      : interval_(std::max(interval, std::chrono::nanoseconds(std::chrono::milliseconds(1)))),
        next_(Clock::now() + interval_) {}
  // When a wait for the next tick that starts at from ends: at once when a tick is pending (the ones missed beyond
  // it are dropped), else at the next tick.
  Clock::time_point Next(Clock::time_point from) {
    if (next_ <= from) {
      // Moves next_ to the first tick after from while keeping the original rhythm. With ticks
      // every 30 s, next_ at 30 and from at 95, the sum is (65 / 30 + 1) * 30 = 90, so next_
      // becomes 120.
      next_ += ((from - next_) / interval_ + 1) * interval_;
      return from;
    }
    const auto at = next_;
    // The tick handed out is used up at once, so a second call with the same from gets the one
    // after it.
    next_ += interval_;
    return at;
  }

 private:
  std::chrono::nanoseconds interval_;
  Clock::time_point next_;
};

// The answers of the watches' requests, handed from the libcurl client's thread to the discoverer's. Shared with
// the requests' callbacks and with the cancellation.
struct Inbox {
  struct Answer {
    // The watch's id rather than a pointer, because the watch may have been erased by the time its
    // answer comes.
    uint64_t watch;
    Result<HTTPResponse> response;
  };
  // Guards answers and cancelled, which are touched by the client's callbacks, the cancellation
  // and Run's thread.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Answer> answers;
  bool cancelled = false;

  void Push(Answer a) {
    std::lock_guard lock(mu);
    answers.push_back(std::move(a));
    cv.notify_all();
  }
  void Cancel() {
    std::lock_guard lock(mu);
    cancelled = true;
    cv.notify_all();
  }
  // The answers that came, waiting for one until t (or, with stop_on_cancel, the cancellation).
  std::deque<Answer> Take(Clock::time_point t, bool stop_on_cancel) {
    std::unique_lock lock(mu);
    // Testing the queue in the predicate means an answer pushed before the wait began is not
    // missed. Run passes stop_on_cancel as false while it drains the last requests: cancelled is
    // set by then and would end each wait at once, turning that loop into a busy one.
    cv.wait_until(lock, t, [&] { return !answers.empty() || (stop_on_cancel && cancelled); });
    // Takes the whole queue in one go and leaves it empty; after a timeout or a cancellation the
    // result may be empty too.
    return std::exchange(answers, {});
  }
};

instrument::scope::Counter FailuresCounter(const instrument::scope::Scope& scope) {
  return scope.Counter("prometheus_sd_consul_rpc_failures_total");
}
// The time of the catalog's list ("services") and of a service's health query ("service").
instrument::scope::Timer RPCDuration(const instrument::scope::Scope& scope, std::string_view call) {
  return DurationSummary(scope.Tagged({{"endpoint", "catalog"}, {"call", std::string(call)}}),
                         "prometheus_sd_consul_rpc_duration_seconds");
}

class ConsulDiscoverer final : public Discoverer {
 public:
  ConsulDiscoverer(ConsulSDConfig config, const DiscovererOptions& options, std::shared_ptr<HTTPClient> http,
                   consul::Timing timing, Endpoint endpoint)
      : config_(std::move(config)),
        logger_(options.logger),
        http_(std::move(http)),
        timing_(timing),
        endpoint_(std::move(endpoint)),
        failures_(FailuresCounter(options.scope)),
        services_rpc_(RPCDuration(options.scope, "services")),
        service_rpc_(RPCDuration(options.scope, "service")) {
    token_ = config_.token.Reveal();
    // The configured token comes first, then the content of the file named in the environment,
    // then the token variable. A file that cannot be read or holds only white space falls through
    // to the variable.
    if (token_.empty()) {
      if (const std::string file = Env("CONSUL_HTTP_TOKEN_FILE"); !file.empty()) {
        std::ifstream in(file);
        std::stringstream s;
        s << in.rdbuf();
        // Token files often end in a newline, which must not get into the request header.
        token_ = Trim(s.str());
      }
      if (token_.empty()) token_ = Env("CONSUL_HTTP_TOKEN");
    }
    // The environment is read once, here, so later changes to these variables do not reach a
    // running discoverer.
    namespace_ = config_.namespace_.empty() ? Env("CONSUL_NAMESPACE") : config_.namespace_;
    partition_ = config_.partition.empty() ? Env("CONSUL_PARTITION") : config_.partition;
    datacenter_ = config_.datacenter;
  }

  void Run(const core::Context& ctx, const GroupsSink& up) override {
    // The datacenter becomes a label of each service group, so no watch may start before it is
    // known. A configured one skips the loop; otherwise the agent is asked until it answers or the
    // context ends.
    while (datacenter_.empty()) {
      if (ctx.Cancelled()) return;
      auto dc = AgentDatacenter(ctx);
      if (ctx.Cancelled()) return;
      if (dc) {
        datacenter_ = *dc;
        break;
      }
      logger_.Error("Error retrieving datacenter name", {log::String("err", dc.error().Message())});
      failures_.Inc();
      if (!SleepFor(ctx, timing_.retry)) return;
    }
    // Every watch's blocking query runs on the shared libcurl client at once; this thread only sends them and
    // handles their answers, at the pace of each watch's ticker.
    auto inbox = std::make_shared<Inbox>();
    // The callback holds its own reference to the inbox. It wakes Run from Take, which could
    // otherwise sleep until the next watch is due.
    core::ContextRegistration reg(ctx, [inbox] { inbox->Cancel(); });
    // The catalog is needed to find out which services exist or match the tags and filter. With
    // nothing but a list of services, each is watched directly, and since no catalog answer comes
    // then, these watches stay until Run ends.
    if (config_.services.empty() || !config_.tags.empty() || !config_.filter.empty()) {
      AddWatch(ctx, std::string(kCatalog));
    } else {
      for (const auto& name : config_.services) AddWatch(ctx, name);
    }
    size_t in_flight = 0;
    while (!ctx.Cancelled()) {
      auto now = Clock::now();
      // An upper bound for the sleep when no watch has a due time, as when all of them wait for an
      // answer; an arriving answer or the cancellation ends it sooner.
      auto wake = now + std::chrono::hours(1);
      for (auto& [id, w] : watches_) {
        if (w.in_flight) continue;
        if (w.next <= now) {
          Request(id, w, inbox);
          ++in_flight;
        } else {
          wake = std::min(wake, w.next);
        }
      }
      for (auto& answer : inbox->Take(wake, true)) {
        // Counted down before Handle and for each answer, including those of erased watches.
        // Otherwise the drain after the loop would wait for answers that had already come.
        --in_flight;
        Handle(ctx, up, answer.watch, std::move(answer.response));
      }
    }
    // Cancelled: every request ends soon with it; their callbacks must have run before the watches go.
    while (in_flight > 0) in_flight -= inbox->Take(Clock::now() + std::chrono::seconds(1), false).size();
    watches_.clear();
  }

 private:
  static constexpr std::string_view kCatalog = "";  // the catalog's watch; services have names

  // One blocking query repeated for the catalog or a single service. Watches are created, changed
  // and erased on Run's thread; a callback knows only the id.
  struct Watch {
    std::string service;  // kCatalog for the catalog's list
    core::Context ctx;    // ends the watch's request when the service leaves the catalog
    Ticker ticker;
    // The index of the last answer handled. At 0 it is left out of the query, which makes the
    // server answer at once instead of waiting for a change.
    uint64_t index = 0;
    Clock::time_point next;  // when its next request goes
    Clock::time_point sent;  // when the request in flight went
    bool in_flight = false;
  };

  void AddWatch(const core::Context& ctx, std::string service) {
    // Ids are not reused, so a late answer for a stopped watch cannot be taken for one of a newer
    // watch on the same service.
    const uint64_t id = next_watch_++;
    watches_.emplace(id, Watch{.service = std::move(service),
                               .ctx = ctx.Child(),
                               .ticker = Ticker(config_.refresh_interval.get()),
                               .next = Clock::now()});
  }

  // Sends the watch's next query. The caller makes sure that none is in flight and counts the new
  // one.
  void Request(uint64_t id, Watch& w, const std::shared_ptr<Inbox>& inbox) {
    Params params;
    std::string path;
    if (w.service == kCatalog) {
      path = "/v1/catalog/services";
      params = Common(w.index);
      if (!config_.filter.empty()) params.emplace_back("filter", config_.filter);
    } else {
      path = "/v1/health/service/" + gojson::PathSegment(w.service);
      // Each tag is a parameter of its own, and the sort in EncodeQuery keeps them in configured
      // order.
      for (const auto& t : config_.tags) params.emplace_back("tag", t);
      for (auto& p : Common(w.index)) params.push_back(std::move(p));
      if (!config_.health_filter.empty()) params.emplace_back("filter", config_.health_filter);
    }
    w.in_flight = true;
    w.sent = Clock::now();
    // The callback captures the inbox and the id but not w, whose watch may be erased while the
    // request is still running.
    http_->Start(w.ctx, NewRequest(path, std::move(params)), [inbox, id](Result<HTTPResponse> r) {
      inbox->Push({id, std::move(r)});
    });
  }

  // Processes one answer in the order status, index, body. A failure at any of these steps is
  // logged and counted once, and leaves the watch's index alone, so the retry asks for the same
  // change again.
  void Handle(const core::Context& ctx, const GroupsSink& up, uint64_t id, Result<HTTPResponse> resp) {
    auto it = watches_.find(id);
    if (it == watches_.end() || ctx.Cancelled()) return;  // a watch stopped since
    Watch& w = it->second;
    // Cleared before any return below that keeps the watch; Run skips a watch for as long as this
    // is set.
    w.in_flight = false;
    const auto now = Clock::now();
    (w.service == kCatalog ? services_rpc_ : service_rpc_).Record(now - w.sent);
    resp = Checked(std::move(resp));
    Result<uint64_t> index = resp ? Index(*resp) : Result<uint64_t>(Fail(resp.error()));
    Error err = index ? Error() : index.error();
    std::optional<consul::Catalog> catalog;
    std::optional<TargetGroup> group;
    // The body is parsed before the index is compared, so a malformed answer counts as a failure
    // even when the index has not moved.
    if (!err && w.service == kCatalog) {
      auto parsed = consul::ParseCatalog(resp->body);
      if (parsed) {
        catalog = std::move(*parsed);
      } else {
        err = parsed.error();
      }
    } else if (!err) {
      auto parsed = consul::ServiceGroup(resp->body, w.service, datacenter_, config_.tag_separator);
      if (parsed) {
        group = std::move(*parsed);
      } else {
        err = parsed.error();
      }
    }
    if (err) {
      if (w.service == kCatalog) {
        logger_.Error("Error refreshing service list", {log::String("err", err.Message())});
      } else {
        logger_.Error("Error refreshing service",
                      {log::String("service", w.service), log::String("err", err.Message())});
      }
      failures_.Inc();
      // Waits at least the retry time and then follows the ticker. With a failure at 100 s, a
      // retry time of 15 s and a tick due at 110 s, the tick is already pending at 115 s and the
      // request goes then.
      w.next = w.ticker.Next(now + timing_.retry);
      return;
    }
    // A query that blocked for longer than the interval has a tick pending and is repeated at
    // once; quick answers are held back to one request per interval.
    w.next = w.ticker.Next(now);
    // The same index: the query timed out without a change.
    if (*index == w.index) return;
    // Any different index counts as a change, a smaller one included.
    w.index = *index;
    if (catalog) {
      CatalogChanged(ctx, up, *catalog);
    } else {
      up({std::move(*group)});
    }
  }

  // Starts a watch for each listed service to be watched that has none, and stops those of the services that
  // left the catalog, sending an empty group for each.
  void CatalogChanged(const core::Context& ctx, const GroupsSink& up, const consul::Catalog& catalog) {
    std::set<std::string, std::less<>> watched;
    for (const auto& [id, w] : watches_) {
      if (w.service != kCatalog) watched.insert(w.service);
    }
    for (const auto& [name, tags] : catalog) {
      if (!ShouldWatch(name, tags) || watched.contains(name)) continue;
      // Recorded at once, so that a name listed twice in the catalog does not get two watches.
      watched.insert(name);
      AddWatch(ctx, name);
    }
    // The views point into catalog, which outlives this set.
    std::set<std::string_view> listed_names;
    for (const auto& [name, tags] : catalog) listed_names.insert(name);
    // Set when at least one service watch stays; those just added are in watches_ already and
    // count as well.
    bool any = false;
    for (auto it = watches_.begin(); it != watches_.end();) {
      const std::string& name = it->second.service;
      const bool listed = name == kCatalog || listed_names.contains(name);
      if (listed) {
        any = any || name != kCatalog;
        ++it;
        continue;
      }
      // Ends a request that may still be in flight. Its answer still reaches the inbox, where Run
      // counts it and Handle drops it for its unknown id.
      it->second.ctx.Cancel();
      TargetGroup gone;
      // Copied before the erase, because name refers into the watch that is about to go.
      gone.source = name;
      // The watch is removed before the group is sent, and erase returns the iterator with which
      // the loop goes on.
      it = watches_.erase(it);
      up({std::move(gone)});
    }
    // Nothing watched: say so with one empty group.
    if (!any) up({TargetGroup{}});
  }

  // The parameters that catalog and service queries share. With an index, the server holds the
  // answer until something changes or the wait time has passed.
  Params Common(uint64_t index) const {
    Params p;
    if (index != 0) p.emplace_back("index", std::to_string(index));
    p.emplace_back("wait",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(timing_.wait).count()) + "ms");
    if (config_.allow_stale) p.emplace_back("stale", "");
    for (const auto& [k, v] : config_.node_meta) p.emplace_back("node-meta", k + ":" + v);
    return p;
  }

  // A GET of path with params (and the datacenter, namespace and partition when set).
  HTTPRequest NewRequest(std::string_view path, Params params) const {
    // Sends only a configured datacenter. One learned from the agent serves for the labels and is
    // not put in the query.
    if (!config_.datacenter.empty()) params.emplace_back("dc", config_.datacenter);
    if (!namespace_.empty()) params.emplace_back("ns", namespace_);
    if (!partition_.empty()) params.emplace_back("partition", partition_);
    HTTPRequest req;
    req.url = endpoint_.scheme + "://" + endpoint_.address + endpoint_.prefix + std::string(path);
    req.unix_socket = endpoint_.socket;
    if (!params.empty()) req.url += "?" + EncodeQuery(std::move(params));
    if (!token_.empty()) req.headers.emplace_back("X-Consul-Token", token_);
    req.headers.emplace_back("Accept", "");  // no Accept header, as the peer's own clients send
    // Has to stay longer than the wait time sent by Common, or a query that sees no change would
    // end as a timeout error instead of an answer.
    req.timeout = std::chrono::minutes(2) + std::chrono::seconds(15);
    return req;
  }

  // Non-200 answers are errors.
  static Result<HTTPResponse> Checked(Result<HTTPResponse> resp) {
    if (!resp) return Fail(resp.error());
    // Stricter than the 2xx range: a 204, for example, is an error as well.
    if (resp->status != 200) {
      std::string_view body = resp->body;
      if (body.size() > 512) body = body.substr(0, 512);
      return Fail(errors::Errorf("Unexpected response code: {} ({})", resp->status, body));
    }
    return resp;
  }

  static Result<uint64_t> Index(const HTTPResponse& resp) {
    const std::string_view text = resp.Header("X-Consul-Index");
    // An answer without the header counts as index 0.
    if (text.empty()) return uint64_t(0);
    uint64_t v = 0;
    // The number must fill the whole text: "12x" stops at the x and fails, as does a value too
    // large for 64 bits.
    if (auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        ec != std::errc() || p != text.data() + text.size()) {
      return Fail(
          errors::Errorf("Failed to parse X-Consul-Index: strconv.ParseUint: parsing {:?}: invalid syntax", text));
    }
    return v;
  }

  // Unlike the watches' queries, this one blocks Run's thread, which has nothing else to do before
  // the watches exist.
  Result<std::string> AgentDatacenter(const core::Context& ctx) {
    auto resp = Checked(http_->Do(ctx, NewRequest("/v1/agent/self", {})));
    if (!resp) return Fail(resp.error());
    return consul::ParseAgentDatacenter(resp->body);
  }

  // A service must be in the configured list and carry all the configured tags; an empty list or
  // no tags restricts nothing. With the tags a and b configured, a service tagged only a is left
  // out. The filter is not tested here because the server applies it to the catalog query.
  bool ShouldWatch(const std::string& name, const std::vector<std::string>& tags) const {
    if (!config_.services.empty() &&
        std::find(config_.services.begin(), config_.services.end(), name) == config_.services.end()) {
      return false;
    }
    for (const auto& t : config_.tags) {
      if (std::find(tags.begin(), tags.end(), t) == tags.end()) return false;
    }
    return true;
  }

  ConsulSDConfig config_;
  log::Logger logger_;
  std::shared_ptr<HTTPClient> http_;
  consul::Timing timing_;
  Endpoint endpoint_;
  std::string token_;
  std::string namespace_;
  std::string partition_;
  std::string datacenter_;
  instrument::scope::Counter failures_;
  instrument::scope::Timer services_rpc_;
  instrument::scope::Timer service_rpc_;
  // Owned by the thread of Run.
  std::map<uint64_t, Watch> watches_;
  uint64_t next_watch_ = 0;
};

}  // namespace

Result<void> ConsulSDConfig::Validate() {
  if (Trim(server).empty()) return Fail(errors::New("consul SD configuration requires a server address"));
  // Done before http_client_config.Validate so that the basic auth made from these two keys is
  // checked along with the other HTTP settings.
  if (!username.empty() || !password.empty()) {
    if (http_client_config.basic_auth) {
      return Fail(
          errors::New("at most one of consul SD configuration username and password and basic auth can be configured"));
    }
    http_client_config.basic_auth = BasicAuth{.username = username, .password = password};
  }
  // Username and password may be combined with the token, which travels in a header of its own.
  if (!token.empty() && (http_client_config.authorization || http_client_config.oauth2)) {
    return Fail(errors::New("at most one of consul SD token, authorization, or oauth2 can be configured"));
  }
  if (auto ok = http_client_config.Validate(); !ok) return ok;
  if (auto ok = ValidateRefreshInterval("consul_sd_configs", refresh_interval.get()); !ok) return ok;
  return {};
}

Result<std::unique_ptr<Discoverer>> ConsulSDConfig::NewDiscoverer(const DiscovererOptions& options) const {
  return consul::NewDiscoverer(*this, options, consul::Timing{});
}

namespace consul {

Result<std::unique_ptr<Discoverer>> NewDiscoverer(const ConsulSDConfig& config, const DiscovererOptions& options,
                                                  Timing timing) {
  // The server is taken apart here and not in Validate, so an unknown protocol or an empty socket
  // path shows up only when the discoverer is built.
  auto endpoint = ParseEndpoint(config);
  if (!endpoint) return Fail(endpoint.error());
  // A unix socket is dialled with a client of its own: the HTTP client settings apply to TCP servers only.
  auto http = HTTPClient::New(endpoint->socket.empty() ? config.http_client_config : HTTPClientConfig{}, options);
  if (!http) return Fail(http.error());
  return std::unique_ptr<Discoverer>(
      new ConsulDiscoverer(config, options, std::move(*http), timing, std::move(*endpoint)));
}

Result<Catalog> ParseCatalog(std::string_view body) {
  simdjson::dom::parser parser;
  auto doc = gojson::Parse(parser, body);
  if (!doc) return Fail(doc.error());
  if (auto ok = gojson::ExpectObject(*doc, "services"); !ok) return Fail(ok.error());
  Catalog out;
  simdjson::dom::object o;
  // Returns an empty catalog, which makes CatalogChanged stop all service watches.
  if (doc->get_object().get(o)) return out;  // null
  out.reserve(o.size());
  for (auto kv : o) {
    std::vector<std::string> tags;
    if (auto ok = gojson::Strings(kv.value, tags, "tags"); !ok) return Fail(ok.error());
    out.emplace_back(std::string(kv.key), std::move(tags));
  }
  return out;
}

Result<std::string> ParseAgentDatacenter(std::string_view body) {
  simdjson::dom::parser parser;
  auto doc = gojson::Parse(parser, body);
  if (!doc) return Fail(doc.error());
  // The agent's answer decodes into maps, whose keys match exactly.
  gojson::Element dc;
  // simdjson carries an error along the chain, so a missing Config and a missing Datacenter both
  // end up here.
  if (doc->at_key("Config").at_key("Datacenter").get(dc)) {
    return Fail(errors::New("invalid value '<nil>' for Config.Datacenter"));
  }
  std::string_view s;
  if (dc.get_string().get(s))
    return Fail(errors::Errorf("invalid value '{}' for Config.Datacenter", simdjson::minify(dc)));
  return std::string(s);
}

// Turns a health answer into one group named after the service, with a target per entry. A single
// malformed entry fails the whole answer, so no partial group is sent.
Result<TargetGroup> ServiceGroup(std::string_view body, std::string_view service, std::string_view datacenter,
                                 std::string_view tag_separator) {
  // Kept per thread to reuse its buffers between answers. The elements read below live in the
  // parser, so it must not parse again before this call ends.
  thread_local simdjson::dom::parser parser;
  auto doc = gojson::Parse(parser, body);
  if (!doc) return Fail(doc.error());
  if (auto ok = gojson::ExpectArray(*doc, "service nodes"); !ok) return Fail(ok.error());
  TargetGroup g;
  g.source = std::string(service);
  // Labels that are the same for each target are held once, on the group.
  g.labels = labels::Labels::FromStrings("__meta_consul_service", service, "__meta_consul_dc", datacenter);
  simdjson::dom::array entries;
  // The group still carries its source, so a null answer reads as a service without targets.
  if (doc->get_array().get(entries)) return g;  // null
  g.targets.reserve(entries.size());
  TargetBuilder b;
  std::vector<std::string> tags;
  gojson::StringPairs node_meta, service_meta, tagged;
  std::string node, node_address, id, address, ns, partition;
  for (gojson::Element entry : entries) {
    if (auto ok = gojson::ExpectObject(entry, "service node"); !ok) return Fail(ok.error());
    // These variables sit outside the loop to reuse their memory, and are cleared so that nothing
    // of the previous entry remains in them.
    node.clear(), node_address.clear(), id.clear(), address.clear(), ns.clear(), partition.clear();
    tags.clear(), node_meta.clear(), service_meta.clear(), tagged.clear();
    int64_t port = 0;
    std::optional<gojson::Element> checks;
    if (auto n = gojson::Field(entry, "Node")) {
      if (auto ok = gojson::ExpectObject(*n, "Node"); !ok) return Fail(ok.error());
      for (auto ok : {gojson::Member(*n, "Node", node), gojson::Member(*n, "Address", node_address),
                      gojson::Member(*n, "Meta", node_meta), gojson::Member(*n, "TaggedAddresses", tagged)}) {
        if (!ok) return Fail(ok.error());
      }
    }
    if (auto s = gojson::Field(entry, "Service")) {
      if (auto ok = gojson::ExpectObject(*s, "Service"); !ok) return Fail(ok.error());
      for (auto ok :
           {gojson::Member(*s, "ID", id), gojson::Member(*s, "Address", address), gojson::Member(*s, "Port", port),
            gojson::Member(*s, "Tags", tags), gojson::Member(*s, "Meta", service_meta),
            gojson::Member(*s, "Namespace", ns), gojson::Member(*s, "Partition", partition)}) {
        if (!ok) return Fail(ok.error());
      }
    }
    checks = gojson::Field(entry, "Checks");
    if (checks) {
      if (auto ok = gojson::ExpectArray(*checks, "Checks"); !ok) return Fail(ok.error());
    }
    const std::string port_text = std::to_string(port);
    const std::string joined = JoinTags(tags, tag_separator);
    // A service without an address of its own is reached at its node's: with an empty address,
    // node address "node1" and port 8080, the target is node1:8080. The
    // __meta_consul_service_address label below still shows the empty value.
    const std::string addr = JoinHostPort(address.empty() ? node_address : address, port_text);
    // An entry without a Checks field counts as passing, just like one with an empty list.
    const std::string health = checks ? Health(*checks) : "passing";
    // The builder holds views of this entry's variables, so adding the labels and calling Build
    // must be finished before the next entry clears them.
    b.Reset();
    b.Add("__address__", addr);
    b.Add("__meta_consul_address", node_address);
    b.Add("__meta_consul_node", node);
    b.Add("__meta_consul_namespace", ns);
    b.Add("__meta_consul_partition", partition);
    b.Add("__meta_consul_tags", joined);
    b.Add("__meta_consul_service_address", address);
    b.Add("__meta_consul_service_port", port_text);
    b.Add("__meta_consul_service_id", id);
    b.Add("__meta_consul_health", health);
    for (const auto& [k, v] : node_meta) b.Add(b.Name("__meta_consul_metadata_", k), v);
    for (const auto& [k, v] : service_meta) b.Add(b.Name("__meta_consul_service_metadata_", k), v);
    for (const auto& [k, v] : tagged) b.Add(b.Name("__meta_consul_tagged_address_", k), v);
    g.targets.push_back(b.Build());
  }
  return g;
}

}  // namespace consul

// Goes through the same helpers as the discoverer's constructor, which keeps the metric names and
// tags of both in step.
void ConsulSDConfig::RegisterMetrics(const instrument::scope::Scope& scope) {
  FailuresCounter(scope);
  RPCDuration(scope, "services");
  RPCDuration(scope, "service");
}

}  // namespace quorv::discovery::prometheus::sd
