#include "scrape/payload_state.h"

#include <algorithm>
#include <cstring>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_set.h"
#include "absl/synchronization/mutex.h"

namespace quorv::scrape {
namespace {

constexpr size_t kInternLimitBytes = 16 << 20;

// A copy of text after its size, as InternedText reads it; the returned view is of the copy's text.
std::string_view NewSizedText(std::string_view text, std::unique_ptr<char[]>* owner) {
  const auto size = static_cast<uint32_t>(text.size());
  auto block = std::make_unique_for_overwrite<char[]>(sizeof(size) + text.size());
  std::memcpy(block.get(), &size, sizeof(size));
  std::memcpy(block.get() + sizeof(size), text.data(), text.size());
  const std::string_view view(block.get() + sizeof(size), text.size());
  *owner = std::move(block);
  return view;
}

// Texts kept once for the process, up to kInternLimitBytes; never destroyed, so views handed out stay valid through
// exit.
class Interner {
 public:
  std::string_view Intern(std::string_view text) {
    if (text.empty()) return {};
    absl::MutexLock lock(&mu_);
    auto it = texts_.find(text);
    if (it != texts_.end()) return *it;
    if (bytes_ + text.size() > kInternLimitBytes) return {};
    bytes_ += text.size();
    // Each text has its own allocation, which the set's rehashing never moves, and which the set's view keeps
    // reachable (a leak checker takes it for what it is: kept for good).
    std::unique_ptr<char[]> owned;
    const std::string_view view = NewSizedText(text, &owned);
    owned.release();  // NOLINT(bugprone-unused-return-value): the set's view keeps it
    texts_.insert(view);
    return view;
  }

 private:
  struct Hash {
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  absl::Mutex mu_;
  absl::flat_hash_set<std::string_view, Hash> texts_ ABSL_GUARDED_BY(mu_);  // views of texts that are never freed
  size_t bytes_ ABSL_GUARDED_BY(mu_) = 0;
};

// Metric names have a table of their own, so that many names cannot use up the room of help texts.
std::string_view InternName(std::string_view name) {
  static Interner* interner = new Interner();
  return interner->Intern(name);
}

// The Label messages of metric names, which the targets of a job repeat, in a table of their own for the same
// reason.
std::string_view InternNameMessage(std::string_view message) {
  static Interner* interner = new Interner();
  return interner->Intern(message);
}

bool HasSuffixType(std::string_view name, std::string_view suffix, std::string_view* root) {
  if (!name.ends_with(suffix)) return false;
  *root = name.substr(0, name.size() - suffix.size());
  return true;
}

}  // namespace

std::string_view Intern(std::string_view text) {
  static Interner* interner = new Interner();
  return interner->Intern(text);
}

void MetricMetas::Reset() {
  ++stamp_;
  // The next scrape declares about as many names as this one: the entries are sized to that, not to the doubling
  // that reached it.
  // A margin of an eighth (and one) spares a target whose count of names wavers a copy every scrape.
  const size_t used = size_t{cur_index_} + 1;
  if (internal_.capacity() > used + used / 8 + 1) {
    std::vector<OptimizedAppenderMetricMeta> fitted;
    fitted.reserve(used);
    internal_.swap(fitted);
  }
  cur_index_ = 0;
  internal_.resize(1);
  // Names of families that are gone would pile up: drop them all once the map is much larger than a scrape.
  if (id_map_.size() > 4096) {
    id_map_.clear();
    owned_names_.clear();
  }
}

uint32_t MetricMetas::IdFor(std::string_view name) {
  auto it = id_map_.find(name);
  if (it == id_map_.end()) {
    // Targets of one kind declare the same names: one interned copy serves them all. Once the interned texts are
    // at their limit, the name is kept here.
    std::string_view key = InternName(name);
    if (key.empty() && !name.empty()) key = NewSizedText(name, &owned_names_.emplace_back());
    it = id_map_.emplace(InternedText::Of(key), Slot{}).first;
  }
  Slot& slot = it->second;
  if (slot.stamp != stamp_) {
    slot.stamp = stamp_;
    slot.id = ++cur_index_;
    internal_.emplace_back();
  }
  return slot.id;
}

uint32_t MetricMetas::IdOf(std::string_view name) const {
  auto it = id_map_.find(name);
  if (it == id_map_.end() || it->second.stamp != stamp_) return 0;
  return it->second.id;
}

uint32_t MetricMetas::AddOrUpdate(std::string_view name, MetricType type, uint32_t parent_id) {
  const uint32_t id = IdFor(name);
  auto* e = Entry(id);
  e->type = type;
  if (parent_id != 0) e->parent_id = parent_id;
  return id;
}

void MetricMetas::SetHelp(std::string_view name, std::string_view help) {
  if (help.empty()) return;
  auto* e = Entry(IdFor(name));
  if (e->help.empty()) e->help = InternedText::Of(Intern(help));
}

void MetricMetas::SetUnit(std::string_view name, std::string_view unit) {
  if (unit.empty()) return;
  auto* e = Entry(IdFor(name));
  if (e->unit.empty()) e->unit = InternedText::Of(Intern(unit));
}

void MetricMetas::MarkNativeHistogram(std::string_view name) {
  if (auto* e = Entry(IdOf(name))) e->native_histogram = true;
}

MetricType MetricMetas::MetricTypeOf(std::string_view name) const {
  if (const auto* e = Entry(IdOf(name))) return e->type;
  using T = scrape::MetricType;
  struct Rule {
    std::string_view suffix;
    T a, b, c;
  };
  static constexpr Rule kRules[] = {
      {"_bucket", T::kHistogram, T::kGaugeHistogram, T::kUnknown},
      {"_count", T::kHistogram, T::kSummary, T::kUnknown},
      {"_sum", T::kHistogram, T::kSummary, T::kUnknown},
      {"_total", T::kCounter, T::kUnknown, T::kUnknown},
      {"_created", T::kCounter, T::kHistogram, T::kSummary},
      {"_gsum", T::kGaugeHistogram, T::kUnknown, T::kUnknown},
      {"_gcount", T::kGaugeHistogram, T::kUnknown, T::kUnknown},
      {"_info", T::kInfo, T::kUnknown, T::kUnknown},
  };
  for (const Rule& r : kRules) {
    std::string_view root;
    if (!HasSuffixType(name, r.suffix, &root)) continue;
    const auto* e = Entry(IdOf(root));
    if (e == nullptr || e->type == T::kUnknown) return T::kUnknown;
    if (e->type == r.a || e->type == r.b || e->type == r.c) return e->type;
    return T::kUnknown;
  }
  return T::kUnknown;
}

Metadata MetricMetas::GetMetadataByID(uint32_t id) const {
  const auto* e = Entry(id);
  if (e == nullptr) return Metadata{};
  Metadata md{.Unit = e->unit, .Help = e->help, .Type = e->type, .IsNativeHistogram = e->native_histogram};
  if (e->parent_id != 0) {
    if (const auto* p = Entry(e->parent_id)) {
      md.Unit = p->unit;
      md.Help = p->help;
    }
  }
  return md;
}

PayloadState::PayloadState(bool staleness_markers_enabled) : staleness_markers_enabled_(staleness_markers_enabled) {
  if (staleness_markers_enabled_) stale_ = std::make_unique<StaleTracking>();
}

std::function<void()> PayloadState::PrepareForNextRun() {
  ++presence_stamp_;
  if (series_presence_.size() > 2 * present_count_ + 1024) series_presence_.clear();
  present_count_ = 0;
  ++current_generation_;
  ++cache_stamp_;
  cache_used_ = 0;
  // Entries keep the low byte of the scrape they were last looked up in: every 128 scrapes, those not looked up
  // in the last 128 are marked as 64 scrapes old, so that no byte comes round to the current scrape's.
  if ((cache_stamp_ & 127) == 0) {
    const uint8_t now = CacheStamp();
    for (auto& [text_hash, c] : cache_) {
      if (static_cast<uint8_t>(now - c.last_seen) < 128) continue;
      c.last_seen = static_cast<uint8_t>(now - 64);
      c.appended = false;
    }
  }
  // The order is worth keeping only for a cache too large to stay in the processor's caches; the many small
  // targets keep none.
  track_lookups_ = cache_.size() >= kPrefetchMinSeries;
  if (track_lookups_) {
    // Sized to the last scrape's lookups at once: a large target's first tracked scrape does not grow the order
    // by doubling.
    if (!lookups_) lookups_ = std::make_unique<LookupOrder>();
    lookups_->records.resize(lookup_order_pos_);
    lookups_->runs.resize(lookup_order_pos_);
    if (lookups_->records.capacity() > 2 * lookups_->records.size() + 1024) {
      lookups_->records.shrink_to_fit();
      lookups_->runs.shrink_to_fit();
    }
  } else {
    lookups_.reset();
  }
  lookup_order_pos_ = 0;
  return [this] {
    if (!staleness_markers_enabled_) return;
    const uint8_t gen = current_generation_;
    absl::erase_if(stale_->series, [gen](const auto& kv) { return kv.second.last_seen != gen; });
  };
}

void PayloadState::MarkPresent(uint64_t hash) {
  auto [it, inserted] = series_presence_.try_emplace(hash, presence_stamp_);
  if (inserted || it->second != presence_stamp_) {
    it->second = presence_stamp_;
    ++present_count_;
  }
}

void PayloadState::EnsureOwners(const CachedSeries* except, bool storing) {
  if (!storing || owners_patience_ > 0) owners_busy_ = true;
  if (owners_built_) return;
  owners_built_ = true;
  owners_busy_ = true;
  owners_patience_ = owners_patience_ == 0 ? 1 : std::min<uint8_t>(2 * owners_patience_, 64);
  owners_.reserve(cache_.size());
  for (auto& [text_hash, c] : cache_) {
    if (c.dropped || &c == except) continue;
    auto [o, inserted] = owners_.try_emplace(c.hash, text_hash);
    if (inserted) continue;
    // Entries that share labels were marked when the second one was stored; any other pair found here counts as
    // shared too, as in NoteCachedLabels.
    CachedSeries& first = cache_.find(o->second)->second;
    if (c.shared && first.shared) continue;
    c.shared = first.shared = true;
    if (AppendedNow(c) || AppendedNow(first)) MarkPresent(c.hash);
  }
}

bool PayloadState::OwnerAppended(uint64_t hash) {
  if (cache_.empty()) return false;
  EnsureOwners(nullptr, false);
  auto o = owners_.find(hash);
  if (o == owners_.end()) return false;
  auto c = cache_.find(o->second);
  return c != cache_.end() && c->second.hash == hash && AppendedNow(c->second);
}

void PayloadState::MarkOwnerShared(uint64_t hash) {
  if (cache_.empty()) return;
  EnsureOwners(nullptr, false);
  auto o = owners_.find(hash);
  if (o == owners_.end()) return;
  auto c = cache_.find(o->second);
  if (c != cache_.end() && c->second.hash == hash) c->second.shared = true;
}

void PayloadState::NoteCachedLabels(uint64_t text_hash, CachedSeries& c) {
  if (staleness_markers_enabled_) return;
  EnsureOwners(&c, true);
  auto [o, inserted] = owners_.try_emplace(c.hash, text_hash);
  if (inserted) return;
  // Another entry had these labels (or this one, stored again): every entry with them must be marked, so
  // whatever is not known for sure counts as shared.
  c.shared = true;
  auto first = o->second == text_hash ? cache_.end() : cache_.find(o->second);
  if (first == cache_.end() || first->second.hash != c.hash || first->second.dropped) {
    o->second = text_hash;
    return;
  }
  first->second.shared = true;
  // An append of the first one earlier in this scrape is not in the presence set yet.
  if (AppendedNow(first->second)) MarkPresent(c.hash);
}

bool PayloadState::AlreadyProcessedCached(const CachedSeries& c) const {
  if (staleness_markers_enabled_) return SeenThisGeneration(c.hash);
  if (AppendedNow(c)) return true;
  // Series without an entry of their own (or that share labels) were recorded in the presence set.
  if (present_count_ == 0) return false;
  auto it = series_presence_.find(c.hash);
  return it != series_presence_.end() && it->second == presence_stamp_;
}

bool PayloadState::RecordCached(CachedSeries& c) {
  if (staleness_markers_enabled_) {
    auto it = stale_->series.find(c.hash);
    if (it == stale_->series.end()) return false;
    it->second.last_seen = current_generation_;
    return true;
  }
  c.appended = true;
  if (c.shared) MarkPresent(c.hash);
  return true;
}

void PayloadState::RecordSeries(const labels::Labels& lset, uint64_t hash, bool native, const Metadata& md) {
  if (!staleness_markers_enabled_) {
    MarkPresent(hash);
    // A cached series with these labels now shares them: from now on it is recorded in the presence set too.
    MarkOwnerShared(hash);
    return;
  }
  auto [it, inserted] = stale_->series.try_emplace(hash);
  SeriesEntry& e = it->second;
  if (inserted) {
    stale_->builder.Build(lset);
    e.lset = stale_->builder.AsCompact();
    e.typ = md.Type;
    e.entry_type = native ? 1 : 0;
    e.unit = InternedText::Of(Intern(md.Unit));
    e.help = InternedText::Of(Intern(md.Help));
  }
  e.last_seen = current_generation_;
}

bool PayloadState::AlreadyProcessedSeries(uint64_t hash) {
  if (!staleness_markers_enabled_) {
    auto it = series_presence_.find(hash);
    if (it != series_presence_.end() && it->second == presence_stamp_) return true;
    return OwnerAppended(hash);
  }
  return SeenThisGeneration(hash);
}

bool PayloadState::SeenThisGeneration(uint64_t hash) const {
  auto it = stale_->series.find(hash);
  return it != stale_->series.end() && it->second.last_seen == current_generation_;
}

void PayloadState::ForEachStaleSeries(bool force, const std::function<void(const SeriesEntry&)>& fn) {
  if (!stale_) return;
  auto& series = stale_->series;
  for (auto it = series.begin(); it != series.end();) {
    if (force || it->second.last_seen != current_generation_) {
      fn(it->second);
      series.erase(it++);
    } else {
      ++it;
    }
  }
}

void PayloadState::SetCacheValidity(uint64_t target_labels_generation, std::shared_ptr<const void> rules) {
  if (target_labels_generation == cache_target_labels_generation_ && rules == cache_rules_) return;
  cache_.clear();
  pairs_.Clear();
  pairs_fitted_ = false;
  owners_.clear();
  owners_built_ = true;
  owners_quiet_ = 0;
  cache_target_labels_generation_ = target_labels_generation;
  cache_rules_ = std::move(rules);
}

CachedSeries* PayloadState::FindCached(uint64_t text_hash) {
  // A target's body lists its series in the same order scrape after scrape, and each lookup touches a slot that
  // no other lookup of the scrape does: fetching the control bytes and the entry of the series met a few lines
  // further on last time hides most of the cache misses of a large cache. A prefetch of an entry that has moved
  // since is harmless. The series' run of pair ids, which the series writer reads next, misses as often: it is
  // fetched along (only where it started is kept, and only prefetched).
  const size_t pos = lookup_order_pos_++;
  if (track_lookups_ && pos + kLookAhead < lookups_->records.size()) {
    const LookupRecord& ahead = lookups_->records[pos + kLookAhead];
    cache_.prefetch(ahead.text_hash);
    if (ahead.entry != nullptr) {
      // A slot may straddle two cache lines.
      __builtin_prefetch(ahead.entry);
      __builtin_prefetch(static_cast<const char*>(ahead.entry) + sizeof(std::pair<const uint64_t, CachedSeries>) - 1);
    }
    if (const uint32_t run = lookups_->runs[pos + kLookAhead]; run != kNoRun) {
      if (const void* ids = pairs_.RunAddress(run)) __builtin_prefetch(ids);
    }
  }
  auto it = cache_.find(text_hash);
  const bool hit = it != cache_.end();
  if (track_lookups_) {
    const LookupRecord record{.text_hash = text_hash, .entry = hit ? &*it : nullptr};
    const uint32_t run = hit && it->second.label_count > 0 ? it->second.ids : kNoRun;
    if (pos < lookups_->records.size()) {
      lookups_->records[pos] = record;
      lookups_->runs[pos] = run;
    } else {
      lookups_->records.push_back(record);
      lookups_->runs.push_back(run);
    }
  }
  if (!hit) return nullptr;
  if (it->second.last_seen != CacheStamp()) {
    it->second.last_seen = CacheStamp();
    it->second.appended = false;
    ++cache_used_;
  }
  return &it->second;
}

CachedSeries& PayloadState::StoreCached(uint64_t text_hash) {
  CachedSeries& c = cache_[text_hash];
  if (c.last_seen != CacheStamp()) {
    c.last_seen = CacheStamp();
    c.appended = false;
    ++cache_used_;
  }
  return c;
}

void PayloadState::RebuildPairs(bool exact) {
  // A sweep drops entries, and with them pairs that cannot be told apart in advance: that copy grows as usual.
  LabelPairStore fresh = exact ? LabelPairStore(pairs_.Used()) : LabelPairStore();
  for (auto& [text_hash, c] : cache_) {
    if (c.label_count > 0) c.ids = fresh.AddSeries(pairs_.Series(c.ids, c.label_count, c.plain));
  }
  // A target that keeps its series adds no pair to the exact copy: it goes without the index.
  if (exact) fresh.DropIndex();
  pairs_ = std::move(fresh);
}

void PayloadState::SweepCache() {
  owners_quiet_ = owners_busy_ ? 0 : static_cast<uint8_t>(std::min(owners_quiet_ + 1, 255));
  owners_busy_ = false;
  if (owners_built_ && owners_.capacity() > 0 && owners_quiet_ >= std::max<uint8_t>(owners_patience_, 1)) {
    owners_ = {};
    owners_built_ = false;
  }
  if (cache_.size() <= 2 * cache_used_ + 1024) {
    if (pairs_fitted_ || cache_.empty()) return;
    pairs_fitted_ = true;
    // Large stores grow in blocks of 64 KiB, which leave little unused; a copy of one would cost a scrape's time.
    constexpr size_t kMaxFittedBytes = 256 << 10;
    const size_t held = pairs_.AllocatedBytes();
    if (held <= kMaxFittedBytes && 8 * pairs_.SlackBytes() > held) RebuildPairs(true);
    return;
  }
  const uint8_t stamp = CacheStamp();
  absl::erase_if(cache_, [stamp](const auto& kv) { return kv.second.last_seen != stamp; });
  // The pairs and runs of the dropped entries go with a rebuilt store.
  RebuildPairs(false);
  // Owners that went are replaced by another entry with their labels, if any is left.
  if (!owners_built_) return;
  absl::erase_if(owners_, [this](const auto& kv) {
    auto c = cache_.find(kv.second);
    return c == cache_.end() || c->second.hash != kv.first || c->second.dropped;
  });
  for (auto& [text_hash, c] : cache_) {
    if (!c.dropped && c.shared) owners_.try_emplace(c.hash, text_hash);
  }
}

namespace {
constexpr size_t kTextBlockBytes = 64 << 10;
}  // namespace

LabelPairStore::LabelPairStore(const Extent& reserve)
    : first_block_(reserve.text_bytes),
      wide_(reserve.pairs > kMaxNarrowPairs),
      first_chunk_(std::min<size_t>(reserve.ids, kChunkIds)) {
  messages_->reserve(reserve.pairs);
  ids_.reserve(reserve.pairs);
}

std::string_view LabelPairStore::Keep(std::string_view message) {
  text_used_ += message.size();
  if (text_block_size_ - text_block_used_ < message.size()) {
    // Blocks grow from small ones, so that the many small targets hold little.
    size_t block = std::min(kTextBlockBytes, size_t{1024} << std::min<size_t>(text_blocks_.size(), 16));
    if (text_blocks_.empty() && first_block_ > 0) block = first_block_;
    text_block_size_ = std::max(block, message.size());
    text_blocks_.push_back(std::make_unique_for_overwrite<char[]>(text_block_size_));
    text_bytes_ += text_block_size_;
    text_block_used_ = 0;
  }
  char* at = text_blocks_.back().get() + text_block_used_;
  std::memcpy(at, message.data(), message.size());
  text_block_used_ += message.size();
  return {at, message.size()};
}

void LabelPairStore::DropIndex() {
  decltype(ids_) none(0, IdHash{messages_.get()}, IdEq{messages_.get()});
  ids_.swap(none);
  indexed_ = false;
}

uint32_t LabelPairStore::PairID(std::string_view name, std::string_view value) {
  if (!indexed_) {
    ids_.reserve(messages_->size());
    for (uint32_t id = 0; id < messages_->size(); ++id) ids_.insert(id);
    indexed_ = true;
  }
  // The message being looked up, built in a buffer of the thread's rather than of each of the many stores.
  thread_local std::string message;
  message.clear();
  AppendLabelMessage(message, name, value);
  auto it = ids_.find(std::string_view(message));
  if (it != ids_.end()) return *it;
  // Metric names are shared with every other store (unless the shared table is full); other pairs, which carry
  // the target's own values, are kept here.
  std::string_view kept = name == labels::MetricName ? InternNameMessage(message) : std::string_view();
  if (kept.empty()) kept = Keep(message);
  const auto id = static_cast<uint32_t>(messages_->size());
  messages_->push_back(kept.data());
  ids_.insert(id);
  return id;
}

std::byte* LabelPairStore::Reserve(size_t n, uint32_t* at) {
  *at = 0;
  if (n == 0) return nullptr;
  ids_used_ += n;
  if (id_chunks_.empty() || id_chunks_.back().size - id_chunks_.back().used < n) {
    auto size = std::min<uint32_t>(kChunkIds, 256u << std::min<size_t>(id_chunks_.size(), 6));
    if (id_chunks_.empty() && first_chunk_ >= n) size = static_cast<uint32_t>(first_chunk_);
    id_chunks_.push_back({.ids = std::make_unique_for_overwrite<std::byte[]>(size * IdWidth()), .size = size});
    id_bytes_ += size * IdWidth();
  }
  IdChunk& chunk = id_chunks_.back();
  *at = static_cast<uint32_t>((id_chunks_.size() - 1) << kChunkBits) + chunk.used;
  std::byte* ids = chunk.ids.get() + (size_t{chunk.used} * IdWidth());
  chunk.used += static_cast<uint32_t>(n);
  return ids;
}

void LabelPairStore::Widen() {
  for (IdChunk& chunk : id_chunks_) {
    auto wide = std::make_unique_for_overwrite<std::byte[]>(size_t{chunk.size} * sizeof(uint32_t));
    const auto* from = reinterpret_cast<const uint16_t*>(chunk.ids.get());
    auto* to = reinterpret_cast<uint32_t*>(wide.get());
    for (uint32_t i = 0; i < chunk.used; ++i) to[i] = from[i];
    chunk.ids = std::move(wide);
  }
  id_bytes_ *= 2;
  wide_ = true;
}

template <class L>
uint32_t LabelPairStore::AddRun(const L& ls) {
  const size_t n = ls.Len();
  if (!wide_ && messages_->size() + n > kMaxNarrowPairs) Widen();
  uint32_t at = 0;
  std::byte* ids = Reserve(n, &at);
  if (wide_) {
    auto* out = reinterpret_cast<uint32_t*>(ids);
    for (const auto& l : ls) *out++ = PairID(l.name, l.value);
  } else {
    auto* out = reinterpret_cast<uint16_t*>(ids);
    for (const auto& l : ls) *out++ = static_cast<uint16_t>(PairID(l.name, l.value));
  }
  return at;
}

uint32_t LabelPairStore::AddSeries(const labels::Labels& ls) { return AddRun(ls); }

uint32_t LabelPairStore::AddSeries(const EncodedLabels& ls) { return AddRun(ls); }

size_t LabelPairStore::SlackBytes() const {
  const Extent used = Used();
  const size_t needed = used.text_bytes + used.ids * IdWidth() +
                        used.pairs * (sizeof(const char*) + (indexed_ ? sizeof(uint32_t) + 1 : 0));
  const size_t held = AllocatedBytes();
  return held > needed ? held - needed : 0;
}

bool LabelPairStore::IsPlain(const labels::Labels& ls) {
  for (const labels::Label& l : ls) {
    if (l.name.size() >= 128 || l.value.size() >= 128) return false;
    if (l.name.starts_with("__") && l.name != labels::MetricName) return false;
  }
  return true;
}

void LabelPairStore::Clear() { *this = LabelPairStore(); }

size_t LabelPairStore::AllocatedBytes() const {
  return text_bytes_ + id_bytes_ + messages_->capacity() * sizeof(const char*) +
         ids_.capacity() * (sizeof(uint32_t) + 1);
}

}  // namespace quorv::scrape
