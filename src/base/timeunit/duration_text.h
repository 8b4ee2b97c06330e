#pragma once

#include <chrono>
#include <string>

namespace quorv::timeunit {

// Appends d in its conventional text form (Go's Duration.String): "1h2m3.5s", "1m30s", "1.5ms", "2µs", "5ns",
// "0s", "-2s". Below a second the unit shrinks so that a whole part remains. The parser of configuration
// durations reads every such text back.
void AppendDurationText(std::string& out, std::chrono::nanoseconds d);
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace quorv::timeunit
