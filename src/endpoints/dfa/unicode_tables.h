#pragma once

#include <span>
#include <string_view>

// Unicode tables of the name-filter automaton, generated at build time from the Unicode Character Database
// (Debian's unicode-data) by scripts/gen_unicode_tables.py.
namespace quorv::endpoints::dfa::unicode {

struct Range {
  char32_t lo;
  char32_t hi;
};

struct NamedGroup {
  std::string_view name;          // a general category ("L", "Lu") or a script ("Greek")
  std::span<const Range> ranges;  // ascending, apart
};

// Every group, by name in byte order.
std::span<const NamedGroup> Groups();

// The simple case-folding orbits: each code point that shares its folding with another links to the next one of its
// orbit (the last back to the first). Ascending by code point.
struct OrbitLink {
  char32_t r;
  char32_t next;
};
std::span<const OrbitLink> Orbits();

}  // namespace quorv::endpoints::dfa::unicode
