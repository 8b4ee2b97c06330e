#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/expand.h"

namespace quorv::config::testing {

// An environment made of the given variables only.
inline EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace quorv::config::testing
