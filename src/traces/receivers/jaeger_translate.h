#pragma once

#include "traces/receivers/jaeger_thrift.h"
#include "wire/otlp/trace.h"

namespace quorv::traces::receivers::jaeger {

// One batch becomes one resource entry with one scope entry of an empty scope: the process gives the resource,
// each span that is not entirely zero a span. A batch without a process and without spans adds nothing.
void AppendBatch(Batch&& batch, wire::otlp::ExportTraceServiceRequest& out);

}  // namespace quorv::traces::receivers::jaeger
