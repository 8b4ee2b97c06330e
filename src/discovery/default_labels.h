#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "core/component/component.h"
#include "core/component/context.h"
#include "core/config/kubernetes_config.h"

// The collector's default labels, added to every discovered target that lacks them.
namespace quorv::discovery {

// `labels.file` (a JSON object of names to texts, booleans or numbers; "" for none) joined with
// `labels.defaults`. Booleans become "true"/"false", numbers their shortest decimal text without exponent.
// Errors: "unable to read default labels file", "unable to unmarshal default labels file", "unable to parse label
// as a string: key=%s, value=%v", "duplicated default label defined in the file and configuration: labelName=%s".
Result<std::map<std::string, std::string>> GetDefaultLabels(const std::map<std::string, std::string>& defaults,
                                                            std::string_view file);

// The start-up step: GetDefaultLabels of the `labels` section into the context, for the steps after it. Failure:
// "failed to set default labels". Nothing to stop.
Result<component::ComponentPtr> StartDefaultLabels(const config::LabelsConfiguration& labels,
                                                   component::ServerContext& ctx);

}  // namespace quorv::discovery
