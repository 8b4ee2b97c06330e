#pragma once

#include <string_view>

// The vocabulary that marks where a pushed series came from.
namespace quorv::metric {

// Names the source of pushed series; also the name of the metric client of that front end.
using SourceType = std::string_view;

inline constexpr SourceType MXStatsdSource = "statsd";
inline constexpr SourceType MXDogStatsdSource = "dogstatsd";
inline constexpr SourceType MXTaggedStatsdSource = "tagged_statsd";
inline constexpr SourceType MXCarbonSource = "carbon";
inline constexpr SourceType MXSignalFXSource = "signalfx";
inline constexpr SourceType MXWavefrontSource = "wavefront";

// The label that carries a series' source value.
inline constexpr std::string_view MXSourceTag = "__mx_source__";
// The label that carries the metric name.
inline constexpr std::string_view PromMetricName = "__name__";

}  // namespace quorv::metric
