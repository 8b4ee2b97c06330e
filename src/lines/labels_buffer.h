#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/labels/labels.h"

namespace quorv::lines {

// The labels of one line: names and values back to back in one byte buffer, three positions per label. Emptied
// before every line with its capacity kept, so a line of any size reuses the same memory.
class LabelsBuffer {
 public:
  struct Entry {
    uint32_t offset;
    uint32_t name_end;
    uint32_t value_end;
  };

  void Reset() {
    entries_.clear();
    buffer_.clear();
    prom_.Reset();
    sorted_ = false;
  }

  // Appends a label as it is; the callers check names, values and drop rules.
  void Append(std::string_view name, std::string_view value) {
    BeginLabel();
    buffer_.append(name);
    buffer_.append(value);
    CommitLabel(static_cast<uint32_t>(buffer_.size() - value.size()));
  }

  // Staged adding: the pending bytes of a label are written at the end of the buffer, edited there, then committed
  // as one label or abandoned.
  size_t Mark() const { return buffer_.size(); }
  std::string& bytes() { return buffer_; }
  void Abandon(size_t mark) { buffer_.resize(mark); }
  // The label runs from the last BeginLabel position: name up to name_end, value from there to the end.
  void BeginLabel() { pending_ = static_cast<uint32_t>(buffer_.size()); }
  void CommitLabel(uint32_t name_end) {
    entries_.push_back({pending_, name_end, static_cast<uint32_t>(buffer_.size())});
    sorted_ = false;
  }

  size_t Len() const { return entries_.size(); }

  // Orders the entries by name, byte by byte; of several entries with one name only the one added last stays.
  void Sort();

  // Visits name and value of each label in name order until the visitor returns false.
  template <class F>
  void Iter(F&& visit) {
    if (!sorted_) Sort();
    for (const Entry& e : entries_) {
      if (!visit(Name(e), Value(e))) return;
    }
  }

  // The labels in name order as views into this buffer: valid until the buffer next changes.
  const labels::Labels& AsPromLabels();

  std::string_view Name(const Entry& e) const {
    return std::string_view(buffer_).substr(e.offset, e.name_end - e.offset);
  }
  std::string_view Value(const Entry& e) const {
    return std::string_view(buffer_).substr(e.name_end, e.value_end - e.name_end);
  }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
  std::string buffer_;
  labels::Labels prom_;
  uint32_t pending_ = 0;
  bool sorted_ = false;
};

}  // namespace quorv::lines
