#include "core/kube/informer.h"

#include <absl/time/time.h>
#include <pthread.h>

#include "core/kube/api_error.h"

namespace quorv::kube {

std::chrono::nanoseconds Backoff::Next() {
  if (!seeded_) {
    rng_.seed(seed != 0 ? seed : std::random_device{}());
    seeded_ = true;
  }
  auto now = std::chrono::steady_clock::now();
  if (current_.count() == 0 || now - last_ > reset_after) {
    current_ = initial;
  } else {
    current_ = std::min(current_ * 2, max);
  }
  last_ = now;
  // Jitter of factor 1: each wait is drawn from [d, 2d).
  std::uniform_real_distribution<double> jitter(0.0, 1.0);
  return current_ + std::chrono::nanoseconds(static_cast<int64_t>(double(current_.count()) * jitter(rng_)));
}

Informer::Informer(std::shared_ptr<Clientset> client, InformerOptions options, log::Logger logger)
    : client_(std::move(client)), options_(std::move(options)), logger_(std::move(logger)) {}

Informer::~Informer() { Stop(); }

void Informer::AddEventHandler(EventHandler handler) {
  absl::MutexLock d(&dispatch_mu_);
  std::vector<Object> existing;
  {
    absl::MutexLock l(&mu_);
    handlers_.push_back(handler);
    existing.reserve(store_.size());
    for (const auto& [k, v] : store_) existing.push_back(v);
  }
  if (handler.on_add) {
    for (const auto& o : existing) handler.on_add(o, true);
  }
}

void Informer::Start() {
  if (thread_.joinable() || stop_.HasBeenNotified()) return;
  thread_ = std::thread([this] { Run(); });
  pthread_setname_np(thread_.native_handle(), options_.thread_name.substr(0, 15).c_str());
}

void Informer::Stop() {
  if (!stop_.HasBeenNotified()) stop_.Notify();
  ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
}

bool Informer::HasSynced() const {
  absl::MutexLock l(&mu_);
  return synced_;
}

Error Informer::WaitForCacheSync(const core::Context& ctx, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (HasSynced()) return {};
    if (Error err = ctx.Err()) return err;
    if (std::chrono::steady_clock::now() >= deadline) {
      return errors::Errorf("timed out waiting for the {} cache to sync", options_.resource.plural);
    }
    absl::SleepFor(absl::Milliseconds(100));
  }
}

std::vector<Object> Informer::List() const {
  absl::MutexLock l(&mu_);
  std::vector<Object> out;
  out.reserve(store_.size());
  for (const auto& [k, v] : store_) out.push_back(v);
  return out;
}

Object Informer::Get(const std::string& key) const {
  absl::MutexLock l(&mu_);
  auto it = store_.find(key);
  return it == store_.end() ? nullptr : it->second;
}

std::string Informer::LastResourceVersion() const {
  absl::MutexLock l(&mu_);
  return last_rv_;
}

bool Informer::Sleep(std::chrono::nanoseconds d) { return stop_.WaitForNotificationWithTimeout(absl::FromChrono(d)); }

void Informer::Dispatch(const std::function<void(const EventHandler&)>& fn) {
  std::vector<EventHandler> handlers;
  {
    absl::MutexLock l(&mu_);
    handlers = handlers_;
  }
  for (const auto& h : handlers) fn(h);
}

void Informer::Run() {
  bool need_list = true;
  while (!stop_.HasBeenNotified()) {
    if (need_list) {
      if (Error err = ListAndReplace()) {
        if (stop_.HasBeenNotified()) return;
        logger_.Warn("failed to list", {log::String("resource", options_.resource.plural), log::Err(err)});
        if (Sleep(options_.backoff.Next())) return;
        continue;
      }
      need_list = false;
    }
    bool saw_event = false;
    const auto started = std::chrono::steady_clock::now();
    Error err = WatchOnce(&saw_event);
    if (stop_.HasBeenNotified()) return;
    if (!err) {
      // A watch that the server ends at once, with nothing said, is not a healthy watch.
      if (!saw_event && std::chrono::steady_clock::now() - started < std::chrono::seconds(1)) {
        logger_.Warn("very short watch", {log::String("resource", options_.resource.plural)});
        need_list = true;
        if (Sleep(options_.backoff.Next())) return;
      }
      continue;
    }
    if (IsExpired(err)) {
      logger_.Info("watch closed with an expired resource version, listing again",
                   {log::String("resource", options_.resource.plural), log::Err(err)});
      need_list = true;
      if (Sleep(options_.backoff.Next())) return;
      continue;
    }
    const int code = StatusCodeOf(err);
    logger_.Warn("watch failed", {log::String("resource", options_.resource.plural), log::Err(err)});
    // Throttling: the same watch again later. Anything else lists again.
    if (code != 429) need_list = true;
    if (Sleep(options_.backoff.Next())) return;
  }
}

Error Informer::ListAndReplace() {
  std::string rv;
  bool first;
  {
    absl::MutexLock l(&mu_);
    first = !synced_;
    rv = last_rv_;
  }
  ListOptions opts;
  opts.label_selector = options_.label_selector;
  opts.field_selector = options_.field_selector;
  if (!rv_usable_) {
    opts.resource_version = "";
    opts.limit = options_.page_size;
  } else if (first || rv.empty()) {
    opts.resource_version = "0";
    opts.limit = options_.page_size;
  } else {
    opts.resource_version = rv;
    if (paginated_) opts.limit = options_.page_size;
  }
  std::vector<Object> items;
  std::string list_rv;
  int pages = 0;
  bool restarted_unpaged = false;
  for (;;) {
    auto page = client_->List(ctx_, options_.resource, options_.namespace_name, opts);
    if (!page) {
      Error err = page.error();
      if (IsExpired(err) && !opts.continue_token.empty() && !restarted_unpaged) {
        // The continue token expired: the whole list again, in one piece.
        restarted_unpaged = true;
        opts.continue_token.clear();
        opts.limit = 0;
        items.clear();
        pages = 0;
        continue;
      }
      if ((IsExpired(err) || IsTooLargeResourceVersion(err)) && !opts.resource_version.empty() &&
          opts.resource_version != "0") {
        // The version is gone: a consistent read of the newest state.
        rv_usable_ = false;
        return ListAndReplace();
      }
      return err;
    }
    ++pages;
    for (auto& item : page->items) items.push_back(std::make_shared<const nlohmann::json>(std::move(item)));
    list_rv = page->resource_version;
    if (page->continue_token.empty()) break;
    opts.continue_token = page->continue_token;
    // The pages of a continued list must not name a version.
    opts.resource_version.clear();
  }
  if (pages > 1) paginated_ = true;
  rv_usable_ = true;
  Replace(std::move(items), list_rv);
  return {};
}

void Informer::Replace(std::vector<Object> objects, const std::string& rv) {
  absl::MutexLock d(&dispatch_mu_);
  struct Change {
    Object old_obj, new_obj;
  };
  std::vector<Change> changes;
  bool initial;
  {
    absl::MutexLock l(&mu_);
    initial = !synced_;
    absl::flat_hash_map<std::string, Object> next;
    next.reserve(objects.size());
    for (auto& o : objects) {
      std::string key = ObjectKey(*o);
      auto it = store_.find(key);
      if (it == store_.end()) {
        changes.push_back({nullptr, o});
      } else if (ObjectResourceVersion(*it->second) != ObjectResourceVersion(*o)) {
        changes.push_back({it->second, o});
      }
      next[key] = std::move(o);
    }
    for (const auto& [k, v] : store_) {
      if (!next.contains(k)) changes.push_back({v, nullptr});
    }
    store_ = std::move(next);
    last_rv_ = rv;
    synced_ = true;
  }
  Dispatch([&](const EventHandler& h) {
    for (const auto& c : changes) {
      if (!c.old_obj) {
        if (h.on_add) h.on_add(c.new_obj, initial);
      } else if (!c.new_obj) {
        if (h.on_delete) h.on_delete(c.old_obj);
      } else if (h.on_update) {
        h.on_update(c.old_obj, c.new_obj);
      }
    }
  });
}

void Informer::Apply(const WatchEvent& ev) {
  absl::MutexLock d(&dispatch_mu_);
  const std::string rv = ObjectResourceVersion(*ev.object);
  Object old_obj;
  {
    absl::MutexLock l(&mu_);
    if (!rv.empty()) last_rv_ = rv;
    if (ev.type == EventType::kBookmark) return;
    std::string key = ObjectKey(*ev.object);
    auto it = store_.find(key);
    if (it != store_.end()) old_obj = it->second;
    if (ev.type == EventType::kDeleted) {
      if (it != store_.end()) store_.erase(it);
    } else {
      store_[key] = ev.object;
    }
  }
  Dispatch([&](const EventHandler& h) {
    if (ev.type == EventType::kDeleted) {
      if (h.on_delete) h.on_delete(old_obj ? old_obj : ev.object);
    } else if (old_obj) {
      if (h.on_update) h.on_update(old_obj, ev.object);
    } else if (h.on_add) {
      h.on_add(ev.object, false);
    }
  });
}

Error Informer::WatchOnce(bool* saw_event) {
  ListOptions opts;
  opts.label_selector = options_.label_selector;
  opts.field_selector = options_.field_selector;
  opts.resource_version = LastResourceVersion();
  opts.allow_watch_bookmarks = true;
  const int64_t base = options_.watch_timeout.count();
  std::uniform_int_distribution<int64_t> spread(0, base > 0 ? base - 1 : 0);
  opts.timeout_seconds = base + spread(rng_);
  Error stream_error;
  Error err = client_->Watch(ctx_, options_.resource, options_.namespace_name, opts, [&](WatchEvent ev) {
    if (ev.type == EventType::kError) {
      stream_error = StatusErrorFromObject(ev.object->dump());
      if (!stream_error) stream_error = errors::Errorf("watch error event: {}", ev.object->dump());
      return false;
    }
    *saw_event = true;
    Apply(ev);
    return !stop_.HasBeenNotified();
  });
  if (stream_error) return stream_error;
  return err;
}

}  // namespace quorv::kube
