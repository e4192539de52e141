// The OTLP metric exporter: the push controller hands it each collection, it converts the
// collection into one OTLP ResourceMetrics and hands that to its client.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "ksvotlp/otlptrace/exporter.h"
#include "opentelemetry/proto/metrics/v1/metrics.pb.h"
#include "platform/metric/sdk.h"

namespace ksvotlp::otlpmetric {

using otlptrace::errAlreadyStarted;

// What sends the exporter's messages (the gRPC client of ksvotlp/otlpmetricgrpc).
class Client {
 public:
  virtual ~Client() = default;
  virtual base::Error Start(const base::Context& ctx) = 0;
  virtual base::Error Stop(const base::Context& ctx) = 0;
  virtual base::Error UploadMetrics(
      const base::Context& ctx,
      const std::vector<opentelemetry::proto::metrics::v1::ResourceMetrics>& protoMetrics) = 0;
};

// The exporter's construction settings.
struct config {
  // Cumulative for every instrument unless an option says otherwise.
  platform::metric::TemporalitySelector temporalitySelector;
};
using Option = std::function<void(config&)>;

class Exporter final : public platform::metric::MetricExporter {
 public:
  // A started exporter, or the error of starting it.
  static base::Result<std::shared_ptr<Exporter>> New(const base::Context& ctx,
                                                     std::shared_ptr<Client> client,
                                                     const std::vector<Option>& options = {});
  static std::shared_ptr<Exporter> NewUnstarted(std::shared_ptr<Client> client,
                                                const std::vector<Option>& options = {});
  Exporter(std::shared_ptr<Client> client, platform::metric::TemporalitySelector selector)
      : client_(std::move(client)), temporalitySelector_(std::move(selector)) {}

  // Starts the client on the first call; later calls give errAlreadyStarted.
  base::Error Start(const base::Context& ctx);
  // Stops the client once, when started; every other call does nothing.
  base::Error Shutdown(const base::Context& ctx);
  base::Error Export(const base::Context& ctx, const platform::metric::Resource* resource,
                     const platform::metric::LibraryReader& libraries) override;
  platform::metric::Temporality TemporalityFor(const platform::metric::Descriptor& descriptor,
                                               std::string_view kind) const override;

 private:
  const std::shared_ptr<Client> client_;
  const platform::metric::TemporalitySelector temporalitySelector_;
  otlptrace::Lifecycle lifecycle_;
};

}  // namespace ksvotlp::otlpmetric
