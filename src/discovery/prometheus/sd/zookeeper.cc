/*
 * Mirrors znode trees in memory and sends a target group for each node that differs from the
 * mirror. The client library's callback only queues events under a mutex; the loop in Run opens
 * the session, reads nodes, and updates the mirror. Reading a node sets its watches, a fired watch
 * comes back as an event, and that event makes the loop read the subtree again, which renews the
 * watches. After a failure the loop owes a full read, and retries until one succeeds.
 */
#include "discovery/prometheus/sd/zookeeper.h"

#include <netdb.h>
#include <sys/socket.h>
// The multi-threaded client and its blocking calls.
#define THREADED 1
#include <zookeeper/zookeeper.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "base/strconv/quote.h"
#include "discovery/prometheus/sd/values.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using Clock = std::chrono::steady_clock;

// Largest znode data read; ZooKeeper's own default limit is 1 MiB, and longer data is cut (and so no member).
constexpr int kMaxNodeData = 1 << 20;

// Given to the session as its log callback, so the library's own messages are discarded; errors
// are reported through Failure instead.
void DropLibraryLog(const char* /*message*/) {}

// The root is a special case because "/" + "/" + "a" would give "//a", which is not a valid znode
// path.
std::string ChildPath(const std::string& parent, std::string_view child) {
  return parent == "/" ? "/" + std::string(child) : parent + "/" + std::string(child);
}

// The check for '/' after the prefix keeps siblings apart: "/a/b" is under "/a", but "/ab" is not.
bool InSubtree(const std::string& node, const std::string& root) {
  if (root == "/") return true;
  return node == root || (node.size() > root.size() && node.starts_with(root) && node[root.size()] == '/');
}

struct Event {
  int type;
  int state;
  std::string path;
};

// The constructor and RegisterZookeeperMetrics both go through this helper and the next, which
// keeps the metric names the same in both.
instrument::scope::Counter FailuresCounter(const instrument::scope::Scope& scope) {
  return scope.Counter("prometheus_treecache_zookeeper_failures_total");
}
instrument::scope::Gauge WatchersGauge(const instrument::scope::Scope& scope) {
  return scope.Gauge("prometheus_treecache_watcher_goroutines");
}

class ZookeeperDiscoverer final : public Discoverer {
 public:
  ZookeeperDiscoverer(ZookeeperOptions zk, std::string hosts, const DiscovererOptions& options)
      : zk_(std::move(zk)),
        hosts_(std::move(hosts)),
        logger_(options.logger),
        failures_(FailuresCounter(options.scope)),
        watchers_(WatchersGauge(options.scope)),
        buffer_(kMaxNodeData) {}

  // The session holds a raw pointer to this object, so it has to be closed before the members are
  // destroyed.
  ~ZookeeperDiscoverer() override { Close(); }

  void Run(const core::Context& ctx, const GroupsSink& up) override {
    // Setting the flag under mu_ means the wait below can't miss the wakeup between testing its
    // condition and going to sleep.
    core::ContextRegistration reg(ctx, [this] {
      std::lock_guard lock(mu_);
      cancelled_ = true;
      cv_.notify_all();
    });
    // While resync is true a full read is owed, and retry_at is the earliest time for it or for
    // opening a session.
    bool resync = true;
    auto retry_at = Clock::now();
    auto connect_deadline = Clock::now();
    while (!ctx.Cancelled()) {
      // Also reached after an expired session, since Close leaves zh_ null. The call returns
      // before a server has answered; the connection is reported later as a session event.
      if (zh_ == nullptr && Clock::now() >= retry_at) {
        zh_ = zookeeper_init2(hosts_.c_str(), &ZookeeperDiscoverer::OnEvent, SessionTimeoutMs(), nullptr, this, 0,
                              &DropLibraryLog);
        if (zh_ == nullptr) {
          Failure(errors::Errorf("cannot open a ZooKeeper session to {}", hosts_));
          retry_at = Clock::now() + zk_.resync_interval;
        }
        connect_deadline = Clock::now() + zk_.session_timeout;
        resync = true;
      }
      const bool connected = zh_ != nullptr && session_state_ == ZOO_CONNECTED_STATE;
      if (connected && resync && Clock::now() >= retry_at) {
        if (auto ok = ReadAll(up); ok) {
          resync = false;
        } else {
          Failure(ok.error());
          retry_at = Clock::now() + zk_.resync_interval;
        }
      } else if (zh_ != nullptr && !connected && Clock::now() >= connect_deadline) {
        // The handle is kept, because the library goes on trying the servers itself; this only
        // reports the outage, once per resync interval.
        Failure(errors::Errorf("no ZooKeeper server of {} answers", hosts_));
        connect_deadline = Clock::now() + zk_.resync_interval;
      }
      std::deque<Event> events;
      {
        std::unique_lock lock(mu_);
        // Sleeps for at most a second, or less when a retry is due sooner: with a full read owed
        // in 300 ms on a live connection, it wakes after 300 ms. The 10 ms floor below stops the
        // loop from spinning when the deadline has already passed.
        auto deadline = Clock::now() + std::chrono::seconds(1);
        if (resync) deadline = std::min(deadline, std::max(retry_at, connected ? retry_at : connect_deadline));
        cv_.wait_until(lock, std::max(deadline, Clock::now() + std::chrono::milliseconds(10)),
                       [&] { return cancelled_ || !events_.empty(); });
        // Taking the whole queue at once frees the mutex before the slow reads, so the callback
        // isn't held up by them.
        events.swap(events_);
      }
      for (const auto& e : events) {
        if (ctx.Cancelled()) break;
        if (e.type == ZOO_SESSION_EVENT) {
          if (e.state == session_state_) continue;  // every watcher hears each session event
          session_state_ = e.state;
          // An expired session can't be revived and its watches are gone, so the handle is closed
          // and the loop opens a new one.
          if (e.state == ZOO_EXPIRED_SESSION_STATE) {
            Failure(errors::New("ZooKeeper session expired"));
            Close();
            resync = true;
          } else if (e.state != ZOO_CONNECTED_STATE) {
            Failure(errors::New("lost the ZooKeeper connection and its watches"));
            resync = true;
            // Drops any delay still pending, so the full read starts as soon as the connection is
            // back.
            retry_at = Clock::now();
          }
          continue;
        }
        // The node would no longer report changes; the full read sets its watch again.
        if (e.type == ZOO_NOTWATCHING_EVENT) {
          Failure(errors::Errorf("watch on {} removed", e.path));
          resync = true;
          continue;
        }
        if (resync || e.path.empty()) continue;  // the coming full read covers it
        // ZooKeeper watches fire once, so this read is also what arms them for the next change.
        if (auto ok = ReadSubtree(e.path, up); !ok) {
          Failure(ok.error());
          resync = true;
          retry_at = Clock::now() + zk_.resync_interval;
        }
      }
    }
    Close();
  }

 private:
  // Called on a thread of the library. It copies the path, which belongs to the library, and
  // leaves all other work to the loop in Run.
  static void OnEvent(zhandle_t* /*zh*/, int type, int state, const char* path, void* ctx) {
    auto* self = static_cast<ZookeeperDiscoverer*>(ctx);
    std::lock_guard lock(self->mu_);
    self->events_.push_back(Event{type, state, path == nullptr ? "" : path});
    self->cv_.notify_all();
  }

  int SessionTimeoutMs() const {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(zk_.session_timeout).count());
  }

  // May be called repeatedly; a null handle is skipped. Clearing the state keeps Run from reading
  // until the new session reports that it is connected.
  void Close() {
    if (zh_ != nullptr) {
      zookeeper_close(zh_);
      zh_ = nullptr;
    }
    session_state_ = 0;
  }

  void Failure(const Error& err) {
    failures_.Inc(1);
    logger_.Error("Error in the ZooKeeper tree cache", {log::String("err", err.Message())});
  }

  // Reads the node and everything under it, setting watches; a node gone meanwhile is left out.
  Result<void> Read(const std::string& path, std::map<std::string, std::string>& out) {
    // In: the room in the buffer. Out: the bytes read, or -1 for a node without data, which is
    // stored as an empty string.
    int len = static_cast<int>(buffer_.size());
    Stat stat{};
    int rc = zoo_wget(zh_, path.c_str(), &ZookeeperDiscoverer::OnEvent, this, buffer_.data(), &len, &stat);
    // Not an error: callers learn that the node is gone from its absence in out.
    if (rc == ZNONODE) return {};
    if (rc != ZOK) return Fail(errors::Errorf("reading {}: {}", strconv::Quote(path), zerror(rc)));
    out[path] = len > 0 ? std::string(buffer_.data(), static_cast<size_t>(len)) : std::string();
    String_vector children{};
    rc = zoo_wget_children(zh_, path.c_str(), &ZookeeperDiscoverer::OnEvent, this, &children);
    // Here the node's data is already in out. The data watch set above reports the deletion, which
    // leads to another read.
    if (rc == ZNONODE) return {};
    if (rc != ZOK) return Fail(errors::Errorf("listing {}: {}", strconv::Quote(path), zerror(rc)));
    // The names are copied so that the C vector can be freed before the recursion, whose early
    // return would otherwise leak it.
    std::vector<std::string> names;
    for (int i = 0; i < children.count; ++i) names.emplace_back(children.data[i]);
    deallocate_String_vector(&children);
    for (const auto& name : names) {
      if (auto ok = Read(ChildPath(path, name), out); !ok) return ok;
    }
    return {};
  }

  // Replaces what is known under root with fresh (a read of root's subtree) and sends the differences.
  void Apply(const std::string& root, std::map<std::string, std::string> fresh, const GroupsSink& up) {
    std::vector<TargetGroup> groups;
    // Only nodes under root may be dropped, as fresh says nothing about the rest of the mirror.
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      if (InSubtree(it->first, root) && !fresh.contains(it->first)) {
        groups.push_back(TargetGroup{.source = it->first});
        it = nodes_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [path, data] : fresh) {
      auto it = nodes_.find(path);
      // A change in a node's children re-reads its whole subtree, but siblings with the same data
      // stop here and aren't sent again.
      if (it != nodes_.end() && it->second == data) continue;
      TargetGroup g;
      g.source = path;
      // A node whose data is no member still gets a group, without targets, so data that stops
      // being a member withdraws its earlier target.
      if (auto member = zk_.parse(path, data)) g.targets.push_back(std::move(*member));
      groups.push_back(std::move(g));
      nodes_[path] = std::move(data);
    }
    watchers_.Update(static_cast<double>(nodes_.size()));
    // An unchanged subtree sends nothing.
    if (!groups.empty()) up(std::move(groups));
  }

  // Every tree is read before the first one is applied, so a failure on a later path leaves the
  // mirror and the sent groups as they were.
  Result<void> ReadAll(const GroupsSink& up) {
    std::vector<std::map<std::string, std::string>> trees;
    for (const auto& root : zk_.paths) {
      std::map<std::string, std::string> fresh;
      if (auto ok = Read(root, fresh); !ok) return ok;
      // Read treats a missing node as success, so the root needs its own check; without it, Apply
      // would withdraw the whole tree.
      if (!fresh.contains(root)) return Fail(errors::Errorf("path {} does not exist", root));
      trees.push_back(std::move(fresh));
    }
    for (size_t i = 0; i < trees.size(); ++i) Apply(zk_.paths[i], std::move(trees[i]), up);
    return {};
  }

  // Applies the read before checking the roots: when a configured root is deleted, its groups are
  // withdrawn first, and the error then starts the retries. They are needed because reading an
  // absent node leaves no watch that could report its return.
  Result<void> ReadSubtree(const std::string& path, const GroupsSink& up) {
    std::map<std::string, std::string> fresh;
    if (auto ok = Read(path, fresh); !ok) return ok;
    Apply(path, std::move(fresh), up);
    for (const auto& root : zk_.paths) {
      if (path == root && nodes_.find(root) == nodes_.end()) {
        return Fail(errors::Errorf("path {} does not exist", root));
      }
    }
    return {};
  }

  ZookeeperOptions zk_;
  std::string hosts_;
  log::Logger logger_;
  instrument::scope::Counter failures_;
  instrument::scope::Gauge watchers_;
  // Allocated once and reused by each read, which works because reads run one at a time and copy
  // the data out.
  std::vector<char> buffer_;
  zhandle_t* zh_ = nullptr;
  // Changed by the loop as it handles events, not by the callback, so it can be read without the
  // mutex.
  int session_state_ = 0;
  std::map<std::string, std::string> nodes_;  // every node read, to its data

  // Guards events_ and cancelled_, the fields that other threads write while Run is working.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  bool cancelled_ = false;
};

}  // namespace

Result<std::string> ZookeeperConnectString(const std::vector<std::string>& servers) {
  std::string out;
  size_t found = 0;
  for (const auto& server : servers) {
    std::string host = server;
    std::string port = "2181";
    // "[::1]:2182" gives host "::1" and port "2182". Without a closing bracket, the rest of the
    // string is the host.
    if (server.starts_with('[')) {
      const auto close = server.find(']');
      host = server.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      if (close != std::string::npos && close + 1 < server.size() && server[close + 1] == ':') {
        port = server.substr(close + 2);
      }
    } else if (const auto colon = server.rfind(':'); colon != std::string::npos && server.find(':') == colon) {
      // Reached only with exactly one colon, as in "zk1:2182". A bare IPv6 address such as "::1"
      // has more, so it stays whole and gets the default port.
      host = server.substr(0, colon);
      port = server.substr(colon + 1);
    }
    addrinfo hints{};
    // Without a socket type, getaddrinfo may list the same address once for each type, which would
    // repeat it in the result.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
      return Fail(errors::Errorf("lookup {}: {}", host, gai_strerror(rc)));
    }
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
      char ip[NI_MAXHOST] = {};
      // The address is written in numeric form; one that can't be converted is skipped and not
      // counted.
      if (getnameinfo(a->ai_addr, a->ai_addrlen, ip, sizeof(ip), nullptr, 0, NI_NUMERICHOST) != 0) continue;
      if (!out.empty()) out.push_back(',');
      out += JoinHostPort(ip, port);
      ++found;
    }
    freeaddrinfo(res);
  }
  if (found == 0) {
    std::string list = "[";
    for (size_t i = 0; i < servers.size(); ++i) list += (i > 0 ? " " : "") + strconv::Quote(servers[i]);
    return Fail(errors::Errorf("No hosts found for addresses {}", list + "]"));
  }
  return out;
}

// Hosts are resolved once, here, so sessions opened later reuse the same addresses. The debug
// level set below is global to the library, not specific to this discoverer.
Result<std::unique_ptr<Discoverer>> NewZookeeperDiscoverer(ZookeeperOptions zk, const DiscovererOptions& options) {
  auto hosts = ZookeeperConnectString(zk.servers);
  if (!hosts) return Fail(hosts.error());
  zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
  return std::unique_ptr<Discoverer>(new ZookeeperDiscoverer(std::move(zk), std::move(*hosts), options));
}

Result<std::unique_ptr<Discoverer>> NewZookeeperDiscoverer(const std::vector<std::string>& servers,
                                                           const std::vector<std::string>& paths,
                                                           std::chrono::nanoseconds session_timeout,
                                                           ZookeeperMemberParser parse,
                                                           const DiscovererOptions& options) {
  // The resync interval isn't a parameter here, so it keeps its default of 10 seconds.
  ZookeeperOptions zk;
  zk.servers = servers;
  zk.paths = paths;
  zk.session_timeout = session_timeout;
  zk.parse = std::move(parse);
  return NewZookeeperDiscoverer(std::move(zk), options);
}

Result<void> ValidateZookeeperConfig(std::string_view what, const std::vector<std::string>& servers,
                                     const std::vector<std::string>& paths) {
  if (servers.empty()) return Fail(errors::Errorf("{} must contain at least one Zookeeper server", what));
  if (paths.empty()) return Fail(errors::Errorf("{} must contain at least one path", what));
  // The leading '/' matters to ChildPath and InSubtree, which build and compare absolute paths.
  for (const auto& p : paths) {
    if (!p.starts_with('/')) return Fail(errors::Errorf("{} paths must begin with '/': {}", what, p));
  }
  return {};
}

void RegisterZookeeperMetrics(const instrument::scope::Scope& scope) {
  FailuresCounter(scope);
  WatchersGauge(scope);
}

}  // namespace quorv::discovery::prometheus::sd
