/*
 * Copies texts into a list of chunks at a cursor, a chunk index and the bytes used there, which
 * moves on until Reset rewinds it.
 */
#include "scrape/relabel/scratch.h"

#include <algorithm>
#include <cstring>

namespace quorv::relabel {

std::string_view ScratchArena::Store(std::string_view s) {
  if (s.empty()) return {};
  // Room left in a passed chunk stays unused until Reset: with 10 bytes free, an 11-byte text
  // moves on.
  while (cur_ < chunks_.size() && chunks_[cur_].cap - used_ < s.size()) {
    ++cur_;
    used_ = 0;
  }
  if (cur_ == chunks_.size()) {
    const size_t cap = std::max(chunk_size_, s.size());
    chunks_.push_back({std::make_unique_for_overwrite<char[]>(cap), cap});
    used_ = 0;
  }
  char* at = chunks_[cur_].data.get() + used_;
  std::memcpy(at, s.data(), s.size());
  used_ += s.size();
  return std::string_view(at, s.size());
}

void ScratchArena::Reset() {
  cur_ = 0;
  used_ = 0;
  if (keep_grown_) return;
  std::erase_if(chunks_, [this](const Chunk& c) { return c.cap > chunk_size_; });
  if (chunks_.size() > 1) chunks_.resize(1);
}

size_t ScratchArena::RetainedBytes() const {
  size_t n = 0;
  for (const Chunk& c : chunks_) n += c.cap;
  return n;
}

}  // namespace quorv::relabel
