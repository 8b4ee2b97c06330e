#pragma once

#include <string>

namespace quorv::instrument::prom {

// Appends v in the shortest form that reads back as the same double, laid out as Go's %g with the shortest
// precision: exponent form below 1e-4 and from 1e6 on ("1e+06", "1.5e-05"), plain decimals between; "NaN",
// "+Inf", "-Inf".
void AppendGoFloat(std::string* out, double v);

// A sample value in the text exposition: as AppendGoFloat, but negative zero is written "0".
void AppendSampleValue(std::string* out, double v);

}  // namespace quorv::instrument::prom
