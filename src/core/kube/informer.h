#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/container/flat_hash_map.h>
#include <absl/synchronization/mutex.h>
#include <absl/synchronization/notification.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/error.h"
#include "core/context.h"
#include "core/kube/clientset.h"
#include "core/log/logger.h"

// Keeps a local copy of one kind of object in sync with the API server: list, then watch from the list's resource
// version; a watch that ends is resumed from the last version seen, an expired version (410) lists again and reports
// what vanished meanwhile as deletions, and failures wait a growing back-off before the next list.
namespace quorv::kube {

using Object = std::shared_ptr<const nlohmann::json>;

struct EventHandler {
  std::function<void(const Object& obj, bool in_initial_list)> on_add;
  std::function<void(const Object& old_obj, const Object& new_obj)> on_update;
  // For an object that vanished while no watch ran, the last state known.
  std::function<void(const Object& obj)> on_delete;
};

// Waits between failed lists and watches: initial, doubling up to max, each wait drawn from [d, 2d); back to
// initial once reset_after has passed since the previous wait.
struct Backoff {
  std::chrono::nanoseconds initial{std::chrono::milliseconds(800)};
  std::chrono::nanoseconds max{std::chrono::seconds(30)};
  std::chrono::nanoseconds reset_after{std::chrono::minutes(2)};
  uint64_t seed = 0;  // 0: a random seed

  std::chrono::nanoseconds Next();

 private:
  std::chrono::nanoseconds current_{0};
  std::chrono::steady_clock::time_point last_;
  std::mt19937_64 rng_;
  bool seeded_ = false;
};

struct InformerOptions {
  static constexpr std::chrono::seconds kSyncTimeout{60};

  Resource resource;
  std::string namespace_name;  // empty: all namespaces
  std::string label_selector;
  std::string field_selector;
  int64_t page_size = 500;
  // Each watch asks the server to end it after a random time in [min, 2 min); the informer then watches again.
  std::chrono::seconds watch_timeout{300};
  Backoff backoff;
  std::string thread_name = "quorv-informer";
};

class Informer {
 public:
  Informer(std::shared_ptr<Clientset> client, InformerOptions options, log::Logger logger);
  ~Informer();  // stops
  Informer(const Informer&) = delete;
  Informer& operator=(const Informer&) = delete;

  // A handler added after objects are stored first gets on_add(obj, true) for each of them. Handlers run on the
  // informer's task, one event at a time, after the store has changed.
  void AddEventHandler(EventHandler handler);

  void Start();
  // Ends the list or watch in flight and waits for the informer's task.
  void Stop();

  // True once the first list has been stored and handed to the handlers; stays true across relists.
  bool HasSynced() const;
  // Waits until HasSynced, ctx ends, or the timeout passes (an error then).
  Error WaitForCacheSync(const core::Context& ctx, std::chrono::nanoseconds timeout = InformerOptions::kSyncTimeout);

  // The stored objects, in no order; the one of a key ("namespace/name").
  std::vector<Object> List() const;
  Object Get(const std::string& key) const;
  // The last resource version seen (list, event or bookmark).
  std::string LastResourceVersion() const;

 private:
  void Run();
  // Lists and replaces the store; the list's resource version on success.
  Error ListAndReplace();
  // Watches from the last version; returns when the watch ends, with the reason.
  Error WatchOnce(bool* saw_event);
  void Replace(std::vector<Object> objects, const std::string& rv);
  void Apply(const WatchEvent& ev);
  void Dispatch(const std::function<void(const EventHandler&)>& fn);
  bool Sleep(std::chrono::nanoseconds d);

  std::shared_ptr<Clientset> client_;
  InformerOptions options_;
  log::Logger logger_;
  core::Context ctx_;

  mutable absl::Mutex mu_;
  absl::flat_hash_map<std::string, Object> store_ ABSL_GUARDED_BY(mu_);
  std::string last_rv_ ABSL_GUARDED_BY(mu_);
  bool synced_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<EventHandler> handlers_ ABSL_GUARDED_BY(mu_);
  // Serialises handler calls with the adding of handlers.
  absl::Mutex dispatch_mu_ ABSL_ACQUIRED_BEFORE(mu_);

  // Whether the last list's version may be listed from again (false after 410).
  bool rv_usable_ = true;
  bool paginated_ = false;
  std::mt19937_64 rng_{std::random_device{}()};
  absl::Notification stop_;
  std::thread thread_;
};

}  // namespace quorv::kube
