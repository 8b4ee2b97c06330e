#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"

// A set of labels: name/value pairs kept sorted by name with unique names, the identity of a series or target.
//
// Texts are views. A set either owns its texts, packed into one immutable block that every copy shares (so a copy
// costs the pair array and a reference count, never the texts), or borrows them from a buffer that its creator
// keeps alive (a parser's body, a relabel processor's scratch space). The constructors that take texts (New,
// FromStrings, FromMap) and OwnTexts give owned sets; Borrow and Push give borrowed ones, which is how the hot
// paths build sets without allocating.
namespace quorv::labels {

inline constexpr std::string_view MetricName = "__name__";
// Separates name from value and one label from the next in hashing input and byte keys.
inline constexpr char kSeparator = '\xff';
// Opens every byte key.
inline constexpr char kKeyStart = '\xfe';

struct Label {
  std::string_view name;
  std::string_view value;

  bool operator==(const Label&) const = default;
  // By name, then value, each byte by byte as unsigned bytes.
  auto operator<=>(const Label&) const = default;
};

// Text equality for label names: most names that differ do so in length or first byte, which this tests before
// any call to memcmp.
inline bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && a == b));
}

enum class NameValidationScheme { kLegacy, kUTF8 };

// Legacy rule: [a-zA-Z_][a-zA-Z0-9_]*.
bool IsValidLegacyLabelName(std::string_view name);
// Legacy rule for metric names: [a-zA-Z_:][a-zA-Z0-9_:]*.
bool IsValidLegacyMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name, NameValidationScheme scheme);
bool IsValidMetricName(std::string_view name, NameValidationScheme scheme);
bool IsValidUTF8(std::string_view s);

class Labels {
 public:
  using const_iterator = std::vector<Label>::const_iterator;

  Labels() = default;

  // A new owned set holding copies of the pairs' texts, sorted by name. Duplicate names stay.
  static Labels New(std::span<const Label> ls);
  static Labels New(std::initializer_list<Label> ls) { return New(std::span<const Label>(ls.begin(), ls.size())); }

  // From alternating names and values: FromStrings("job", "api", "instance", "a:1"). An odd count does not compile.
  template <class... S>
  static Labels FromStrings(const S&... strings) {
    static_assert(sizeof...(S) % 2 == 0, "invalid number of strings");
    if constexpr (sizeof...(S) == 0) {
      return Labels();
    } else {
      const std::string_view views[] = {std::string_view(strings)...};
      Label pairs[sizeof...(S) / 2];
      for (size_t i = 0; i < sizeof...(S); i += 2) pairs[i / 2] = {views[i], views[i + 1]};
      return New(std::span<const Label>(pairs));
    }
  }

  // One label per entry of any map of texts.
  template <class M>
  static Labels FromMap(const M& m) {
    std::vector<Label> pairs;
    pairs.reserve(m.size());
    for (const auto& [name, value] : m) pairs.push_back({std::string_view(name), std::string_view(value)});
    return New(pairs);
  }

  // A set over texts that the caller keeps alive for as long as the set (or any copy) is read. The pairs stay in
  // the given order.
  static Labels Borrow(std::vector<Label> pairs) {
    Labels ls;
    ls.labels_ = std::move(pairs);
    return ls;
  }

  // The same pairs; the texts are shared.
  Labels Copy() const { return *this; }
  // Replaces the pairs with other's, reusing this set's pair storage when it is large enough.
  void CopyFrom(const Labels& other);
  // A copy that owns every text, whatever this set points at.
  Labels DeepCopy() const;
  // Copies every text into one new block owned by this set, so that it no longer depends on borrowed buffers.
  void OwnTexts();

  // Building in place, for callers that assemble sets from views without allocating: Reset empties the set
  // (keeping the pair storage, dropping any owned block), Push appends a borrowed pair, Sort orders by name.
  void Reset() {
    labels_.clear();
    texts_.reset();
  }
  void Reserve(size_t n) { labels_.reserve(n); }
  void Push(std::string_view name, std::string_view value) { labels_.push_back({name, value}); }
  void Sort();

  // The value of the first label with that name, or the empty text. A linear scan that does not assume order.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  size_t Len() const { return labels_.size(); }
  bool IsEmpty() const { return labels_.empty(); }

  const_iterator begin() const { return labels_.begin(); }
  const_iterator end() const { return labels_.end(); }
  const Label& operator[](size_t i) const { return labels_[i]; }
  std::span<const Label> Pairs() const { return labels_; }

  template <class F>
  void Range(F&& f) const {
    for (const Label& l : labels_) f(l);
  }
  std::map<std::string, std::string> Map() const;

  // xxHash64 (seed 0) of name, 0xFF, value, 0xFF for every label in order.
  uint64_t Hash() const;
  // The same over only the labels named in names (ascending). buf is scratch space, cleared and reused.
  uint64_t HashForLabels(std::string& buf, std::span<const std::string_view> names) const;
  uint64_t HashForLabels(std::string& buf, std::span<const std::string> names) const;
  // The same over every label except those named (ascending) and except __name__.
  uint64_t HashWithoutLabels(std::string& buf, std::span<const std::string_view> names) const;
  uint64_t HashWithoutLabels(std::string& buf, std::span<const std::string> names) const;

  // Byte keys: 0xFE, then name 0xFF value for each label with 0xFF between labels. Each clears buf, fills it and
  // returns it.
  std::string& Bytes(std::string& buf) const;
  std::string& BytesWithLabels(std::string& buf, std::span<const std::string_view> names) const;
  std::string& BytesWithLabels(std::string& buf, std::span<const std::string> names) const;
  std::string& BytesWithoutLabels(std::string& buf, std::span<const std::string_view> names) const;
  std::string& BytesWithoutLabels(std::string& buf, std::span<const std::string> names) const;

  // {a="b", c="d"}: values quoted, names bare when they are legacy label names, else quoted.
  std::string String() const;
  // {a="b",c="d"}
  std::string StringNoSpace() const;

  // Every name valid under the scheme, every value valid UTF-8, and __name__'s value a valid metric name.
  bool IsValid(NameValidationScheme scheme) const;
  // The first error that check(label) reports.
  template <class F>
  Result<void> Validate(F&& check) const {
    for (const Label& l : labels_) {
      Result<void> r = check(l);
      if (!r) return Fail(errors::Propagate(r.error()));
    }
    return {};
  }
  // The first name equal to the one before it.
  std::optional<std::string_view> HasDuplicateLabelNames() const;

  // With on, the labels named in names; else the others, __name__ always left out. Order carries over.
  Labels MatchLabels(bool on, std::span<const std::string_view> names) const;
  Labels MatchLabels(bool on, std::span<const std::string> names) const;
  // This set when no value is empty; else a copy without the empty-valued labels.
  Labels WithoutEmpty() const;
  // Removes the labels whose names pred accepts, looking only at the leading names that sort before the
  // lower-case letters (first byte at most '_'). Never changes this set.
  template <class P>
  Labels DropReserved(P&& pred) const {
    Labels out;
    bool copied = false;
    for (size_t i = 0; i < labels_.size(); ++i) {
      const Label& l = labels_[i];
      if (!l.name.empty() && static_cast<unsigned char>(l.name[0]) > '_') break;
      if (!pred(l.name)) continue;
      if (!copied) {
        out = *this;
        copied = true;
      }
      const size_t at = i - (labels_.size() - out.labels_.size());
      out.labels_.erase(out.labels_.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return copied ? out : *this;
  }
  Labels DropMetricName() const;

  // Name and value bytes plus 32 per label: what a set holds, roughly.
  size_t ByteSize() const;

  // Replaces every name and value with intern(text), a text that the interner keeps alive.
  template <class F>
  void InternStrings(F&& intern) {
    for (Label& l : labels_) {
      l.name = intern(l.name);
      l.value = intern(l.value);
    }
  }
  template <class F>
  void ReleaseStrings(F&& release) const {
    for (const Label& l : labels_) {
      release(l.name);
      release(l.value);
    }
  }

  // Compares the pairs only; who owns the texts does not matter.
  bool operator==(const Labels& other) const { return labels_ == other.labels_; }
  // Label by label, then by length.
  std::strong_ordering operator<=>(const Labels& other) const;

 private:
  friend class Mutator;
  friend class Builder;

  std::vector<Label> labels_;
  // The block holding this set's own texts; absent for borrowed sets and sets of empty texts.
  std::shared_ptr<const char[]> texts_;
};

// Sorts pairs by name (byte order).
void SortByName(std::span<Label> ls);

}  // namespace quorv::labels
