#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// A set of labels: name/value pairs kept sorted by name, the identity of a series.
namespace quorv::labels {

struct Label {
  std::string name;
  std::string value;

  bool operator==(const Label&) const = default;
  auto operator<=>(const Label&) const = default;
};

class Labels {
 public:
  using const_iterator = std::vector<Label>::const_iterator;

  Labels() = default;

  // From alternating names and values: FromStrings("job", "api", "instance", "a:1"). Sorted by name; pairs with
  // equal names keep their given order.
  template <class... S>
  static Labels FromStrings(const S&... strings) {
    static_assert(sizeof...(S) % 2 == 0, "FromStrings takes names and values in pairs");
    std::vector<Label> ls;
    if constexpr (sizeof...(S) > 0) {
      const std::string_view views[] = {std::string_view(strings)...};
      ls.reserve(sizeof...(S) / 2);
      for (size_t i = 0; i < sizeof...(S); i += 2) ls.push_back({std::string(views[i]), std::string(views[i + 1])});
    }
    return New(std::move(ls));
  }

  // From any list of labels; sorted by name, the order of equal names kept.
  static Labels New(std::vector<Label> ls);
  static Labels FromMap(const std::map<std::string, std::string>& m);

  // The value of the label name, or the empty text when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  size_t Len() const { return labels_.size(); }
  bool IsEmpty() const { return labels_.empty(); }

  const_iterator begin() const { return labels_.begin(); }
  const_iterator end() const { return labels_.end(); }
  const Label& operator[](size_t i) const { return labels_[i]; }

  bool operator==(const Labels&) const = default;
  // Label by label, then by length: the order of series by identity.
  std::strong_ordering operator<=>(const Labels& other) const;

  // The Prometheus text form: {a="b", c="d"}, values quoted and escaped.
  std::string String() const;

 private:
  explicit Labels(std::vector<Label> ls) : labels_(std::move(ls)) {}
  const Label* Find(std::string_view name) const;

  std::vector<Label> labels_;
};

}  // namespace quorv::labels
