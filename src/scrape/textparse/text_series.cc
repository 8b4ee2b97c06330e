/*
 * Turns the offsets recorded for a sample into name-and-value views sorted by name. Plain values
 * point straight into the line at base and escaped ones into copy, so the result holds only while
 * both stay unchanged.
 */
#include "scrape/textparse/text_series.h"

#include <algorithm>

#include "scrape/textparse/unescape.h"

namespace quorv::textparse {

namespace {

// Byte order of names; most pairs of label names differ in their first byte.
inline bool NameLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    // Compared unsigned, so that bytes above 0x7f sort after ASCII, as the full comparison below
    // does.
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

}  // namespace

void SortLabelViews(LabelViews& lbls) {
  // Exposed labels are small sets, often sorted already: insertion sort is linear then.
  if (lbls.size() > 24) {
    std::sort(lbls.begin(), lbls.end(),
              [](const LabelView& a, const LabelView& b) { return NameLess(a.name, b.name); });
    return;
  }
  for (size_t i = 1; i < lbls.size(); ++i) {
    if (!NameLess(lbls[i].name, lbls[i - 1].name)) continue;
    LabelView v = lbls[i];
    size_t j = i;
    while (j > 0 && NameLess(v.name, lbls[j - 1].name)) {
      lbls[j] = lbls[j - 1];
      --j;
    }
    lbls[j] = v;
  }
}

LabelViews& TextSeries::Fill(LabelViews& lbls, const char* base, std::string& copy) const {
  // With no sample, lbls keeps whatever the caller had in it.
  if (!present) return lbls;
  lbls.clear();
  lbls.push_back({"__name__", std::string_view(base + name_start, name_end - name_start)});
  size_t need = 0;
  for (const Label& l : labels) {
    if (l.escaped) need += l.value_end - l.value_start;
  }
  copy.clear();
  // The raw length serves as the upper bound of the unescaped one; a reallocation in the loop
  // below would leave earlier views dangling.
  if (need > 0) copy.reserve(need);
  for (const Label& l : labels) {
    std::string_view value(base + l.value_start, l.value_end - l.value_start);
    if (l.escaped) {
      size_t at = copy.size();
      AppendUnescapedLabelValue(copy, value);
      value = std::string_view(copy.data() + at, copy.size() - at);
    }
    lbls.push_back({std::string_view(base + l.name_start, l.name_end - l.name_start), value});
  }
  // The name need not stay first: a label "A" lands before "__name__", since 'A' is below '_'.
  SortLabelViews(lbls);
  return lbls;
}

}  // namespace quorv::textparse
