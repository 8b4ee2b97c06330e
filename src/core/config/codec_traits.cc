/*
 * Shortens a C++ type's name to the Go-like package.Type form, using the raw type_info name if
 * demangling fails.
 */
#include "core/config/codec_traits.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace quorv::config::codec {

std::string QualifiedName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                        &std::free);
  std::string full = status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
  // Keep the last namespace and the name: "quorv::config::X" -> "config.X".
  size_t last = full.rfind("::");
  if (last == std::string::npos) return full;
  size_t prev = last == 0 ? std::string::npos : full.rfind("::", last - 1);
  // For "a::b::X", last is 4 and prev is 1, so one character from position 3 gives "b".
  std::string ns = prev == std::string::npos ? full.substr(0, last) : full.substr(prev + 2, last - prev - 2);
  return ns + "." + full.substr(last + 2);
}

}  // namespace quorv::config::codec
