#pragma once

#include <string>

namespace quorv::errors {

// The mangled name of the function holding pc: from the dynamic symbols of the object it lies in, or, for the
// executable itself (whose symbols are not exported), from the executable's own symbol table, read from
// /proc/self/exe on first use and kept mapped. Empty when none is known.
std::string SymbolAt(const void* pc);

}  // namespace quorv::errors
