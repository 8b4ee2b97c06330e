/*
 * Gives a test a metrics scope whose counters it can read back. The constructor builds the root
 * scope over the reporter and keeps it with its closer; Options() passes that scope on together
 * with a no-op logger, and Count() reads from the same scope.
 */
#pragma once

#include <memory>

#include "core/instrument/options.h"
#include "core/instrument/scope/scope.h"
#include "core/instrument/testing/capturing_reporter.h"

namespace quorv::delivery::testing {

// A root scope over a capturing reporter, and instrument options that measure into it.
struct TestScope {
  // Initialised before the constructor body runs, which needs it to build the root scope.
  std::shared_ptr<instrument::testing::CapturingReporter> reporter =
      std::make_shared<instrument::testing::CapturingReporter>();
  instrument::scope::Scope scope;
  instrument::scope::Closer closer;

  TestScope() {
    auto [root, close] = instrument::scope::NewRootScope({.reporter = reporter}, instrument::scope::Duration::zero());
    scope = root;
    closer = close;
  }
  instrument::Options Options() const { return instrument::NewOptions().SetMetricsScope(scope).SetLogger(log::Nop()); }
  int64_t Count(std::string_view name, const instrument::scope::Tags& tags = {}) const {
    return scope.Tagged(tags).Counter(name).Value();
  }
};

}  // namespace quorv::delivery::testing
