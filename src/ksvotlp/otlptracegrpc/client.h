// The gRPC client of the OTLP span exporter: one Export call to the collector's trace service
// per batch, over a connection that re-dials after failures, with the exporter's headers as
// call metadata.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ksvotlp/otlptrace/connection/connection.h"
#include "ksvotlp/otlptrace/exporter.h"
#include "ksvotlp/otlptrace/otlpconfig/otlpconfig.h"

namespace ksvotlp::otlptracegrpc {

namespace otlpconfig = otlptrace::otlpconfig;

// An upload while the connection has no channel for it.
inline const base::Error errNoClient = base::NewError("no client");

// A client option changes the exporter settings; those below wrap the signal options.
using Option = std::function<void(otlpconfig::Config&)>;
Option WithEndpoint(std::string endpoint);
Option WithInsecure();
Option WithTLSCredentials(otlpconfig::TLSCredentials credentials);
Option WithHeaders(std::map<std::string, std::string> headers);
// "gzip" compresses every call; any other name is reported to the telemetry error handler and
// leaves compression off.
Option WithCompressor(std::string compressor);
otlpconfig::Compression compressorToCompression(std::string_view compressor);

class Client final : public otlptrace::Client {
 public:
  explicit Client(const otlpconfig::Config& cfg, otlptrace::connection::RetryHooks hooks = {});
  ~Client() override;

  base::Error Start(const base::Context& ctx) override;
  base::Error Stop(const base::Context& ctx) override;
  base::Error UploadTraces(
      const base::Context& ctx,
      const std::vector<opentelemetry::proto::trace::v1::ResourceSpans>& protoSpans) override;
  // Replaces the connection's call metadata as a whole; an empty map changes nothing.
  void ResetHeaders(const std::map<std::string, std::string>& headers);

  otlptrace::connection::Connection& connection();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Defaults, then the process environment, then `options` in order.
std::shared_ptr<Client> NewClient(const std::vector<Option>& options);

}  // namespace ksvotlp::otlptracegrpc
