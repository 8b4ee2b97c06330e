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

std::string_view Labels::Get(std::string_view name) const {
  for (const Label& l : labels_) {
    if (l.name == name) return l.value;
    if (l.name > name) break;
  }
  return {};
}

bool Labels::Has(std::string_view name) const {
  for (const Label& l : labels_) {
    if (l.name == name) return true;
    if (l.name > name) break;
  }
  return false;
}

std::strong_ordering Labels::operator<=>(const Labels& other) const {
  return std::lexicographical_compare_three_way(labels_.begin(), labels_.end(), other.labels_.begin(),
                                                other.labels_.end());
}

std::string Labels::String() const {
  std::string out;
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
