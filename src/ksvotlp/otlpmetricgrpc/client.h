// The gRPC client of the OTLP metric exporter: one Export call to the collector's metrics
// service per collection, over a connection that re-dials after failures, with the exporter's
// headers as call metadata.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ksvotlp/otlpmetric/connection/connection.h"
#include "ksvotlp/otlpmetric/exporter.h"
#include "ksvotlp/otlpmetric/otlpconfig/otlpconfig.h"

namespace ksvotlp::otlpmetricgrpc {

namespace otlpconfig = otlpmetric::otlpconfig;

// A client option changes the exporter settings; those below wrap the signal options.
using Option = std::function<void(otlpconfig::Config&)>;
Option WithEndpoint(std::string endpoint);
Option WithInsecure();
Option WithTLSCredentials(otlptrace::otlpconfig::TLSCredentials credentials);
Option WithHeaders(std::map<std::string, std::string> headers);
// "gzip" compresses every call; any other name is reported to the telemetry error handler and
// leaves compression off.
Option WithCompressor(std::string compressor);

class Client final : public otlpmetric::Client {
 public:
  explicit Client(const otlpconfig::Config& cfg, otlpmetric::connection::RetryHooks hooks = {});
  ~Client() override;

  base::Error Start(const base::Context& ctx) override;
  base::Error Stop(const base::Context& ctx) override;
  base::Error UploadMetrics(
      const base::Context& ctx,
      const std::vector<opentelemetry::proto::metrics::v1::ResourceMetrics>& protoMetrics) override;
  // Replaces the connection's call metadata as a whole; an empty map changes nothing.
  void ResetHeaders(const std::map<std::string, std::string>& headers);

  otlpmetric::connection::Connection& connection();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Defaults, then the process environment, then `options` in order.
std::shared_ptr<Client> NewClient(const std::vector<Option>& options);

}  // namespace ksvotlp::otlpmetricgrpc
