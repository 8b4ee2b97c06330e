#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/instrument/prom/model.h"

// The Prometheus text exposition format, version 0.0.4.
namespace quorv::instrument::prom {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Appends one family: "# HELP", "# TYPE" and one line per sample. Summaries get their quantile, _sum and _count
// lines; histograms their _bucket lines (with le="+Inf" added when missing), _sum and _count. A family without
// series writes nothing.
void WriteFamilyText(const MetricFamily& family, std::string* out);

// Appends the families in the order given.
void WriteText(std::span<const MetricFamily> families, std::string* out);

}  // namespace quorv::instrument::prom
