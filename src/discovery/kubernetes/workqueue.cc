/*
 * Turns informer events into calls on a ResourceHandler, one key at a time. An event passes
 * through the Fanout to the subscribers, whose callbacks count it and put the object's key on the
 * WorkQueue; the worker loop takes the key, looks it up in the store and reports an update or a
 * deletion. StartInformer has to come before Run, because it registers the callbacks that feed the
 * queue. The queue's mutex guards the state shared by the informer's callbacks and the worker.
 */
#include "discovery/kubernetes/workqueue.h"

#include <absl/synchronization/notification.h>

#include <vector>

#include "core/kube/clientset.h"

namespace quorv::discovery::kubernetes {

void WorkQueue::Add(const std::string& key) {
  absl::MutexLock l(&mu_);
  // dirty_ holds the keys that still need a hand-over, whether they sit in queue_ or wait for
  // Done, so a second add of such a key changes nothing.
  if (shutting_down_ || dirty_.contains(key)) return;
  dirty_.insert(key);
  // A key being processed goes back on the queue when it is done.
  if (processing_.contains(key)) return;
  queue_.push_back(key);
}

std::optional<std::string> WorkQueue::Get() {
  absl::MutexLock l(&mu_);
  // Needs no explicit signal from Add, Done or ShutDown: absl::Mutex evaluates the condition again
  // when a holder releases the lock.
  mu_.Await(absl::Condition(
      +[](WorkQueue* q) ABSL_EXCLUSIVE_LOCKS_REQUIRED(q->mu_) { return !q->queue_.empty() || q->shutting_down_; },
      this));
  // Tests the queue rather than shutting_down_, so keys left at shutdown are still handed out
  // before the end is reported.
  if (queue_.empty()) return std::nullopt;
  std::string key = std::move(queue_.front());
  queue_.pop_front();
  processing_.insert(key);
  // Cleared before the key is processed, not after: a change that arrives during processing marks
  // the key dirty again and is not lost.
  dirty_.erase(key);
  return key;
}

void WorkQueue::Done(const std::string& key) {
  absl::MutexLock l(&mu_);
  processing_.erase(key);
  // Runs even after ShutDown, so a key that was added again before the shutdown still gets its
  // second hand-over.
  if (dirty_.contains(key)) queue_.push_back(key);
}

void WorkQueue::ShutDown() {
  absl::MutexLock l(&mu_);
  shutting_down_ = true;
}

size_t WorkQueue::Len() const {
  absl::MutexLock l(&mu_);
  return queue_.size();
}

Result<std::pair<std::string, std::string>> SplitMetaNamespaceKey(std::string_view key) {
  const size_t slash = key.find('/');
  // A bare "node-1" gives {"", "node-1"}, while "ns/a" gives {"ns", "a"}.
  if (slash == std::string_view::npos) return std::pair<std::string, std::string>{"", std::string(key)};
  if (key.find('/', slash + 1) != std::string_view::npos) {
    return Fail(errors::Errorf("unexpected key format: {}", key));
  }
  return std::pair<std::string, std::string>{std::string(key.substr(0, slash)), std::string(key.substr(slash + 1))};
}

// One handler registered on the client's informer hands every event to the current subscribers, which can come
// and go: the informer's own handler list only grows.
struct KubeSharedInformer::Fanout {
  absl::Mutex mu;
  uint64_t next_id ABSL_GUARDED_BY(mu) = 1;
  std::vector<std::pair<uint64_t, kube::EventHandler>> subscribers ABSL_GUARDED_BY(mu);

  template <class F>
  void Each(const F& f) {
    // The lock is held while the callbacks run. A callback must therefore not add or remove a
    // subscriber here, which would deadlock, and a removal waits until a delivery in progress has
    // ended.
    absl::MutexLock l(&mu);
    for (const auto& [id, h] : subscribers) f(h);
  }
};

KubeSharedInformer::KubeSharedInformer(std::unique_ptr<kube::Informer> informer)
    : informer_(std::move(informer)), fanout_(std::make_shared<Fanout>()) {
  // Weak, so that the callbacks stored in the informer don't keep the subscriber list alive; once
  // it is gone, events are dropped.
  std::weak_ptr<Fanout> weak = fanout_;
  kube::EventHandler h;
  h.on_add = [weak](const kube::Object& obj, bool initial) {
    if (auto f = weak.lock()) f->Each([&](const kube::EventHandler& s) { s.on_add(obj, initial); });
  };
  h.on_update = [weak](const kube::Object& old_obj, const kube::Object& new_obj) {
    if (auto f = weak.lock()) f->Each([&](const kube::EventHandler& s) { s.on_update(old_obj, new_obj); });
  };
  h.on_delete = [weak](const kube::Object& obj) {
    if (auto f = weak.lock()) f->Each([&](const kube::EventHandler& s) { s.on_delete(obj); });
  };
  informer_->AddEventHandler(std::move(h));
}

KubeSharedInformer::~KubeSharedInformer() { informer_->Stop(); }

Result<std::function<void()>> KubeSharedInformer::AddEventHandler(kube::EventHandler handler) {
  // Fanout calls all three without checking them, and an empty std::function would throw.
  if (!handler.on_add || !handler.on_update || !handler.on_delete) {
    return Fail(errors::New("event handler needs add, update and delete callbacks"));
  }
  uint64_t id = 0;
  {
    // Held while the stored objects are replayed: an event delivered meanwhile waits, and one that reaches the new
    // subscriber twice only queues its key again.
    absl::MutexLock l(&fanout_->mu);
    id = fanout_->next_id++;
    for (const kube::Object& obj : informer_->List()) handler.on_add(obj, true);
    // Added under the same lock as the replay, so no event can fall between the listing and the
    // subscription.
    fanout_->subscribers.emplace_back(id, std::move(handler));
  }
  // The weak pointer lets the removal be called after this object is gone, and matching by id
  // makes a second call do nothing.
  std::weak_ptr<Fanout> weak = fanout_;
  return std::function<void()>([weak, id] {
    auto f = weak.lock();
    if (!f) return;
    absl::MutexLock l(&f->mu);
    std::erase_if(f->subscribers, [id](const auto& s) { return s.first == id; });
  });
}

void KubeSharedInformer::Run(const core::Context& stop) {
  {
    absl::MutexLock l(&run_mu_);
    // A later caller returns here before its stop signal is registered, so cancelling that signal
    // does not stop the informer.
    if (running_) return;
    running_ = true;
  }
  informer_->Start();
  kube::Informer* informer = informer_.get();
  stop.Register([informer] { informer->Stop(); });
}

namespace {

class WorkqueueHandlerImpl final : public WorkqueueHandler {
 public:
  WorkqueueHandlerImpl(std::unique_ptr<ResourceHandler> handler, core::Context close,
                       const instrument::scope::Scope& scope, log::Logger logger, std::function<void()> processed)
      : handler_(std::move(handler)),
        close_(std::move(close)),
        logger_(std::move(logger)),
        processed_(std::move(processed)) {
    const std::string resource(handler_->ResourceType());
    auto counter = [&](const char* event) {
      return scope.Tagged({{"resource", resource}, {"event_type", event}}).Counter("informer_events_total");
    };
    add_ = counter("add");
    delete_ = counter("delete");
    update_ = counter("update");
  }

  ~WorkqueueHandlerImpl() override {
    // Covers a handler that was started but never ran: the callbacks capture this and must leave
    // the informer before the members go.
    if (unregister_) unregister_();
  }

  Result<std::function<bool()>> StartInformer() override {
    kube::EventHandler h;
    h.on_add = [this](const kube::Object& obj, bool) {
      add_.Inc();
      Enqueue(obj);
    };
    h.on_update = [this](const kube::Object&, const kube::Object& obj) {
      update_.Inc();
      Enqueue(obj);
    };
    h.on_delete = [this](const kube::Object& obj) {
      delete_.Inc();
      Enqueue(obj);
    };
    // Objects already stored are replayed inside this call, so keys may be queued before the
    // informer or the worker starts.
    auto reg = handler_->Informer().AddEventHandler(std::move(h));
    if (!reg) return Fail(reg.error());
    unregister_ = std::move(*reg);
    handler_->Informer().Run(close_);
    SharedInformer* informer = &handler_->Informer();
    return std::function<bool()>([informer] { return informer->HasSynced(); });
  }

  void Run() override {
    WorkQueue* queue = &handler_->Queue();
    // The worker drains what is queued once the queue is shut down, then Get reports the end.
    core::ContextRegistration on_close(close_, [queue] { queue->ShutDown(); });
    while (Process()) {
    }
    // Nothing more reaches the queue: the callbacks leave the informer, which may live on (a shared one).
    if (unregister_) {
      unregister_();
      unregister_ = nullptr;
    }
  }

 private:
  void Enqueue(const kube::Object& obj) {
    // The name is checked first because the key is built from it; an object without one is logged
    // and never reaches the queue.
    if (!obj || !obj->is_object() || kube::ObjectName(*obj).empty()) {
      logger_.Error("unable to retrieve key", {log::Err(errors::New("object has no name"))});
      return;
    }
    handler_->Queue().Add(kube::ObjectKey(*obj));
  }

  bool Process() {
    // The event's type is not kept: the store alone decides. If "ns/a" is added, updated and
    // deleted before the worker gets to it, the one lookup finds nothing and Delete("ns", "a") is
    // called once.
    std::optional<std::string> key = handler_->Queue().Get();
    if (!key) return false;
    const std::string_view resource = handler_->ResourceType();
    auto parts = SplitMetaNamespaceKey(*key);
    if (!parts) {
      logger_.Error("unable to split metaNamespaceKey", {log::Err(parts.error())});
    } else if (kube::Object obj = handler_->Informer().GetByKey(*key); !obj) {
      handler_->Delete(parts->first, parts->second);
    } else if (!obj->is_object()) {
      logger_.Error(fmt::format("unable to process object as type for {}", resource));
    } else {
      handler_->CreateOrUpdate(obj);
    }
    if (processed_) processed_();
    // Reached on the error branches too. Without it the key would stay in processing_, and later
    // adds would mark it dirty but never queue it.
    handler_->Queue().Done(*key);
    return true;
  }

  std::unique_ptr<ResourceHandler> handler_;
  core::Context close_;
  log::Logger logger_;
  std::function<void()> processed_;
  instrument::scope::Counter add_;
  instrument::scope::Counter delete_;
  instrument::scope::Counter update_;
  std::function<void()> unregister_;
};

}  // namespace

std::unique_ptr<WorkqueueHandler> NewWorkqueueHandler(std::unique_ptr<ResourceHandler> handler, core::Context close,
                                                      const instrument::scope::Scope& scope, log::Logger logger,
                                                      std::function<void()> processed) {
  return std::make_unique<WorkqueueHandlerImpl>(std::move(handler), std::move(close), scope, std::move(logger),
                                                std::move(processed));
}

}  // namespace quorv::discovery::kubernetes
