#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "base/labels/compact.h"
#include "base/labels/labels.h"
#include "base/labels/mutator.h"
#include "base/memory/huge_pages.h"
#include "scrape/appender.h"
#include "scrape/relabel/processor.h"

// What a scrape loop remembers across its scrapes (and, through a reload, across loops): the series it appended,
// its relabel processor and label mutator, and the cache that lets an unchanged series skip label parsing,
// relabelling and hashing. The metric metadata of a scrape is kept apart (see MetricMetas).
namespace quorv::scrape {

// One canonical copy of a text for the whole process; the empty view stands for no text. Texts are never freed;
// past a total of 16 MiB new texts are no longer kept and read as empty, so hostile help texts cannot grow the
// process without bound.
std::string_view Intern(std::string_view text);

// A text that Intern returned, held by one pointer: interned texts carry their size in the four bytes before them.
class InternedText {
 public:
  InternedText() = default;
  // interned is empty or a view that Intern (or the metric names' own table) returned.
  static InternedText Of(std::string_view interned) {
    InternedText t;
    t.text_ = interned.empty() ? nullptr : interned.data();
    return t;
  }
  std::string_view View() const {
    if (text_ == nullptr) return {};
    uint32_t size;
    std::memcpy(&size, text_ - sizeof(size), sizeof(size));
    return {text_, size};
  }
  operator std::string_view() const { return View(); }  // NOLINT(google-explicit-constructor)
  bool empty() const { return text_ == nullptr; }

 private:
  const char* text_ = nullptr;
};

struct OptimizedAppenderMetricMeta {
  InternedText help;
  InternedText unit;
  uint32_t parent_id = 0;
  MetricType type = MetricType::kUnknown;
  bool native_histogram = false;
};

// The declarations (types, help, units) of one scrape, by metric name. Names keep their map entries from scrape
// to scrape, stamped with the scrape they were declared in, so that a warm object allocates nothing here. Only a
// running scrape needs one: the scrapes of a pool's targets take turns with a few, which keep the names that
// those targets declare.
class MetricMetas {
 public:
  // Empties the declarations (ids start again at 1).
  void Reset();
  uint32_t AddOrUpdate(std::string_view name, MetricType type, uint32_t parent_id);
  void SetHelp(std::string_view name, std::string_view help);
  void SetUnit(std::string_view name, std::string_view unit);
  void MarkNativeHistogram(std::string_view name);
  // The id of a name declared in this scrape, or 0.
  uint32_t IdOf(std::string_view name) const;
  MetricType MetricTypeOf(std::string_view name) const;
  Metadata GetMetadataByID(uint32_t id) const;

 private:
  uint32_t IdFor(std::string_view name);
  OptimizedAppenderMetricMeta* Entry(uint32_t id) { return id == 0 || id > cur_index_ ? nullptr : &internal_[id]; }
  const OptimizedAppenderMetricMeta* Entry(uint32_t id) const {
    return id == 0 || id > cur_index_ ? nullptr : &internal_[id];
  }

  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return absl::Hash<std::string_view>()(s); }
    size_t operator()(InternedText s) const { return (*this)(s.View()); }
  };
  struct NameEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    bool operator()(InternedText a, std::string_view b) const { return a.View() == b; }
    bool operator()(std::string_view a, InternedText b) const { return a == b.View(); }
    bool operator()(InternedText a, InternedText b) const { return a.View() == b.View(); }
  };
  struct Slot {
    uint32_t id = 0;
    uint32_t stamp = 0;
  };
  // Keys are interned texts, or texts of owned_names_ laid out as interned ones; a slot takes 16 bytes.
  absl::flat_hash_map<InternedText, Slot, NameHash, NameEq> id_map_;
  std::vector<std::unique_ptr<char[]>> owned_names_;
  std::vector<OptimizedAppenderMetricMeta> internal_ = std::vector<OptimizedAppenderMetricMeta>(1);
  uint32_t cur_index_ = 0;
  uint32_t stamp_ = 1;
};

struct SeriesEntry {
  labels::CompactLabels lset;
  uint8_t last_seen = 0;
  MetricType typ = MetricType::kUnknown;
  uint8_t entry_type = 0;  // 0 float series, 1 native histogram
  InternedText unit;
  InternedText help;
};

// A series' labels after target labels and metric relabelling, remembered by the key of its series text (see
// PayloadState::CacheKey). The labels are pair indexes in the cache's pair store: 16 bytes per series besides them.
struct CachedSeries {
  // The longest metric name an entry can take (longer ones are not cached).
  static constexpr size_t kMaxNameSize = (1u << 10) - 1;

  uint64_t hash = 0;  // of the final labels
  uint32_t ids = 0;   // where the pair indexes start in the store
  // The low byte of the scrape it was last looked up in (see PayloadState::CacheStamp).
  uint8_t last_seen = 0;
  uint8_t label_count = 0;      // none when relabelling dropped the series
  uint16_t name_size : 10 = 0;  // the metric name is the series text's first name_size bytes
  bool dropped : 1 = false;
  bool has_name : 1 = false;  // the final labels carry __name__
  bool plain : 1 = false;     // as EncodedLabels::Plain
  // Another series (cached or not) has the same final labels: appends are recorded in the presence set too.
  bool shared : 1 = false;
  bool from_text : 1 = false;  // made by the Prometheus text parser, which may skim lines of its series
  // Appended in the scrape it was last looked up in, while staleness markers are off.
  bool appended : 1 = false;
};
// Each cached series costs its map slot (this plus the 8-byte key), its run of pair ids and its share of the pairs.
static_assert(sizeof(CachedSeries) == 16);

// The label pairs of the cached series, each distinct pair kept once as its Label message (series of one target
// share most of their pairs: the job, the instance, a pod's labels, the metric names), and the runs of pair
// indexes that make up each series. The messages of metric names, which targets of one kind share, are kept
// once for the process. Both only grow; the owner rebuilds the store to drop what is no longer used.
class LabelPairStore {
 public:
  // The most labels a stored series may have.
  static constexpr size_t kMaxLabels = 255;

  // What a store's pairs and runs take, to size a copy with.
  struct Extent {
    size_t text_bytes = 0;
    size_t ids = 0;
    size_t pairs = 0;
  };
  LabelPairStore() = default;
  // A store whose first text block, id chunk and tables hold exactly this much.
  explicit LabelPairStore(const Extent& reserve);

  // Stores the run of ls's pairs and returns where it starts; ls has at most kMaxLabels labels.
  uint32_t AddSeries(const labels::Labels& ls);
  // The same from another store's series.
  uint32_t AddSeries(const EncodedLabels& ls);
  // Where the run that starts at `at` lies, for a prefetch: null when the store holds no such place (it may have
  // been rebuilt since `at` was taken).
  const void* RunAddress(uint32_t at) const {
    const size_t chunk = at >> kChunkBits;
    if (chunk >= id_chunks_.size() || (at & (kChunkIds - 1)) >= id_chunks_[chunk].size) return nullptr;
    return IdsAt(at);
  }
  EncodedLabels Series(uint32_t at, uint8_t count, bool plain) const {
    if (count == 0) return {};
    const std::byte* ids = IdsAt(at);
    if (wide_) return EncodedLabels(std::span(reinterpret_cast<const uint32_t*>(ids), count), messages_->data(), plain);
    return EncodedLabels(std::span(reinterpret_cast<const uint16_t*>(ids), count), messages_->data(), plain);
  }
  // What EncodedLabels::Plain tells of a set.
  static bool IsPlain(const labels::Labels& ls);
  void Clear();
  // Bytes held, for tests and benchmarks.
  size_t AllocatedBytes() const;
  // What the stored pairs and runs take.
  Extent Used() const { return {.text_bytes = text_used_, .ids = ids_used_, .pairs = messages_->size()}; }
  // Bytes held beyond what the pairs and runs take.
  size_t SlackBytes() const;
  // Frees the index that finds a pair by its text: only adding series needs it, and the first one added after this
  // builds it again.
  void DropIndex();

 private:
  static constexpr uint32_t kChunkBits = 14;
  static constexpr uint32_t kChunkIds = 1u << kChunkBits;

  // Pair ids take 16 bits while a store has at most this many pairs, and 32 bits from then on.
  static constexpr size_t kMaxNarrowPairs = size_t{1} << 16;

  template <class L>
  uint32_t AddRun(const L& ls);
  uint32_t PairID(std::string_view name, std::string_view value);
  // Room for a run of n ids; *at is where it starts.
  std::byte* Reserve(size_t n, uint32_t* at);
  size_t IdWidth() const { return wide_ ? sizeof(uint32_t) : sizeof(uint16_t); }
  const std::byte* IdsAt(uint32_t at) const {
    return id_chunks_[at >> kChunkBits].ids.get() + (size_t{at & (kChunkIds - 1)} * IdWidth());
  }
  // Rewrites every run with 32-bit ids, in place: runs keep where they start.
  void Widen();
  std::string_view Keep(std::string_view message);

  // Pair id -> where its message starts (a message tells its own size); and the set of ids, looked up by message
  // through messages_, so that a slot is 4 bytes rather than a view and an id. The vector lives apart so that its
  // address survives moves of the store.
  using Messages = std::vector<const char*>;
  struct IdHash {
    using is_transparent = void;
    const Messages* messages;
    size_t operator()(std::string_view m) const { return absl::Hash<std::string_view>{}(m); }
    size_t operator()(uint32_t id) const { return (*this)(model::LabelMessageAt((*messages)[id])); }
  };
  struct IdEq {
    using is_transparent = void;
    const Messages* messages;
    bool operator()(uint32_t a, uint32_t b) const { return a == b; }
    bool operator()(uint32_t a, std::string_view b) const { return model::LabelMessageAt((*messages)[a]) == b; }
    bool operator()(std::string_view a, uint32_t b) const { return a == model::LabelMessageAt((*messages)[b]); }
  };
  std::unique_ptr<Messages> messages_ = std::make_unique<Messages>();
  absl::flat_hash_set<uint32_t, IdHash, IdEq> ids_{0, IdHash{messages_.get()}, IdEq{messages_.get()}};
  bool indexed_ = true;  // ids_ holds every pair
  // The messages' bytes, in blocks that never move.
  std::vector<std::unique_ptr<char[]>> text_blocks_;
  size_t text_block_used_ = 0, text_block_size_ = 0, text_bytes_ = 0;  // text_bytes_: of every block
  size_t text_used_ = 0;                                               // of every block
  size_t first_block_ = 0;  // the size of the first text block, when it was given
  // Runs of pair ids, in chunks that never move (unless widened); a run never spans two chunks. A run's place is
  // its chunk's index shifted by kChunkBits, plus its offset in the chunk, in ids.
  struct IdChunk {
    std::unique_ptr<std::byte[]> ids;
    uint32_t size = 0;  // in ids: chunks grow up to kChunkIds, the most an offset can say
    uint32_t used = 0;
  };
  std::vector<IdChunk> id_chunks_;
  bool wide_ = false;  // ids take 32 bits
  size_t id_bytes_ = 0;
  size_t ids_used_ = 0;
  size_t first_chunk_ = 0;  // the size of the first id chunk, when it was given
};

class PayloadState {
 public:
  explicit PayloadState(bool staleness_markers_enabled);

  // Empties the presence set and advances the generation; the returned clean-up forgets every series the scrape
  // did not refresh.
  std::function<void()> PrepareForNextRun();
  void RecordSeries(const labels::Labels& lset, uint64_t hash, bool native, const Metadata& md);
  // The duplicate check and the record of a series whose final labels are in the cache. With staleness markers off,
  // a series whose labels no other series has is told apart by its entry alone, without the presence set.
  bool AlreadyProcessedCached(const CachedSeries& c) const;
  // False when the series is new to the staleness tracking: the caller must then call RecordSeries with its labels.
  bool RecordCached(CachedSeries& c);
  // Not const: it may build the owners of the cached label sets again (see owners_).
  bool AlreadyProcessedSeries(uint64_t hash);
  // Visits (and forgets) the series not seen in this generation, or every series when forced.
  void ForEachStaleSeries(bool force, const std::function<void(const SeriesEntry&)>& fn);

  bool StalenessMarkersEnabled() const { return staleness_markers_enabled_; }
  // Made on first use: most jobs have no metric relabel rules, and their targets never need one.
  relabel::Processor& StatefulProcessor() {
    if (!stateful_processor_) stateful_processor_ = relabel::NewMemoryEfficientProcessor();
    return *stateful_processor_;
  }
  labels::Mutator& LabelBuilder() { return label_builder_; }
  size_t SeriesCount() const { return stale_ ? stale_->series.size() : 0; }

  // The series cache. Its entries depend on the series text, the target's labels (named by their generation) and
  // the job's rules (named by the object that holds them); a different generation or rules object empties it. The
  // cache keeps the rules object alive, so that no other object can take its address while it is compared with.
  void SetCacheValidity(uint64_t target_labels_generation, std::shared_ptr<const void> rules);
  // The cache's key of a series text, from its hash and its size: texts of different sizes whose hashes collide
  // still have entries of their own.
  static uint64_t CacheKey(uint64_t text_hash, size_t text_size) {
    return text_hash + (uint64_t{text_size} * 0x9e3779b97f4a7c15ULL);
  }
  CachedSeries* FindCached(uint64_t text_key);
  CachedSeries& StoreCached(uint64_t text_key);
  // Registers a kept entry's final labels, once its hash is set: entries that share them are marked.
  void NoteCachedLabels(uint64_t text_hash, CachedSeries& c);
  // Stores the final labels of a cached series (at most LabelPairStore::kMaxLabels of them).
  void StoreCachedLabels(CachedSeries& c, const labels::Labels& ls) {
    c.ids = pairs_.AddSeries(ls);
    c.label_count = static_cast<uint8_t>(ls.Len());
    c.plain = LabelPairStore::IsPlain(ls);
  }
  EncodedLabels CachedLabels(const CachedSeries& c) const { return pairs_.Series(c.ids, c.label_count, c.plain); }
  // Bytes of the pair store, for tests and benchmarks.
  size_t CachePairBytes() const { return pairs_.AllocatedBytes(); }
  // Drops entries that the scrape did not use, once the cache has grown well past what a scrape uses. After the
  // first scrape that filled it, a small store is also copied once into blocks of its exact size: it grows in
  // doubling blocks, and a target with a few dozen series would otherwise keep about twice what it uses.
  void SweepCache();
  // What an entry's last_seen holds when it was looked up in this scrape. Every entry is looked up in one of the
  // last 255 scrapes or marked as older (see PrepareForNextRun), so the byte tells this scrape from the others.
  uint8_t CacheStamp() const { return static_cast<uint8_t>(cache_stamp_); }
  size_t CacheSize() const { return cache_.size(); }

 private:
  uint8_t current_generation_ = 0;
  bool staleness_markers_enabled_;
  std::unique_ptr<relabel::Processor> stateful_processor_;
  // The series appended, with what their staleness markers need: kept only with staleness markers on, so that the
  // many targets without them hold none of it.
  struct StaleTracking {
    absl::flat_hash_map<uint64_t, SeriesEntry> series;
    labels::CompactLabelBuilder builder;
  };
  std::unique_ptr<StaleTracking> stale_;
  // Hash -> the scrape it was appended in; "present" means stamped with the current scrape, so the set is
  // never cleared (a cleared large table would be reallocated every scrape).
  absl::flat_hash_map<uint64_t, uint32_t> series_presence_;
  uint32_t presence_stamp_ = 1;
  size_t present_count_ = 0;
  labels::Mutator label_builder_;

  // Read at a random place for every series of a scrape: a target with millions of series gets large pages.
  absl::flat_hash_map<uint64_t, CachedSeries, absl::Hash<uint64_t>, std::equal_to<uint64_t>,
                      memory::HugePageAllocator<std::pair<const uint64_t, CachedSeries>>>
      cache_;
  LabelPairStore pairs_;
  bool pairs_fitted_ = false;  // the store had its one copy to its exact size (or needed none)
  // Copies the pairs of the entries still cached into a new store, of exactly the old one's size if exact.
  void RebuildPairs(bool exact);
  // Final labels hash -> text hash of the kept entry that owns it, while staleness markers are off: the first one
  // stored while no other kept entry has these labels. An entry whose labels no other entry has owns them; once
  // two entries share labels, both are marked shared and either may own them. Only storing entries and meeting
  // series without one use the map: it is freed after the first scrape that met no series without an entry (the
  // one that filled the cache, usually: a steady target keeps none), and built again from the entries when needed.
  // Once built again, it goes only after that many quiet scrapes in a row, twice as many each time, so that a
  // target whose series come and go does not build it every scrape.
  absl::flat_hash_map<uint64_t, uint64_t> owners_;
  bool owners_built_ = true;     // owners_ holds every kept entry's labels
  bool owners_busy_ = false;     // this scrape had a use for owners_
  uint8_t owners_quiet_ = 0;     // scrapes in a row without a use for owners_
  uint8_t owners_patience_ = 0;  // quiet scrapes before owners_ is freed; 0 until it was built again
  // Builds owners_ again if it was freed (from every kept entry but except, the one being stored), and notes its
  // use; storing counts as a use once the map had to be built again.
  void EnsureOwners(const CachedSeries* except, bool storing);
  void MarkPresent(uint64_t hash);
  // The entry was appended in this scrape.
  bool AppendedNow(const CachedSeries& c) const { return c.appended && c.last_seen == CacheStamp(); }
  // The kept entry with these final labels was appended in this scrape.
  bool OwnerAppended(uint64_t hash);
  // With staleness markers on: the series was recorded in this scrape.
  bool SeenThisGeneration(uint64_t hash) const;
  void MarkOwnerShared(uint64_t hash);
  uint32_t cache_stamp_ = 1;
  size_t cache_used_ = 0;
  // The text hashes looked up in the last scrape, in their order, for prefetching (see FindCached).
  static constexpr size_t kLookAhead = 8;
  struct LookupRecord {
    uint64_t text_hash = 0;
    const void* entry = nullptr;  // where its entry was then, if it was found
  };
  static constexpr size_t kPrefetchMinSeries = 1024;
  static constexpr uint32_t kNoRun = UINT32_MAX;
  struct LookupOrder {
    std::vector<LookupRecord> records;
    std::vector<uint32_t> runs;  // beside each record: where its run of pair ids started then, or kNoRun
  };
  std::unique_ptr<LookupOrder> lookups_;  // while track_lookups_
  size_t lookup_order_pos_ = 0;
  bool track_lookups_ = false;  // the cache is large enough for the order to be kept, as of the scrape's start
  uint64_t cache_target_labels_generation_ = 0;
  std::shared_ptr<const void> cache_rules_;
};

}  // namespace quorv::scrape
