// How Start makes each signal's exporter, behind one seam so that tests can make an exporter
// fail after the other was made.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error/error.h"
#include "ksvotlp/provider/provider.h"
#include "platform/metric/sdk.h"
#include "platform/trace/sdk.h"

namespace ksvotlp::provider {

// What the provider keeps of an OTLP exporter's client: a way to swap its credential headers.
struct HeaderClient {
  std::function<void(const Headers&)> ResetHeaders;
};

// A made exporter (none for an empty endpoint), the action that stops it, and for an OTLP
// exporter its client.
template <typename Exporter>
struct MadeExporter {
  std::shared_ptr<Exporter> exporter;
  std::function<void()> stop = [] {};
  std::shared_ptr<HeaderClient> client;
};
using MadeSpanExporter = MadeExporter<platform::trace::SpanExporter>;
using MadeMetricExporter = MadeExporter<platform::metric::MetricExporter>;

// Where an exporter is to send, as Start gives it to a maker.
struct ExporterTarget {
  std::string endpoint;  // a gRPC target; never "stdout" or empty
  bool insecure = false;
  Headers headers;
};

struct ExporterMakers {
  std::function<base::Result<MadeSpanExporter>(const ExporterTarget&)> otlpTrace;
  std::function<base::Result<MadeMetricExporter>(const ExporterTarget&)> otlpMetric;
};
// The makers Start uses; the OTLP/gRPC ones unless a test swapped them.
ExporterMakers& exporterMakers();

}  // namespace ksvotlp::provider
