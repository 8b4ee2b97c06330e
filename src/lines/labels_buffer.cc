#include "lines/labels_buffer.h"

#include <algorithm>

namespace quorv::lines {

void LabelsBuffer::Sort() {
  // Offsets grow with every addition, so ordering equal names by offset keeps the order of addition without the
  // scratch memory of a stable sort.
  std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) {
    std::string_view na = Name(a);
    std::string_view nb = Name(b);
    if (na != nb) return na < nb;
    return a.offset < b.offset;
  });
  size_t out = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i + 1 < entries_.size() && Name(entries_[i]) == Name(entries_[i + 1])) continue;
    entries_[out++] = entries_[i];
  }
  entries_.resize(out);
  sorted_ = true;
}

const labels::Labels& LabelsBuffer::AsPromLabels() {
  if (!sorted_) Sort();
  prom_.Reset();
  for (const Entry& e : entries_) prom_.Push(Name(e), Value(e));
  return prom_;
}

}  // namespace quorv::lines
