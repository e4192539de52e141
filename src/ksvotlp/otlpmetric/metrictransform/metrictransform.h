// One metric collection into the OTLP ResourceMetrics the collector takes. Per library, a
// source thread hands records one at a time to transformer threads, and the caller's thread
// gathers their metrics, merging those of one name, and their failures.
#pragma once

#include <optional>

#include "base/context/context.h"
#include "base/error/error.h"
#include "opentelemetry/proto/metrics/v1/metrics.pb.h"
#include "platform/metric/sdk.h"

namespace ksvotlp::otlpmetric::metrictransform {

namespace otlpmetrics = opentelemetry::proto::metrics::v1;

inline const base::Error ErrUnimplementedAgg = base::NewError("unimplemented aggregator");
inline const base::Error ErrIncompatibleAgg = base::NewError("incompatible aggregation type");
inline const base::Error ErrUnknownValueType = base::NewError("invalid value type");
inline const base::Error ErrContextCanceled = base::NewError("context canceled");
inline const base::Error ErrTransforming = base::NewError("transforming failed");

struct ReaderResult {
  std::optional<otlpmetrics::ResourceMetrics> metrics;  // none when no library gave a metric
  base::Error err;
};

// A result and an error can come together: the libraries walked before a failing one.
ReaderResult InstrumentationLibraryReader(const base::Context& ctx,
                                          const platform::metric::TemporalitySelector& selector,
                                          const platform::metric::Resource* resource,
                                          const platform::metric::LibraryReader& libraries,
                                          int transformers);

// One record into one metric.
base::Result<otlpmetrics::Metric> Record(const platform::metric::TemporalitySelector& selector,
                                         const platform::metric::Record& record);

}  // namespace ksvotlp::otlpmetric::metrictransform
