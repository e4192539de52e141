/*
 * Builds the span exporter's gRPC client from its options and passes its calls on to the
 * GrpcClient template, which owns the connection and the service stub. NewClient gathers the
 * settings into one Config, and an upload wraps the batch in an Export request. For an attempt at
 * that call the template comes back here: Bind prepares the grpc::ClientContext and ErrorOf turns
 * the status into an error.
 */
#include "ksvotlp/otlptracegrpc/client.h"

#include <fmt/format.h>

#include "ksvotlp/otlptracegrpc/grpc_client.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "platform/trace/sdk.h"

namespace ksvotlp::otlptracegrpc {

namespace collector = opentelemetry::proto::collector::trace::v1;

namespace internal {

base::Error ErrorOf(const grpc::Status& status) {
  if (status.ok()) return {};
  return otlptrace::retry::NewStatusError(static_cast<int>(status.error_code()),
                                          status.error_message(), status.error_details());
}

std::shared_ptr<void> Bind(grpc::ClientContext& call, const base::Context& ctx) {
  if (auto deadline = ctx.Deadline()) {
    // gRPC is given a system_clock time, while the context counts on its own clock, so the time
    // left is carried over: with 10 s left, the call's deadline is 10 s from now.
    call.set_deadline(std::chrono::system_clock::now() + (*deadline - base::Context::Clock::now()));
  }
  if (auto md = otlptrace::connection::Connection::MetadataOf(ctx)) {
    for (const auto& [k, v] : *md) call.AddMetadata(k, v);
  }
  // The callback holds `call` by reference, so the handle must be dropped before the call is
  // destroyed; Upload declares it after the call, which gives that order. If the stop was already
  // requested, TryCancel runs right here.
  return std::make_shared<std::stop_callback<std::function<void()>>>(
      ctx.StopToken(), std::function<void()>([&call] { call.TryCancel(); }));
}

}  // namespace internal

otlpconfig::Compression compressorToCompression(std::string_view compressor) {
  if (compressor == "gzip") return otlpconfig::Compression::GzipCompression;
  // The match is exact, so "GZIP" and an empty name are reported too.
  platform::trace::HandleError(
      base::Errorf("invalid compression type: '{}', using no compression as default", compressor));
  return otlpconfig::Compression::NoCompression;
}

namespace {
Option wrap(otlpconfig::Option o) {
  return [o = std::move(o)](otlpconfig::Config& cfg) { o(cfg.Traces); };
}
}  // namespace

Option WithEndpoint(std::string endpoint) {
  return wrap(otlpconfig::WithEndpoint(std::move(endpoint)));
}
Option WithInsecure() { return wrap(otlpconfig::WithInsecure()); }
Option WithTLSCredentials(otlpconfig::TLSCredentials credentials) {
  return wrap(otlpconfig::WithTLSClientConfig(std::move(credentials)));
}
Option WithHeaders(std::map<std::string, std::string> headers) {
  return wrap(otlpconfig::WithHeaders(std::move(headers)));
}
// The name is resolved when the option is made, so an unknown one is reported even if the option
// is never applied.
Option WithCompressor(std::string compressor) {
  return wrap(otlpconfig::WithCompression(compressorToCompression(compressor)));
}

struct Client::Impl
    : internal::GrpcClient<collector::TraceService, collector::ExportTraceServiceRequest,
                           collector::ExportTraceServiceResponse> {
  using GrpcClient::GrpcClient;
};

Client::Client(const otlpconfig::Config& cfg, otlptrace::connection::RetryHooks hooks)
    : impl_(std::make_unique<Impl>(otlptrace::connection::ConnectionSettings(cfg, cfg.Traces),
                                   otlptrace::connection::Form::Trace,
                                   "traces exporter is disconnected from the server",
                                   std::move(hooks))) {}

Client::~Client() = default;

base::Error Client::Start(const base::Context& ctx) { return impl_->Start(ctx); }
base::Error Client::Stop(const base::Context& ctx) { return impl_->Stop(ctx); }
void Client::ResetHeaders(const std::map<std::string, std::string>& headers) {
  impl_->ResetHeaders(headers);
}
otlptrace::connection::Connection& Client::connection() { return impl_->connection(); }

base::Error Client::UploadTraces(
    const base::Context& ctx,
    const std::vector<opentelemetry::proto::trace::v1::ResourceSpans>& protoSpans) {
  collector::ExportTraceServiceRequest request;
  // The spans are copied, as the batch is const; the request outlives Upload, which sends the same
  // one again on a retry.
  for (const auto& rs : protoSpans) *request.add_resource_spans() = rs;
  return impl_->Upload(ctx, request);
}

std::shared_ptr<Client> NewClient(const std::vector<Option>& options) {
  otlpconfig::Config cfg = otlpconfig::NewDefaultConfig();
  otlpconfig::ApplyGRPCEnvConfigs(cfg);
  for (const auto& o : options) o(cfg);
  return std::make_shared<Client>(cfg);
}

}  // namespace ksvotlp::otlptracegrpc
