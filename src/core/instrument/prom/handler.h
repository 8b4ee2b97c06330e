#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/errors/error.h"
#include "core/instrument/prom/collector.h"
#include "core/instrument/prom/text_writer.h"

namespace quorv::instrument::prom {

// Renders an exposition body (content type kTextContentType).
using RenderFunc = std::function<std::string()>;

// A renderer over gatherer. What cannot be gathered is left out of the body and passed to on_error (when set);
// the rest is still served.
RenderFunc NewExpositionRenderer(std::shared_ptr<const Gatherer> gatherer, std::function<void(const Error&)> on_error);

}  // namespace quorv::instrument::prom
