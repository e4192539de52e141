#include "ksvotlp/provider/exporters.h"

#include "ksvotlp/otlpmetric/exporter.h"
#include "ksvotlp/otlpmetricgrpc/client.h"
#include "ksvotlp/otlptrace/connection/endpoint.h"
#include "ksvotlp/otlptrace/exporter.h"
#include "ksvotlp/otlptracegrpc/client.h"

namespace ksvotlp::provider {
namespace {

// The client options of one signal, in the order that lets the provider's settings win over
// the environment's: endpoint, transport (TLS with the system roots and the endpoint's host as
// server name, or plaintext), the credential headers, gzip.
template <typename Namespace>
auto clientOptions(const ExporterTarget& t) {
  using Option = typename Namespace::Option;
  std::vector<Option> options;
  options.push_back(Namespace::WithEndpoint(t.endpoint));
  if (t.insecure) {
    options.push_back(Namespace::WithInsecure());
  } else {
    options.push_back(Namespace::WithTLSCredentials(
        {.rootsPEM = "", .serverName = otlptrace::connection::EndpointHost(t.endpoint)}));
  }
  options.push_back(Namespace::WithHeaders(t.headers));
  options.push_back(Namespace::WithCompressor("gzip"));
  return options;
}

struct traceSide {
  using Option = otlptracegrpc::Option;
  static constexpr auto WithEndpoint = otlptracegrpc::WithEndpoint;
  static constexpr auto WithInsecure = otlptracegrpc::WithInsecure;
  static constexpr auto WithTLSCredentials = otlptracegrpc::WithTLSCredentials;
  static constexpr auto WithHeaders = otlptracegrpc::WithHeaders;
  static constexpr auto WithCompressor = otlptracegrpc::WithCompressor;
};
struct metricSide {
  using Option = otlpmetricgrpc::Option;
  static constexpr auto WithEndpoint = otlpmetricgrpc::WithEndpoint;
  static constexpr auto WithInsecure = otlpmetricgrpc::WithInsecure;
  static constexpr auto WithTLSCredentials = otlpmetricgrpc::WithTLSCredentials;
  static constexpr auto WithHeaders = otlpmetricgrpc::WithHeaders;
  static constexpr auto WithCompressor = otlpmetricgrpc::WithCompressor;
};

template <typename GrpcClient>
std::shared_ptr<HeaderClient> headerClient(std::shared_ptr<GrpcClient> client) {
  auto h = std::make_shared<HeaderClient>();
  h->ResetHeaders = [client](const Headers& headers) { client->ResetHeaders(headers); };
  return h;
}

base::Result<MadeSpanExporter> makeOtlpTrace(const ExporterTarget& t) {
  auto client = otlptracegrpc::NewClient(clientOptions<traceSide>(t));
  // Starting dials without waiting: an unreachable collector is retried in the background.
  auto exporter = otlptrace::Exporter::New(base::Context::Background(), client);
  if (!exporter) return base::Fail(exporter.error());
  MadeSpanExporter made;
  made.exporter = *exporter;
  made.stop = [e = *exporter] {
    platform::trace::HandleError(e->Shutdown(base::Context::Background()));
  };
  made.client = headerClient(client);
  return made;
}

base::Result<MadeMetricExporter> makeOtlpMetric(const ExporterTarget& t) {
  auto client = otlpmetricgrpc::NewClient(clientOptions<metricSide>(t));
  auto exporter = otlpmetric::Exporter::New(base::Context::Background(), client);
  if (!exporter) return base::Fail(exporter.error());
  MadeMetricExporter made;
  made.exporter = *exporter;
  // Shutting the exporter down also stops its collector connection and reconnection thread.
  made.stop = [e = *exporter] {
    platform::trace::HandleError(e->Shutdown(base::Context::Background()));
  };
  made.client = headerClient(client);
  return made;
}

}  // namespace

ExporterMakers& exporterMakers() {
  static ExporterMakers makers{.otlpTrace = makeOtlpTrace, .otlpMetric = makeOtlpMetric};
  return makers;
}

}  // namespace ksvotlp::provider
