/*
 * Makes, looks up, hashes, filters and prints sets of name/value pairs whose texts are views. A
 * set that owns its texts packs them into one shared block and points its views there; the
 * filtering methods copy views and carry the same block along, so owned views stay valid. The
 * filters for partial hashes and byte keys walk the pairs and a list of names side by side, so
 * both must be in ascending order, while lookups scan from the front and accept any order. Whole
 * and partial hashes share one byte layout and seed.
 */
#include "base/labels/labels.h"

#define XXH_STATIC_LINKING_ONLY
#include <fmt/format.h>
#include <simdjson.h>
#include <xxhash.h>

#include <cstring>

#include "base/strconv/quote.h"

namespace quorv::labels {

namespace {

bool IsLetterOrUnderscore(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The texts of a set, packed into one block, with the pairs re-pointed at the copies.
std::shared_ptr<const char[]> PackTexts(std::span<Label> ls) {
  // The sizes are summed first so that the block is allocated once at its final size; growing it
  // midway would move texts that views already point at.
  size_t total = 0;
  for (const Label& l : ls) total += l.name.size() + l.value.size();
  if (total == 0) {
    for (Label& l : ls) l = Label{};
    return nullptr;
  }
  std::shared_ptr<char[]> block = std::make_shared_for_overwrite<char[]>(total);
  char* p = block.get();
  auto copy = [&p](std::string_view s) {
    if (s.empty()) return std::string_view();
    std::memcpy(p, s.data(), s.size());
    std::string_view out(p, s.size());
    p += s.size();
    return out;
  };
  // The pairs are both source and target here, so the old texts must stay alive until this loop
  // ends. For {a="1", bc=""} the block is a1bc and the empty value becomes a null view.
  for (Label& l : ls) {
    l.name = copy(l.name);
    l.value = copy(l.value);
  }
  return block;
}

// Copies up to 16 bytes with two overlapping fixed-size moves, reading nothing outside src.
inline void CopySmall(char* dst, const char* src, size_t size) {
  // For size 11 the two moves cover bytes 0 to 7 and 3 to 10. Above 16 a gap would stay in the
  // middle, so callers must check the size first.
  if (size >= 8) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + size - 8, src + size - 8, 8);
  } else if (size >= 4) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + size - 4, src + size - 4, 4);
  } else if (size > 0) {
    dst[0] = src[0];
    dst[size / 2] = src[size / 2];
    dst[size - 1] = src[size - 1];
  }
}

// Appends s and a separator at buf[n]. Label texts are short: fixed-size moves beat a call to memcpy for them.
inline size_t AppendPiece(char* buf, size_t n, std::string_view s) {
  // There is no bounds check: buf must have room for s.size() + 1 bytes from n on.
  if (s.size() <= 16) {
    CopySmall(buf + n, s.data(), s.size());
  } else {
    std::memcpy(buf + n, s.data(), s.size());
  }
  n += s.size();
  buf[n++] = kSeparator;
  return n;
}

uint64_t HashOf(const std::string& b) { return XXH64(b.data(), b.size(), 0); }

// The labels whose names are in names (both ascending), by a merge walk.
template <class Names, class F>
void ForEachListed(std::span<const Label> ls, const Names& names, F&& f) {
  // A match advances both sides, so a second label of the same name is passed over unless names
  // lists it twice. A set or list out of order makes the walk step past matches.
  size_t i = 0, j = 0;
  while (i < ls.size() && j < names.size()) {
    const std::string_view want(names[j]);
    const int c = want.compare(ls[i].name);
    if (c < 0) {
      ++j;
    } else if (c > 0) {
      ++i;
    } else {
      f(ls[i]);
      ++i;
      ++j;
    }
  }
}

// The labels whose names are not in names (ascending).
template <class Names, class F>
void ForEachUnlisted(std::span<const Label> ls, const Names& names, F&& f) {
  // j stays put on a match, so duplicates of a listed name are all left out, unlike in
  // ForEachListed, which hands over the first.
  size_t j = 0;
  for (const Label& l : ls) {
    while (j < names.size() && std::string_view(names[j]) < l.name) ++j;
    if (j < names.size() && std::string_view(names[j]) == l.name) continue;
    f(l);
  }
}

// Room for the hashing input of every label of ls; the caller shrinks the buffer to what it wrote.
char* HashInputRoom(std::span<const Label> ls, std::string& b) {
  // The 2 is one separator after the name and one after the value. The labels' texts must not lie
  // in b, which is resized and overwritten.
  size_t bound = 0;
  for (const Label& l : ls) bound += l.name.size() + l.value.size() + 2;
  b.resize(bound);
  return b.data();
}

template <class Names>
uint64_t HashForLabelsImpl(std::span<const Label> ls, std::string& b, const Names& names) {
  char* out = HashInputRoom(ls, b);
  size_t n = 0;
  // The inner call writes the name and returns the offset for the value: for a="1" n goes from 0
  // to 2 to 4.
  ForEachListed(ls, names, [&](const Label& l) { n = AppendPiece(out, AppendPiece(out, n, l.name), l.value); });
  // The unused tail must go before hashing, because HashOf reads the whole string.
  b.resize(n);
  return HashOf(b);
}

template <class Names>
uint64_t HashWithoutLabelsImpl(std::span<const Label> ls, std::string& b, const Names& names) {
  char* out = HashInputRoom(ls, b);
  size_t n = 0;
  ForEachUnlisted(ls, names, [&](const Label& l) {
    // The metric name is dropped here even when names does not list it; BytesWithoutLabelsImpl
    // keeps it in that case.
    if (l.name != MetricName) n = AppendPiece(out, AppendPiece(out, n, l.name), l.value);
  });
  b.resize(n);
  return HashOf(b);
}

void AppendKeyLabel(std::string& b, const Label& l) {
  // A size of 1 means that b holds just the start byte, so the first label gets no separator
  // before it. a="1", b="2" gives FE a FF 1 FF b FF 2.
  if (b.size() > 1) b.push_back(kSeparator);
  b.append(l.name);
  b.push_back(kSeparator);
  b.append(l.value);
}

template <class Names>
std::string& BytesWithLabelsImpl(std::span<const Label> ls, std::string& b, const Names& names) {
  b.clear();
  b.push_back(kKeyStart);
  ForEachListed(ls, names, [&b](const Label& l) { AppendKeyLabel(b, l); });
  return b;
}

template <class Names>
std::string& BytesWithoutLabelsImpl(std::span<const Label> ls, std::string& b, const Names& names) {
  b.clear();
  b.push_back(kKeyStart);
  ForEachUnlisted(ls, names, [&b](const Label& l) { AppendKeyLabel(b, l); });
  return b;
}

template <class Names>
Labels MatchLabelsImpl(const Labels& ls, bool on, const Names& names) {
  std::vector<Label> out;
  out.reserve(on ? names.size() : ls.Len());
  for (const Label& l : ls) {
    const bool listed = std::find_if(names.begin(), names.end(),
                                     [&l](const auto& n) { return std::string_view(n) == l.name; }) != names.end();
    // With on, a listed __name__ is kept; without it, __name__ goes whether listed or not. The
    // search above scans the list from its start for each label, so names may come in any order.
    if (on ? listed : (!listed && l.name != MetricName)) out.push_back(l);
  }
  return Labels::Borrow(std::move(out));  // the caller attaches the shared texts
}

std::string StringWith(std::span<const Label> ls, std::string_view sep) {
  fmt::memory_buffer buf;  // texts of ordinary sets fit its inline room
  std::string quoted;
  buf.push_back('{');
  for (size_t i = 0; i < ls.size(); ++i) {
    if (i > 0) buf.append(sep);
    if (IsValidLegacyLabelName(ls[i].name)) {
      buf.append(ls[i].name);
    } else {
      quoted.clear();
      strconv::AppendQuote(quoted, ls[i].name);
      buf.append(quoted);
    }
    buf.push_back('=');
    quoted.clear();
    strconv::AppendQuote(quoted, ls[i].value);
    buf.append(quoted);
  }
  buf.push_back('}');
  return fmt::to_string(buf);
}

}  // namespace

bool IsValidLegacyLabelName(std::string_view name) {
  if (name.empty() || !IsLetterOrUnderscore(name[0])) return false;
  for (size_t i = 1; i < name.size(); ++i) {
    if (!IsLetterOrUnderscore(name[i]) && !IsDigit(name[i])) return false;
  }
  return true;
}

bool IsValidLegacyMetricName(std::string_view name) {
  if (name.empty() || !(IsLetterOrUnderscore(name[0]) || name[0] == ':')) return false;
  for (size_t i = 1; i < name.size(); ++i) {
    if (!IsLetterOrUnderscore(name[i]) && !IsDigit(name[i]) && name[i] != ':') return false;
  }
  return true;
}

bool IsValidUTF8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

bool IsValidLabelName(std::string_view name, NameValidationScheme scheme) {
  if (scheme == NameValidationScheme::kLegacy) return IsValidLegacyLabelName(name);
  return !name.empty() && IsValidUTF8(name);
}

bool IsValidMetricName(std::string_view name, NameValidationScheme scheme) {
  if (scheme == NameValidationScheme::kLegacy) return IsValidLegacyMetricName(name);
  return !name.empty() && IsValidUTF8(name);
}

// Pairs with equal names may end up in either order, whereas Labels::New keeps them as given.
void SortByName(std::span<Label> ls) {
  std::sort(ls.begin(), ls.end(), [](const Label& a, const Label& b) { return a.name < b.name; });
}

Labels Labels::New(std::span<const Label> ls) {
  Labels out;
  out.labels_.assign(ls.begin(), ls.end());
  // Stable, so that duplicates keep their given order for HasDuplicateLabelNames to report.
  std::stable_sort(out.labels_.begin(), out.labels_.end(),
                   [](const Label& a, const Label& b) { return a.name < b.name; });
  // Packing comes after sorting, so the block holds the texts in label order, and the caller's
  // buffers are needed only until New returns.
  out.texts_ = PackTexts(out.labels_);
  return out;
}

void Labels::CopyFrom(const Labels& other) {
  labels_.assign(other.labels_.begin(), other.labels_.end());
  texts_ = other.texts_;
}

Labels Labels::DeepCopy() const {
  Labels out;
  out.labels_ = labels_;
  out.texts_ = PackTexts(out.labels_);
  return out;
}

// The old block is released by the assignment, after PackTexts has copied out of it.
void Labels::OwnTexts() { texts_ = PackTexts(labels_); }

void Labels::Sort() { SortByName(labels_); }

std::string_view Labels::Get(std::string_view name) const {
  for (const Label& l : labels_) {
    if (SameName(l.name, name)) return l.value;
  }
  return {};
}

bool Labels::Has(std::string_view name) const {
  for (const Label& l : labels_) {
    if (SameName(l.name, name)) return true;
  }
  return false;
}

std::map<std::string, std::string> Labels::Map() const {
  std::map<std::string, std::string> m;
  // emplace ignores a name already present, so the first duplicate wins, as in Get.
  for (const Label& l : labels_) m.emplace(l.name, l.value);
  return m;
}

uint64_t Labels::Hash() const {
  // Sets whose input fits stay on the stack; longer ones stream the rest through a digest.
  char buf[1024];
  size_t n = 0;
  for (size_t i = 0; i < labels_.size(); ++i) {
    const Label& l = labels_[i];
    // The 2 counts both separators. An input of exactly 1024 bytes also takes the digest path,
    // with the same result.
    if (n + l.name.size() + l.value.size() + 2 >= sizeof(buf)) {
      XXH64_state_t st;
      XXH64_reset(&st, 0);
      // buf holds whole labels up to i - 1, so the loop resumes at label i without repeating or
      // splitting one.
      XXH64_update(&st, buf, n);
      for (size_t j = i; j < labels_.size(); ++j) {
        XXH64_update(&st, labels_[j].name.data(), labels_[j].name.size());
        XXH64_update(&st, &kSeparator, 1);
        XXH64_update(&st, labels_[j].value.data(), labels_[j].value.size());
        XXH64_update(&st, &kSeparator, 1);
      }
      return XXH64_digest(&st);
    }
    n = AppendPiece(buf, n, l.name);
    n = AppendPiece(buf, n, l.value);
  }
  return XXH64(buf, n, 0);
}

uint64_t Labels::HashForLabels(std::string& buf, std::span<const std::string_view> names) const {
  return HashForLabelsImpl(labels_, buf, names);
}
uint64_t Labels::HashForLabels(std::string& buf, std::span<const std::string> names) const {
  return HashForLabelsImpl(labels_, buf, names);
}
uint64_t Labels::HashWithoutLabels(std::string& buf, std::span<const std::string_view> names) const {
  return HashWithoutLabelsImpl(labels_, buf, names);
}
uint64_t Labels::HashWithoutLabels(std::string& buf, std::span<const std::string> names) const {
  return HashWithoutLabelsImpl(labels_, buf, names);
}

std::string& Labels::Bytes(std::string& buf) const {
  buf.clear();
  buf.push_back(kKeyStart);
  for (size_t i = 0; i < labels_.size(); ++i) {
    if (i > 0) buf.push_back(kSeparator);
    buf.append(labels_[i].name);
    buf.push_back(kSeparator);
    buf.append(labels_[i].value);
  }
  return buf;
}

std::string& Labels::BytesWithLabels(std::string& buf, std::span<const std::string_view> names) const {
  return BytesWithLabelsImpl(labels_, buf, names);
}
std::string& Labels::BytesWithLabels(std::string& buf, std::span<const std::string> names) const {
  return BytesWithLabelsImpl(labels_, buf, names);
}
std::string& Labels::BytesWithoutLabels(std::string& buf, std::span<const std::string_view> names) const {
  return BytesWithoutLabelsImpl(labels_, buf, names);
}
std::string& Labels::BytesWithoutLabels(std::string& buf, std::span<const std::string> names) const {
  return BytesWithoutLabelsImpl(labels_, buf, names);
}

std::string Labels::String() const { return StringWith(labels_, ", "); }
std::string Labels::StringNoSpace() const { return StringWith(labels_, ","); }

bool Labels::IsValid(NameValidationScheme scheme) const {
  for (const Label& l : labels_) {
    // __name__ gets this extra check on its value, then passes through the general checks like
    // other labels.
    if (l.name == MetricName && !IsValidMetricName(l.value, scheme)) return false;
    if (!IsValidLabelName(l.name, scheme) || !IsValidUTF8(l.value)) return false;
  }
  return true;
}

std::optional<std::string_view> Labels::HasDuplicateLabelNames() const {
  // Comparing neighbours suffices in a sorted set; in the order a, b, a the repeat would go
  // unseen.
  for (size_t i = 1; i < labels_.size(); ++i) {
    if (labels_[i].name == labels_[i - 1].name) return labels_[i].name;
  }
  return std::nullopt;
}

Labels Labels::MatchLabels(bool on, std::span<const std::string_view> names) const {
  Labels out = MatchLabelsImpl(*this, on, names);
  // The kept pairs still point into this set's block, so the result must hold it too.
  out.texts_ = texts_;
  return out;
}
Labels Labels::MatchLabels(bool on, std::span<const std::string> names) const {
  Labels out = MatchLabelsImpl(*this, on, names);
  out.texts_ = texts_;
  return out;
}

Labels Labels::WithoutEmpty() const {
  const bool any_empty = std::any_of(labels_.begin(), labels_.end(), [](const Label& l) { return l.value.empty(); });
  if (!any_empty) return *this;
  Labels out;
  // At least one label is empty-valued here, so the size is not 0 and the subtraction cannot wrap.
  out.labels_.reserve(labels_.size() - 1);
  for (const Label& l : labels_) {
    if (!l.value.empty()) out.labels_.push_back(l);
  }
  out.texts_ = texts_;
  return out;
}

Labels Labels::DropMetricName() const {
  // Relies on name order: DropReserved stops at the first name past '_', so an unsorted set may
  // keep its __name__.
  return DropReserved([](std::string_view name) { return name == MetricName; });
}

size_t Labels::ByteSize() const {
  size_t n = 0;
  // Shared texts are counted in full for each set, so a sum over copies counts them repeatedly.
  for (const Label& l : labels_) n += l.name.size() + l.value.size() + 32;
  return n;
}

std::strong_ordering Labels::operator<=>(const Labels& other) const {
  // A set that is a prefix of another sorts first: {a="1"} comes before {a="1", b="2"}.
  return std::lexicographical_compare_three_way(labels_.begin(), labels_.end(), other.labels_.begin(),
                                                other.labels_.end());
}

}  // namespace quorv::labels
