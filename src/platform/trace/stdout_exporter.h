// The console span exporter: each ended span as one JSON document on an output stream
// (standard output by default), for looking at what the process traces without a collector.
#pragma once

#include <iosfwd>
#include <memory>
#include <string_view>

#include "base/error/error.h"
#include "platform/trace/sdk.h"

namespace base::json {
class Writer;
}

namespace platform::trace {

// The value's type as the console exporters name it: "BOOL", "INT64", "FLOAT64", "STRING",
// "BOOLSLICE", "INT64SLICE", "FLOAT64SLICE", "STRINGSLICE" or "INVALID".
std::string_view AttributeTypeName(const AttributeValue& v);
// The value as plain JSON: a boolean, a number, a text, an array of one of these, or null for
// a value of no known type.
void WriteAttributeValue(base::json::Writer& w, const AttributeValue& v);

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
