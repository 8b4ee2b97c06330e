#include "base/labels/labels.h"

#include "base/strconv/quote.h"

namespace quorv::labels {

Labels Labels::New(std::vector<Label> ls) {
  std::stable_sort(ls.begin(), ls.end(), [](const Label& a, const Label& b) { return a.name < b.name; });
  return Labels(std::move(ls));
}

Labels Labels::FromMap(const std::map<std::string, std::string>& m) {
  std::vector<Label> ls;
  ls.reserve(m.size());
  for (const auto& [name, value] : m) ls.push_back({name, value});
  return Labels(std::move(ls));  // a map is already in name order
}

const Label* Labels::Find(std::string_view name) const {
  // Sets are small: a scan that stops past the name beats a binary search.
  for (const Label& l : labels_) {
    const int c = std::string_view(l.name).compare(name);
    if (c == 0) return &l;
    if (c > 0) break;
  }
  return nullptr;
}

std::string_view Labels::Get(std::string_view name) const {
  const Label* l = Find(name);
  return l ? std::string_view(l->value) : std::string_view();
}

bool Labels::Has(std::string_view name) const { return Find(name) != nullptr; }

std::strong_ordering Labels::operator<=>(const Labels& other) const {
  return std::lexicographical_compare_three_way(labels_.begin(), labels_.end(), other.labels_.begin(),
                                                other.labels_.end());
}

std::string Labels::String() const {
  size_t size = 2;
  for (const Label& l : labels_) size += l.name.size() + l.value.size() + 5;
  std::string out;
  out.reserve(size);
  out += '{';
  for (size_t i = 0; i < labels_.size(); ++i) {
    if (i > 0) out += ", ";
    out += labels_[i].name;
    out += '=';
    strconv::AppendQuote(out, labels_[i].value);
  }
  out += '}';
  return out;
}

}  // namespace quorv::labels
