#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scrape/textparse/parser.h"

namespace quorv::textparse {

// Where a text sample's name and labels lie, relative to the start of its line, and how MetricNoAlloc turns them
// into label views. Shared by the two text parsers.
struct TextSeries {
  struct Label {
    uint32_t name_start, name_end;
    uint32_t value_start, value_end;  // without the quotes
    bool escaped;                     // holds a backslash: unescaped on the way out
  };

  void Clear() {
    present = false;
    labels.clear();
  }

  // Fills lbls: "__name__" first, then each label; values with escapes are unescaped into copy, which is reused
  // (and reserved once per call, so the views into it stay put); then sorted by name.
  LabelViews& Fill(LabelViews& lbls, const char* base, std::string& copy) const;

  bool present = false;  // the current entry is a sample
  uint32_t name_start = 0, name_end = 0;
  std::vector<Label> labels;
};

// Sorts by name in byte order; labels of equal names keep no defined order.
void SortLabelViews(LabelViews& lbls);

}  // namespace quorv::textparse
