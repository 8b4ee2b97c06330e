/*
 * Wraps a name and a clean-up function as a component that can be stopped.
 */
#include "core/component/component.h"

namespace quorv::component {
namespace {

class FuncComponent final : public Component {
 public:
  FuncComponent(std::string name, std::function<Error()> stop) : name_(std::move(name)), stop_(std::move(stop)) {}
  std::string_view Name() const override { return name_; }
  Error Stop() override {
    // Emptied before the call, so a second Stop, even one made from inside the function, does
    // nothing and returns an empty Error.
    auto stop = std::exchange(stop_, nullptr);
    return stop ? stop() : Error();
  }

 private:
  std::string name_;
  std::function<Error()> stop_;
};

}  // namespace

ComponentPtr FromStop(std::string name, std::function<Error()> stop) {
  return std::make_unique<FuncComponent>(std::move(name), std::move(stop));
}

}  // namespace quorv::component
