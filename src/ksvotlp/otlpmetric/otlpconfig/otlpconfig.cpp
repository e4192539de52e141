#include "ksvotlp/otlpmetric/otlpconfig/otlpconfig.h"

namespace ksvotlp::otlpmetric::otlpconfig {

// The metric side's scheme pattern removes "https://" wherever it stands, and its own
// certificate key is reported with the general message.
const otlptrace::otlpconfig::Twin MetricTwin{
    "METRICS_", "/v1/metrics", "(?i)^http://|https://",
    "failed to configure otlp exporter certificate '{}': {}"};

Config NewDefaultConfig() {
  Config c;
  c.Metrics = otlptrace::otlpconfig::NewDefaultSignalConfig(MetricTwin);
  return c;
}

void ApplyGRPCEnvConfigs(Config& cfg) {
  otlptrace::otlpconfig::ProcessEnvReader().ApplyGRPCEnvConfigs(MetricTwin, cfg.Metrics);
}

}  // namespace ksvotlp::otlpmetric::otlpconfig
