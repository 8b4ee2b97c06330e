/*
 * Provides hand-driven informers and a recording sink for tests. Changing a FakeInformer's store
 * calls its handlers synchronously on the caller's thread, while its mutex is held. A handler must
 * therefore not call back into the same informer, as the mutex is not reentrant. RecordingSink
 * keeps calls and objects under its own lock, so a test can wait for work done on other threads.
 */
#include "discovery/kubernetes/testing/fake_informer.h"

#include <fmt/format.h>

#include "core/kube/clientset.h"

namespace quorv::discovery::kubernetes::testing {

// The namespace and name overwrite any in extra, while other metadata such as labels is kept.
// extra must be a JSON object or null, as string keys cannot index other kinds.
kube::Object Obj(const std::string& ns, const std::string& name, nlohmann::json extra) {
  nlohmann::json o = std::move(extra);
  o["metadata"]["namespace"] = ns;
  o["metadata"]["name"] = name;
  return std::make_shared<const nlohmann::json>(std::move(o));
}

Result<std::function<void()>> FakeInformer::AddEventHandler(kube::EventHandler handler) {
  absl::MutexLock l(&mu_);
  if (refuse_) return Fail(errors::New("handler refused"));
  // Replays the current store with the flag set to true, where Add passes false. Holding the lock
  // through replay and registration keeps a change from slipping in between.
  for (const auto& [k, o] : store_) handler.on_add(o, true);
  const uint64_t id = next_++;
  handlers_[id] = std::move(handler);
  // The returned function holds a plain pointer to the informer, so it must not be called after
  // the informer is gone. Ids are not reused, so a second call removes nothing.
  return std::function<void()>([this, id] {
    absl::MutexLock l(&mu_);
    handlers_.erase(id);
  });
}

void FakeInformer::Run(const core::Context& stop) {
  absl::MutexLock l(&mu_);
  // Each call is counted, but only the first registers with the context.
  if (runs_++ > 0) return;
  // Captures the shared flag instead of the informer, so a late stop can still set it.
  stop.Register([s = stopped_] { s->store(true); });
}

bool FakeInformer::HasSynced() const {
  absl::MutexLock l(&mu_);
  return synced_;
}

kube::Object FakeInformer::GetByKey(const std::string& key) const {
  absl::MutexLock l(&mu_);
  auto it = store_.find(key);
  return it == store_.end() ? nullptr : it->second;
}

void FakeInformer::Add(const kube::Object& o) {
  absl::MutexLock l(&mu_);
  store_[kube::ObjectKey(*o)] = o;
  for (const auto& [id, h] : handlers_) h.on_add(o, false);
}

void FakeInformer::Update(const kube::Object& o) {
  absl::MutexLock l(&mu_);
  auto& slot = store_[kube::ObjectKey(*o)];
  // Copied before the slot is overwritten. For a key not yet stored, the slot is new and handlers
  // get a null old object.
  kube::Object old = slot;
  slot = o;
  for (const auto& [id, h] : handlers_) h.on_update(old, o);
}

void FakeInformer::Remove(const std::string& key) {
  absl::MutexLock l(&mu_);
  auto it = store_.find(key);
  if (it == store_.end()) return;
  // Keeps the object alive past the erase, so handlers receive its last stored state.
  kube::Object o = it->second;
  store_.erase(it);
  for (const auto& [id, h] : handlers_) h.on_delete(o);
}

void FakeInformer::SetSilently(const kube::Object& o) {
  absl::MutexLock l(&mu_);
  store_[kube::ObjectKey(*o)] = o;
}

void FakeInformer::SetSynced(bool synced) {
  absl::MutexLock l(&mu_);
  synced_ = synced;
}

void FakeInformer::RefuseHandlers(bool refuse) {
  absl::MutexLock l(&mu_);
  refuse_ = refuse;
}

int FakeInformer::runs() const {
  absl::MutexLock l(&mu_);
  return runs_;
}

bool FakeInformer::stopped() const { return stopped_->load(); }

size_t FakeInformer::handlers() const {
  absl::MutexLock l(&mu_);
  return handlers_.size();
}

std::shared_ptr<SharedInformer> FakeInformerFactory::Informer() {
  auto i = fixed_ ? fixed_ : std::make_shared<FakeInformer>();
  absl::MutexLock l(&mu_);
  // A fixed informer is recorded again on each call, so made() counts requests, not distinct
  // informers.
  made_.push_back(i);
  return i;
}

std::vector<std::shared_ptr<FakeInformer>> FakeInformerFactory::made() const {
  absl::MutexLock l(&mu_);
  return made_;
}

// Both lists grow together under one lock, so entry i of one belongs to entry i of the other.
// Deletions store a null object to keep them aligned.
void RecordingSink::Record(std::string call, kube::Object o) {
  absl::MutexLock l(&mu_);
  calls_.push_back(std::move(call));
  objects_.push_back(std::move(o));
}

void RecordingSink::EndpointSliceDeleted(const std::string& ns, const std::string& name) {
  Record(fmt::format("EndpointSliceDeleted {}/{}", ns, name));
}
void RecordingSink::EndpointSliceUpdated(const kube::Object& o) {
  Record("EndpointSliceUpdated " + kube::ObjectKey(*o), o);
}
void RecordingSink::PodDeleted(const std::string& ns, const std::string& name) {
  Record(fmt::format("PodDeleted {}/{}", ns, name));
}
void RecordingSink::PodUpdated(const kube::Object& o, int id) {
  Record(fmt::format("PodUpdated {} {}", kube::ObjectKey(*o), id), o);
}
void RecordingSink::ServiceDeleted(const std::string& ns, const std::string& name) {
  Record(fmt::format("ServiceDeleted {}/{}", ns, name));
}
void RecordingSink::ServiceMonitorDeleted(const std::string& ns, const std::string& name) {
  Record(fmt::format("ServiceMonitorDeleted {}/{}", ns, name));
}
void RecordingSink::ServiceMonitorUpdated(const kube::Object& o) {
  Record("ServiceMonitorUpdated " + kube::ObjectKey(*o), o);
}
void RecordingSink::ServiceUpdated(const kube::Object& o) { Record("ServiceUpdated " + kube::ObjectKey(*o), o); }

std::vector<std::string> RecordingSink::Calls() const {
  absl::MutexLock l(&mu_);
  return calls_;
}

std::vector<kube::Object> RecordingSink::Objects() const {
  absl::MutexLock l(&mu_);
  return objects_;
}

bool RecordingSink::WaitForCalls(size_t n) const {
  absl::MutexLock l(&mu_);
  // The condition is evaluated with mu_ held, which the static analysis cannot see inside a
  // lambda.
  auto enough = [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return calls_.size() >= n; };
  // Returns as soon as n calls in total have been recorded, or false after 30 seconds.
  return mu_.AwaitWithTimeout(absl::Condition(&enough), absl::Seconds(30));
}

}  // namespace quorv::discovery::kubernetes::testing
