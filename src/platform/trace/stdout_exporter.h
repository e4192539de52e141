// The console span exporter: each ended span as one JSON document on an output stream
// (standard output by default), for looking at what the process traces without a collector.
#pragma once

#include <iosfwd>
#include <memory>

#include "base/error/error.h"
#include "platform/trace/sdk.h"

namespace platform::trace {

struct StdoutExporterOptions {
  std::ostream* out = nullptr;  // none: standard output
  bool prettyPrint = true;      // tab-indented, one member per line
};

// Writes {"Name", "SpanContext", "Parent", "SpanKind", "StartTime", "EndTime", "Attributes",
// "Events", "Links", "Status", "Dropped*", "Resource", "InstrumentationLibrary"} per span.
// After Shutdown it writes nothing more.
base::Result<std::shared_ptr<SpanExporter>> NewStdoutSpanExporter(
    StdoutExporterOptions options = {});

}  // namespace platform::trace
