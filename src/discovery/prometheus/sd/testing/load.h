#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "discovery/prometheus/sd/discoverer.h"

namespace quorv::discovery::prometheus::sd::apifakes {

// Decodes and validates one list entry of a mechanism from YAML text: the record, or the load error's text.
template <class C>
Result<C> Load(std::string_view yaml) {
  YAML::Node node;
  try {
    node = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return Fail(errors::New(e.what()));
  }
  auto parsed = ParseSDConfig<C>(node, 0);
  if (!parsed) return Fail(parsed.error());
  return static_cast<const SDConfigOf<C>&>(**parsed).config();
}

// The load error's text, or "" when the entry loads.
template <class C>
std::string LoadError(std::string_view yaml) {
  auto c = Load<C>(yaml);
  return c ? std::string() : c.error().Message();
}

}  // namespace quorv::discovery::prometheus::sd::apifakes
