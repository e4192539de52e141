/*
 * Turns a list of options into a client that uploads metric batches over gRPC. NewClient builds
 * one configuration and passes it to the constructor, which gives Impl the part its connection
 * needs. Start, Stop, ResetHeaders and the uploads then go through Impl, an instance of the span
 * exporter's GrpcClient template set to the metrics service. Start comes before the first upload,
 * which otherwise finds no channel.
 */
#include "ksvotlp/otlpmetricgrpc/client.h"

#include "ksvotlp/otlptracegrpc/client.h"
#include "ksvotlp/otlptracegrpc/grpc_client.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"

namespace ksvotlp::otlpmetricgrpc {

namespace collector = opentelemetry::proto::collector::metrics::v1;
namespace signalcfg = otlptrace::otlpconfig;

namespace {
// Points a signal option at cfg.Metrics, so that the signal options of the span exporter serve
// here unchanged.
Option wrap(signalcfg::Option o) {
  return [o = std::move(o)](otlpconfig::Config& cfg) { o(cfg.Metrics); };
}
}  // namespace

Option WithEndpoint(std::string endpoint) {
  return wrap(signalcfg::WithEndpoint(std::move(endpoint)));
}
Option WithInsecure() { return wrap(signalcfg::WithInsecure()); }
Option WithTLSCredentials(signalcfg::TLSCredentials credentials) {
  return wrap(signalcfg::WithTLSClientConfig(std::move(credentials)));
}
Option WithHeaders(std::map<std::string, std::string> headers) {
  return wrap(signalcfg::WithHeaders(std::move(headers)));
}
Option WithCompressor(std::string compressor) {
  // The name is translated when the option is built, not when it is applied, so an unknown name is
  // reported once however many clients use the option.
  return wrap(signalcfg::WithCompression(otlptracegrpc::compressorToCompression(compressor)));
}

struct Client::Impl : otlptracegrpc::internal::GrpcClient<collector::MetricsService,
                                                          collector::ExportMetricsServiceRequest,
                                                          collector::ExportMetricsServiceResponse> {
  using GrpcClient::GrpcClient;
};

Client::Client(const otlpconfig::Config& cfg, otlpmetric::connection::RetryHooks hooks)
    : impl_(std::make_unique<Impl>(otlpmetric::connection::ConnectionSettings(cfg, cfg.Metrics),
                                   otlptrace::connection::Form::Metric,
                                   "metrics exporter is disconnected from the server",
                                   std::move(hooks))) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
Client::~Client() = default;

base::Error Client::Start(const base::Context& ctx) { return impl_->Start(ctx); }
base::Error Client::Stop(const base::Context& ctx) { return impl_->Stop(ctx); }
void Client::ResetHeaders(const std::map<std::string, std::string>& headers) {
  impl_->ResetHeaders(headers);
}
otlpmetric::connection::Connection& Client::connection() { return impl_->connection(); }

base::Error Client::UploadMetrics(
    const base::Context& ctx,
    const std::vector<opentelemetry::proto::metrics::v1::ResourceMetrics>& protoMetrics) {
  collector::ExportMetricsServiceRequest request;
  // The entries are copied, so the caller's batch stays as it was; an empty batch still goes to
  // Upload.
  for (const auto& rm : protoMetrics) *request.add_resource_metrics() = rm;
  return impl_->Upload(ctx, request);
}

std::shared_ptr<Client> NewClient(const std::vector<Option>& options) {
  otlpconfig::Config cfg = otlpconfig::NewDefaultConfig();
  otlpconfig::ApplyGRPCEnvConfigs(cfg);
  for (const auto& o : options) o(cfg);
  return std::make_shared<Client>(cfg);
}

}  // namespace ksvotlp::otlpmetricgrpc
