#include "ksvotlp/provider/exporters.h"

namespace ksvotlp::provider {

ExporterMakers& exporterMakers() {
  static ExporterMakers makers{
      .otlpTrace = [](const ExporterTarget& t) -> base::Result<MadeSpanExporter> {
        return base::Fail(base::Errorf("otlp span export to {} is not built", t.endpoint));
      },
      .otlpMetric = [](const ExporterTarget& t) -> base::Result<MadeMetricExporter> {
        return base::Fail(base::Errorf("otlp metric export to {} is not built", t.endpoint));
      },
  };
  return makers;
}

}  // namespace ksvotlp::provider
