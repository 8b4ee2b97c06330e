#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "scrape/textparse/testing/walk.h"

// The property every exposition parser keeps: a body walks to the same entries and the same error whether the
// parser holds it in memory or streams it through a small scratch buffer in reads of any size.
namespace quorv::fuzz {

// The first two bytes choose the read size, the scratch size and the options; the rest is the body.
inline int WalkBothWays(textparse::testing::Format format, const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t knobs = data[0];
  const size_t chunk = 1 + data[1];
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  textparse::ParserOptions options;
  if (knobs & 1) {
    options.max_line_bytes = 64 + (knobs >> 2);
    options.max_message_bytes = 64 + (knobs >> 2);
  }
  const bool classic = (knobs & 2) != 0;
  const size_t scratch = knobs % 64;

  auto in_memory = textparse::testing::WalkBody(format, body, classic, options);
  auto streamed = textparse::testing::WalkStream(format, body, chunk, scratch, classic, options);
  if (in_memory.entries != streamed.entries || in_memory.err != streamed.err) {
    std::fprintf(stderr, "streamed walk differs (chunk %zu, scratch %zu): %zu entries, \"%s\" in memory; %zu, \"%s\"\n",
                 chunk, scratch, in_memory.entries.size(), in_memory.err.c_str(), streamed.entries.size(),
                 streamed.err.c_str());
    for (size_t i = 0; i < in_memory.entries.size() && i < streamed.entries.size(); ++i) {
      if (in_memory.entries[i] != streamed.entries[i]) {
        std::fprintf(stderr, "entry %zu: %s\n     vs: %s\n", i, in_memory.entries[i].c_str(),
                     streamed.entries[i].c_str());
        break;
      }
    }
    std::abort();
  }
  // Every walk ends in an error, the end of the body being one.
  if (in_memory.err.empty()) std::abort();
  return 0;
}

}  // namespace quorv::fuzz
