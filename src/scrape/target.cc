/*
 * Turns discovered label sets into scrape targets and keeps what each target's last scrape
 * reported. Control runs from TargetsFromGroup through NewTargetFromLabels to
 * PopulateTargetLabels, which adds the job's defaults, relabels and completes the address; the
 * Target constructor then derives the URL and the hash from the result. Both are fixed from then
 * on and read without a lock, while the label sets, their generation and the kept outcomes can be
 * replaced later and are guarded by mtx_. Outcomes are packed when reported and unpacked again on
 * every read.
 */
#include "scrape/target.h"

#include <fmt/format.h>
#include <snappy.h>
#include <xxhash.h>

#include <array>
#include <atomic>
#include <charconv>
#include <span>

#include "base/labels/compact.h"
#include "base/labels/mutator.h"
#include "base/strconv/quote.h"
#include "core/compress/snappy.h"
#include "scrape/relabel/processor.h"

namespace quorv::scrape {
namespace {

constexpr std::string_view kAddressLabel = "__address__";
constexpr std::string_view kMetricsPathLabel = "__metrics_path__";
constexpr std::string_view kSchemeLabel = "__scheme__";
constexpr std::string_view kParamPrefix = "__param_";
constexpr std::string_view kMetaPrefix = "__meta_";
constexpr std::string_view kQuorvantPrefix = "__quorvant";
constexpr std::string_view kReservedPrefix = "__";

// Tested by explicit ranges instead of isalnum, so the answer does not depend on the locale and
// bytes above 127 are percent-encoded.
bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Escapes differently for the two parts of a URL: "a b/c" becomes "a%20b/c" in a path and
// "a+b%2Fc" in a query. A '?' inside a path becomes %3F, so it cannot be taken for the start of
// the query.
void AppendEscaped(std::string& out, std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (query && c == ' ') {
      out.push_back('+');
    } else if (!query && (c == '$' || c == '&' || c == '+' || c == ',' || c == '/' || c == ':' || c == ';' ||
                          c == '=' || c == '@')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// Empty parts are left out together with their separators. The map yields the parameters sorted by
// name, so equal inputs give the same text, which the target's hash relies on. The host is
// appended unescaped; only path and parameters pass through AppendEscaped.
std::string BuildURL(std::string_view scheme, std::string_view host, std::string_view path,
                     const std::map<std::string, std::vector<std::string>>& params) {
  std::string url;
  if (!scheme.empty()) url.append(scheme).append(":");
  if (!scheme.empty() || !host.empty()) url.append("//").append(host);
  // A relative path needs a separator, or "metrics" would run into the host: "h:80" and "metrics"
  // give "//h:80/metrics".
  if (!path.empty() && path[0] != '/' && !host.empty()) url.push_back('/');
  AppendEscaped(url, path, false);
  bool first = true;
  for (const auto& [name, values] : params) {
    for (const auto& v : values) {
      url.push_back(first ? '?' : '&');
      first = false;
      AppendEscaped(url, name, true);
      url.push_back('=');
      AppendEscaped(url, v, true);
    }
  }
  return url;
}

// Drops the reserved labels, those starting with "__". With keep_quorvant, the ones starting with
// "__quorvant" stay, which is the only difference between a target's relabelling set and its final
// set.
labels::Labels Filtered(const labels::Labels& ls, bool keep_quorvant) {
  std::vector<labels::Label> kept;
  kept.reserve(ls.Len());
  for (const auto& l : ls) {
    if (!l.name.starts_with(kReservedPrefix) || (keep_quorvant && l.name.starts_with(kQuorvantPrefix))) {
      kept.push_back(l);
    }
  }
  return labels::Labels::New(kept);
}

std::string PackLabels(const labels::Labels& ls) {
  std::string out;
  labels::AppendCompact(out, ls);
  return out;
}

// The pairs in their stored order, which is the order they were given in.
labels::Labels UnpackLabels(std::string_view packed) {
  labels::Labels ls = labels::CompactLabelsView(packed).ToLabels();
  ls.OwnTexts();
  return ls;
}

// Drawn from one counter for every target, so that a generation names one label set of one target.
uint64_t NextLabelsGeneration() {
  // Starts at 1, so 0 remains the value of a target whose labels were not set yet. Relaxed order
  // is enough: the counter only has to give distinct numbers, and the setters store them under the
  // target's mutex.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Splits at the last colon, with an IPv6 host required to be in brackets. "[::1]:80" has its last
// colon at 5 and ']' at 4, giving "::1" and "80"; a bare "::1" fails because the host part still
// holds a colon. "h:" succeeds with an empty port. On failure host may already have been written,
// so use the results only after true.
bool SplitHostPort(std::string_view hostport, std::string_view* host, std::string_view* port) {
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return false;
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return false;
    // The colon has to follow the bracket directly: this refuses "[::1]", which has no port, and
    // "[::1]x:80".
    if (end + 1 == hostport.size() || end + 1 != i) return false;
    *host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    *host = hostport.substr(0, i);
    if (host->find(':') != std::string_view::npos) return false;
  }
  // j steps over the opening bracket and k over the address up to the closing one, so any bracket
  // found from there on is a stray.
  if (hostport.substr(j).find('[') != std::string_view::npos) return false;
  if (hostport.substr(k).find(']') != std::string_view::npos) return false;
  *port = hostport.substr(i + 1);
  return true;
}

Target::Target(const labels::Labels& ls, const labels::Labels& for_relabeling, const labels::Labels& discovered,
               const std::map<std::string, std::vector<std::string>>& job_params) {
  // A __param_ label replaces only the first value of its parameter; further values come from the
  // job. With m = [a, b] in the job and __param_m = "c", the URL ends in "?m=c&m=b".
  auto params = job_params;
  for (const auto& l : ls) {
    if (!l.name.starts_with(kParamPrefix)) continue;
    std::string name(l.name.substr(kParamPrefix.size()));
    auto& values = params[name];
    if (values.empty()) {
      values.push_back(std::string(l.value));
    } else {
      values[0] = std::string(l.value);
    }
  }
  url_ = BuildURL(ls.Get(kSchemeLabel), ls.Get(kAddressLabel), ls.Get(kMetricsPathLabel), params);
  SetLabels(ls);
  SetRelabelingLabels(for_relabeling);
  SetDiscoveredLabels(discovered);
  // labels_ must be set by now. Reserved labels were filtered out of it, so they count only as far
  // as they shape the URL, and the discovered labels do not count at all. The padding is a minimum
  // width: longer hash numbers are not cut.
  const std::string input = fmt::format("{:016d}", labels_->Hash()) + url_;
  hash_ = XXH64(input.data(), input.size(), 0);
}

std::chrono::nanoseconds Target::Offset(std::chrono::nanoseconds interval, uint64_t jitter_seed) const {
  return Offset(interval, jitter_seed, std::chrono::system_clock::now());
}

// Places the target at a phase of the interval that depends on its hash and the seed, not on when
// it is asked. With interval 10, now 23 and shift 5: base is 7, the sum 12 wraps to 2, and the
// scrape falls at 25. Asked at 25, base is 5 and the sum is 10, a full interval.
std::chrono::nanoseconds Target::Offset(std::chrono::nanoseconds interval, uint64_t jitter_seed,
                                        std::chrono::system_clock::time_point now) const {
  const int64_t i = interval.count();
  // Guards the two remainders below against a zero divisor.
  if (i <= 0) return std::chrono::nanoseconds(0);
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const int64_t base = i - now_ns % i;
  const auto shift = static_cast<int64_t>((hash_ ^ jitter_seed) % static_cast<uint64_t>(i));
  int64_t next = base + shift;
  // base is in (0, i] and shift in [0, i), so the sum stays below 2i and one subtraction is
  // enough. The comparison is strict, so that i itself is kept and the result does not become 0.
  if (next > i) next -= i;
  return std::chrono::nanoseconds(next);
}

Target::LabelsPtr Target::Labels() const {
  absl::ReaderMutexLock lock(&mtx_);
  return labels_;
}

// The final and the relabelling labels of most targets are the same set (it differs only by __quorvant labels):
// such a target keeps one copy for both. A set is never changed once stored, so sharing it is safe.
void Target::SetLabels(const labels::Labels& ls) {
  // Filtering needs no shared state, so it is done before the lock is taken.
  labels::Labels filtered = Filtered(ls, false);
  absl::MutexLock lock(&mtx_);
  if (for_relabeling_labels_ && *for_relabeling_labels_ == filtered) {
    labels_ = for_relabeling_labels_;
  } else {
    labels_ = std::make_shared<const labels::Labels>(std::move(filtered));
  }
  // Taken under the same lock as the new set, and also when the labels came out equal, so a reader
  // cannot pair a new set with an old generation.
  labels_generation_ = NextLabelsGeneration();
}

Target::LabelsPtr Target::RelabelingLabels() const {
  absl::ReaderMutexLock lock(&mtx_);
  return for_relabeling_labels_;
}

void Target::SetRelabelingLabels(const labels::Labels& ls) {
  labels::Labels filtered = Filtered(ls, true);
  absl::MutexLock lock(&mtx_);
  if (labels_ && *labels_ == filtered) {
    for_relabeling_labels_ = labels_;
  } else {
    for_relabeling_labels_ = std::make_shared<const labels::Labels>(std::move(filtered));
  }
  labels_generation_ = NextLabelsGeneration();
}

// Both values are read under one lock. Calling RelabelingLabels and LabelsGeneration in turn could
// pair an old set with the generation of its replacement.
Target::GenerationalLabels Target::RelabelingLabelsWithGeneration() const {
  absl::ReaderMutexLock lock(&mtx_);
  return {.labels = for_relabeling_labels_, .generation = labels_generation_};
}

uint64_t Target::LabelsGeneration() const {
  absl::ReaderMutexLock lock(&mtx_);
  return labels_generation_;
}

Target::LabelsPtr Target::DiscoveredLabels() const {
  absl::ReaderMutexLock lock(&mtx_);
  return std::make_shared<const labels::Labels>(UnpackLabels(discovered_labels_));
}

// Takes no new generation: the discovered labels are not part of what the generation covers.
void Target::SetDiscoveredLabels(const labels::Labels& ls) {
  std::string packed = PackLabels(ls);
  absl::MutexLock lock(&mtx_);
  discovered_labels_ = std::move(packed);
}

// Compares the packed bytes, so no label set has to be rebuilt. The other target is read as a
// snapshot and may change before the comparison is made.
bool Target::SameDiscoveredLabels(const Target& other) const {
  if (&other == this) return true;
  // One lock at a time: two targets compared each way at once could otherwise wait for each other.
  std::string theirs;
  {
    absl::ReaderMutexLock other_lock(&other.mtx_);
    theirs = other.discovered_labels_;
  }
  absl::ReaderMutexLock lock(&mtx_);
  return discovered_labels_ == theirs;
}

namespace {

// The texts a scrape loop gives an outcome's health and protocol; another text is kept as it is.
constexpr std::array<std::string_view, 3> kHealthTexts = {"", "up", "down"};
constexpr std::array<std::string_view, 3> kProtocolTexts = {"", "text", "proto"};
constexpr uint8_t kOtherText = 0xFF;
// What an outcome keeps of its numbers, in order.
constexpr std::array<int64_t ScrapeOutcome::*, 6> kCounts = {
    &ScrapeOutcome::Scraped,       &ScrapeOutcome::RelabelDropped, &ScrapeOutcome::DuplicateDropped,
    &ScrapeOutcome::AppendAttempt, &ScrapeOutcome::AppendSuccess,  &ScrapeOutcome::BodySize};

uint8_t TextIndex(std::span<const std::string_view> texts, std::string_view v) {
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == v) return static_cast<uint8_t>(i);
  }
  return kOtherText;
}

// Replaces s with v, in storage of about v's size: a kept text lives as long as its target.
void AssignTight(std::string& s, std::string_view v) {
  // Growing through assign could reserve more than needed, so a longer text gets a fresh string.
  // The storage is also given up when it is far too large: for a text of 100 bytes, a capacity of
  // 232 is reused and 233 is replaced.
  if (v.size() > s.capacity() || s.capacity() > 2 * v.size() + 32) {
    s = std::string(v);
  } else {
    s.assign(v);
  }
}

}  // namespace

// Stores the compressed form only when it is really smaller, and records in compressed which form
// sample holds, as LastScrapeOutcomes has to know. An empty sample skips compression.
void Target::KeepSample(KeptOutcome& k, std::string_view sample) {
  k.compressed = false;
  // Samples are at most kBodySampleSize bytes, which this buffer takes compressed; a larger one is kept as it is.
  std::array<uint8_t, 32 + kBodySampleSize + kBodySampleSize / 6> buf;
  const std::span<const uint8_t> src(reinterpret_cast<const uint8_t*>(sample.data()), sample.size());
  // SnappyCompress writes into the fixed buffer, so the worst-case length is checked against it
  // first.
  if (!sample.empty() && compress::SnappyMaxCompressedLength(src.size()) <= buf.size()) {
    const size_t n = compress::SnappyCompress(src, buf);
    if (n < src.size()) {
      AssignTight(k.sample, std::string_view(reinterpret_cast<const char*>(buf.data()), n));
      k.compressed = true;
      return;
    }
  }
  AssignTight(k.sample, sample);
}

// Slots are reused from the previous report, so every field of KeptOutcome has to be written on
// each pass; one left out would show the value of an earlier scrape.
void Target::ReportOutcomes(const std::vector<ScrapeOutcome>& outcomes) {
  absl::MutexLock lock(&mtx_);
  // Updated in place: a target's outcomes differ little from scrape to scrape, and their texts keep their storage.
  last_scrape_outcomes_.resize(outcomes.size());
  for (size_t j = 0; j < outcomes.size(); ++j) {
    const ScrapeOutcome& o = outcomes[j];
    KeptOutcome& k = last_scrape_outcomes_[j];
    for (size_t i = 0; i < kCounts.size(); ++i) k.counts[i] = o.*kCounts[i];
    k.timestamp = o.Timestamp;
    k.duration = o.Duration;
    k.http_status = o.HTTPStatusCode;
    k.health = TextIndex(kHealthTexts, o.Health);
    k.protocol = TextIndex(kProtocolTexts, o.Protocol);
    // Both texts are stored even if just one is unknown, which keeps their positions fixed: health
    // at 0, protocol at 1. The reader picks by the index of each one.
    if (k.health == kOtherText || k.protocol == kOtherText) {
      k.other_texts = std::make_unique<std::array<std::string, 2>>(std::array<std::string, 2>{o.Health, o.Protocol});
    } else {
      k.other_texts.reset();
    }
    k.content_type.assign(o.ContentType);
    k.content_encoding.assign(o.ContentEncoding);
    k.error = o.Error;
    KeepSample(k, o.BodySample);
  }
}

// Reverses ReportOutcomes into independent copies, so the caller holds nothing that a later report
// changes.
std::vector<ScrapeOutcome> Target::LastScrapeOutcomes() const {
  std::vector<ScrapeOutcome> out;
  absl::ReaderMutexLock lock(&mtx_);
  out.reserve(last_scrape_outcomes_.size());
  for (const KeptOutcome& k : last_scrape_outcomes_) {
    ScrapeOutcome& o = out.emplace_back();
    for (size_t i = 0; i < kCounts.size(); ++i) o.*kCounts[i] = k.counts[i];
    o.Timestamp = k.timestamp;
    o.Duration = k.duration;
    // other_texts can be dereferenced here because ReportOutcomes fills it whenever either index
    // is kOtherText.
    o.Health = k.health == kOtherText ? (*k.other_texts)[0] : std::string(kHealthTexts[k.health]);
    o.Protocol = k.protocol == kOtherText ? (*k.other_texts)[1] : std::string(kProtocolTexts[k.protocol]);
    o.ContentType = k.content_type;
    o.ContentEncoding = k.content_encoding;
    o.HTTPStatusCode = k.http_status;
    o.Error = k.error;
    if (!k.compressed) {
      o.BodySample = k.sample;
    } else if (!snappy::Uncompress(k.sample.data(), k.sample.size(), &o.BodySample)) {
      o.BodySample.clear();  // cannot happen to what ReportOutcomes compressed
    }
  }
  return out;
}

Result<TunnelTarget> Target::ToTunnelTarget() const {
  // The host part of the URL: after "scheme://", up to the path.
  std::string_view rest = url_;
  if (size_t p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
  const size_t path_at = rest.find_first_of("/?");
  std::string_view hostport = rest.substr(0, path_at);
  std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  if (size_t q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  std::string_view host, port;
  if (!SplitHostPort(hostport, &host, &port)) port = {};
  int64_t port_num = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), port_num);
  // The end pointer is checked too, since from_chars stops at the first character it cannot use
  // and would otherwise accept "80x" as 80.
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size()) {
    return Fail(errors::Errorf("strconv.Atoi: parsing {}: {}", strconv::Quote(port),
                               ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
  }
  auto discovered = DiscoveredLabels();
  // An empty name is no error: a target whose labels point to no pod gets an empty InstanceName.
  auto pod = MaybeFindPodNameInLabels(*discovered);
  if (!pod) return Fail(errors::Propagate(pod.error()));
  TunnelTarget t;
  t.Namespace = std::string(discovered->Get("__meta_kubernetes_namespace"));
  t.InstanceName = *pod;
  t.Port = port_num;
  t.Path = std::string(path);
  return t;
}

// The pod's own name label wins, then the endpointslice labels, then the endpoint ones. The first
// kind that is present decides: an endpointslice kind of "Node" is an error even if the endpoint
// labels name a pod.
Result<std::string> MaybeFindPodNameInLabels(const labels::Labels& ls) {
  if (auto name = ls.Get("__meta_kubernetes_pod_name"); !name.empty()) return std::string(name);
  for (auto [kind_label, name_label] :
       {std::pair<std::string_view, std::string_view>{"__meta_kubernetes_endpointslice_address_target_kind",
                                                      "__meta_kubernetes_endpointslice_address_target_name"},
        {"__meta_kubernetes_endpoint_address_target_kind", "__meta_kubernetes_endpoint_address_target_name"}}) {
    auto kind = ls.Get(kind_label);
    if (kind.empty()) continue;
    if (kind != "Pod") return Fail(errors::Errorf("target ref for endpoint is not a Pod: {}", strconv::Quote(kind)));
    if (auto name = ls.Get(name_label); !name.empty()) return std::string(name);
    // The message lists the labels as "map[a:1 b:2]", the way Go prints a map.
    std::string m = "map[";
    bool first = true;
    for (const auto& l : ls) {
      if (!first) m += ' ';
      first = false;
      m.append(l.name).append(":").append(l.value);
    }
    m += "]";
    return Fail(errors::Errorf("undefined Pod in metalabels: {}", m));
  }
  return std::string();
}

// Works in passes over one Mutator: job defaults, relabelling, then address and cleanup, then the
// final set. The defaults go in first, so relabelling rules can read and rewrite them. orig is the
// set with those defaults, before any rule has run.
Result<PopulatedLabels> PopulateTargetLabels(const labels::Labels& lset, const ScrapeConfig& cfg) {
  labels::Mutator mut;
  labels::Labels orig = lset.Copy();
  // Defaults apply only where discovery gave no value, so a discovered job, path or scheme wins
  // over the configured one. The parameters below are set without such a check.
  if (orig.Get("job").empty()) mut.Set("job", cfg.job_name);
  if (orig.Get(kMetricsPathLabel).empty()) mut.Set(kMetricsPathLabel, cfg.metrics_path);
  if (orig.Get(kSchemeLabel).empty()) mut.Set(kSchemeLabel, cfg.scheme);
  // The names are all built before the first Set, so the vector no longer grows, and moves its
  // strings, once they have been handed to mut.
  std::vector<std::string> param_names;
  for (const auto& [name, values] : cfg.params) {
    if (values.empty()) continue;
    param_names.push_back(std::string(kParamPrefix) + name);
  }
  {
    size_t i = 0;
    for (const auto& [name, values] : cfg.params) {
      if (values.empty()) continue;
      // i counts only parameters that have values, so both loops must skip the same entries. Just
      // the first value becomes a label; the Target constructor takes the others from the job's
      // parameters.
      mut.Set(param_names[i++], values[0]);
    }
  }
  mut.Mutate(orig);
  orig.OwnTexts();

  labels::Labels relabelled = orig.Copy();
  auto processor = relabel::NewProcessor();
  if (!processor->Process(relabelled, cfg.relabel_configs)) {
    // Dropped by relabelling: a success with empty res and for_relabeling, so that the caller
    // still gets the discovered labels.
    return PopulatedLabels{.orig = std::move(orig)};
  }

  std::string_view addr = relabelled.Get(kAddressLabel);
  if (addr.empty()) return Fail(errors::New("no address"));
  mut.Reset();
  std::string address(addr);
  std::string_view host, port;
  // A port is missing if the address splits only after one is added: "h" and "[::1]" need one,
  // "h:9090" does not, and "a:b:c" fails both ways and is left as it is. host and port may point
  // into the temporary string afterwards and must not be read.
  const bool needs_port = !SplitHostPort(address, &host, &port) && SplitHostPort(address + ":1234", &host, &port);
  if (needs_port) {
    std::string_view scheme = relabelled.Get(kSchemeLabel);
    if (scheme.empty() || scheme == "http") {
      address += ":80";
    } else if (scheme == "https") {
      address += ":443";
    } else {
      return Fail(errors::Errorf("invalid scheme: {}", strconv::Quote(cfg.scheme)));
    }
    mut.Set(kAddressLabel, address);
  }
  if (address.find('/') != std::string::npos) {
    return Fail(errors::Errorf("{} is not a valid hostname", strconv::Quote(address)));
  }
  // Deletions are only recorded here and applied by Mutate after the loop, so the set does not
  // change while it is walked. The __meta_ labels could not go earlier, as relabelling rules read
  // them.
  for (const auto& l : relabelled) {
    if (l.name.starts_with(kMetaPrefix)) mut.Del(l.name);
  }
  // Uses the completed address, so a target given as "h" with scheme http gets the instance
  // "h:80".
  if (relabelled.Get("instance").empty()) mut.Set("instance", address);
  mut.Mutate(relabelled);
  relabelled.OwnTexts();
  labels::Labels for_relabeling = std::move(relabelled);

  labels::Labels res = for_relabeling.Copy();
  mut.Reset();
  for (const auto& l : res) {
    if (l.name.starts_with(kQuorvantPrefix)) mut.Del(l.name);
  }
  mut.Mutate(res);
  for (const auto& l : res) {
    if (!labels::IsValidUTF8(l.value)) {
      return Fail(errors::Errorf("invalid label value for {}: {}", strconv::Quote(l.name), strconv::Quote(l.value)));
    }
  }
  return PopulatedLabels{.res = std::move(res), .for_relabeling = std::move(for_relabeling), .orig = std::move(orig)};
}

// Gives null only if the final and the original set are both empty. A target dropped by
// relabelling usually still has original labels and comes back as a Target without final labels,
// so callers have to test for that as well.
Result<std::shared_ptr<Target>> NewTargetFromLabels(const labels::Labels& lset, const ScrapeConfig& cfg) {
  auto populated = PopulateTargetLabels(lset, cfg);
  if (!populated) return Fail(errors::Propagate(populated.error()));
  if (populated->res.IsEmpty() && populated->orig.IsEmpty()) return std::shared_ptr<Target>();
  return std::make_shared<Target>(populated->res, populated->for_relabeling, populated->orig, cfg.params);
}

// All or nothing: the first failing target empties out, and the error names its index and the
// group's source.
Result<void> TargetsFromGroup(std::vector<std::shared_ptr<Target>>& out, labels::Builder& builder,
                              const TargetGroup& group, const ScrapeConfig& cfg) {
  out.clear();
  for (size_t i = 0; i < group.targets.size(); ++i) {
    const labels::Labels& own = group.targets[i];
    builder.Reset(labels::Labels());
    for (const auto& l : own) builder.Set(l.name, l.value);
    for (const auto& l : group.labels) {
      // A target's own label wins over the group's label of the same name.
      if (!own.Has(l.name)) builder.Set(l.name, l.value);
    }
    auto target = NewTargetFromLabels(builder.Labels(), cfg);
    if (!target) {
      out.clear();
      return Fail(errors::WithMessagef(target.error(), "instance {} in group {}", i, group.source));
    }
    // Leaves out dropped targets in both their forms, null and without final labels. A target that
    // was kept has at least its instance label.
    if (*target && !(*target)->Labels()->IsEmpty()) out.push_back(std::move(*target));
  }
  return {};
}

}  // namespace quorv::scrape
