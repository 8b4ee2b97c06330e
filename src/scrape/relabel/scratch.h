#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace quorv::relabel {

// Room for the texts that one relabelling call creates: copies go into fixed chunks that never move, so the views
// handed out stay valid until Reset. Warm chunks are reused, so the steady state allocates nothing.
class ScratchArena {
 public:
  // Chunks hold chunk_size bytes (or one larger text). With keep_grown false, Reset lets go of everything beyond
  // one chunk of chunk_size bytes, so one large call does not pin its memory.
  ScratchArena(size_t chunk_size, bool keep_grown) : chunk_size_(chunk_size), keep_grown_(keep_grown) {}

  std::string_view Store(std::string_view s);
  // Invalidates every view handed out.
  void Reset();

  size_t RetainedBytes() const;

 private:
  struct Chunk {
    std::unique_ptr<char[]> data;
    size_t cap;
  };

  size_t chunk_size_;
  bool keep_grown_;
  std::vector<Chunk> chunks_;
  size_t cur_ = 0;   // the chunk being filled
  size_t used_ = 0;  // bytes used in it
};

}  // namespace quorv::relabel
