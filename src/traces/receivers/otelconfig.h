#pragma once

#include <optional>

#include "base/errors/error.h"

// Settings helpers shared by the receiver configuration builders.
namespace quorv::traces::receivers::otelconfig {

// Makes an absent optional setting hold the receiver's default for it (T::Default()); a held value is left alone.
template <class T>
Error GetOrDefault(std::optional<T>& setting) {
  if (!setting) setting = T::Default();
  return {};
}

}  // namespace quorv::traces::receivers::otelconfig
