#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"

// What a start-up step leaves running: something with a name that can be stopped. The server keeps the started
// components in start order and stops them in reverse.
namespace quorv::component {

class Component {
 public:
  virtual ~Component() = default;
  // Names the component in shutdown logs.
  virtual std::string_view Name() const = 0;
  // Called once, during shutdown; an error is logged and the shutdown goes on.
  virtual Error Stop() = 0;
};

using ComponentPtr = std::unique_ptr<Component>;

// A component whose stop is a function, for steps that own nothing but a clean-up action.
ComponentPtr FromStop(std::string name, std::function<Error()> stop);

}  // namespace quorv::component
