// The console metric exporter: each collection as one JSON document on an output stream
// (standard output by default), cumulative like the OTLP one.
#pragma once

#include <memory>

#include "base/error/error.h"
#include "platform/metric/sdk.h"
#include "platform/trace/stdout_exporter.h"

namespace platform::metric {

using StdoutExporterOptions = trace::StdoutExporterOptions;

// Writes {"Resource": {key: value}, "Metrics": [{"Name", "Library", "Labels", and "Sum",
// "Last" with "Time", or "Count", "Sum" and "Buckets"}]}. A collection with no record writes
// nothing.
base::Result<std::shared_ptr<MetricExporter>> NewStdoutMetricExporter(
    StdoutExporterOptions options = {});

}  // namespace platform::metric
