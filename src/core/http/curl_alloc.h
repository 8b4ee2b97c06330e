#pragma once

#include <cstddef>

// The memory functions the process gives libcurl. A transfer makes a few dozen allocations, most of them small and
// well served by malloc's own per-thread cache; the larger ones (a transfer's download buffer, its connection state)
// and every calloc go past that cache into the arena, and those are what these keep in a per-thread cache of their
// own. Every block is still an ordinary malloc block, so a block may be freed by either side: memory that libcurl
// allocated before these were installed, or memory freed with free() after, is handled as well.
namespace quorv::http::curl_alloc {

void* Malloc(size_t size);
void Free(void* p);
void* Realloc(void* p, size_t size);
void* Calloc(size_t n, size_t size);
char* Strdup(const char* s);

// Blocks in the calling thread's cache (for tests).
size_t CachedBlocks();

}  // namespace quorv::http::curl_alloc
