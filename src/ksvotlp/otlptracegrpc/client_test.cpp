// The span exporter against a collector on a loopback port.
#include "ksvotlp/otlptracegrpc/client.h"

#include <gtest/gtest.h>

#include "ksvotlp/otlptracegrpc/collector_test_support.h"
#include "platform/trace/sdk.h"
#include "support/assertions.h"

namespace ksvotlp::otlptracegrpc {
namespace {

using namespace std::chrono_literals;
using testcollector::Collector;

std::shared_ptr<Client> clientFor(const Collector& c, std::map<std::string, std::string> headers,
                                  std::vector<Option> more = {}) {
  std::vector<Option> opts = {WithEndpoint(c.Endpoint()), WithInsecure(),
                              WithHeaders(std::move(headers)), WithCompressor("gzip")};
  opts.insert(opts.end(), more.begin(), more.end());
  return NewClient(opts);
}

std::string valueOf(const testcollector::Call& call, const std::string& key) {
  auto it = call.metadata.find(key);
  return it == call.metadata.end() ? std::string("<absent>") : it->second;
}

TEST(TraceExportTest, BatchesOfTenCompressedWithMetadataAndFlushedAtShutdown) {
  Collector collector;
  auto client = clientFor(collector, {{"x-ksv-otel-project", "p"}, {"x-ksv-otel-ak-secret", "s"}});
  auto exporter = otlptrace::Exporter::New(base::Context::Background(), client);
  ASSERT_TRUE(exporter) << exporter.error().Text();
  auto processor = std::make_shared<platform::trace::BatchSpanProcessor>(*exporter);
  auto provider = platform::trace::SdkTracerProvider::New({.processor = processor});
  auto tracer = provider->GetTracer("lib", "1.0");
  for (int i = 0; i < 25; ++i) tracer->Start(base::Context::Background(), "span").second->End();
  EXPECT_OK(provider->Shutdown(base::Context::Background()));

  size_t spans = 0;
  for (const auto& call : collector.Calls()) {
    size_t inCall = 0;
    for (const auto& rs : call.traces.resource_spans()) {
      for (const auto& ils : rs.instrumentation_library_spans()) inCall += ils.spans_size();
    }
    EXPECT_LE(inCall, 10u);
    spans += inCall;
    EXPECT_EQ(valueOf(call, "x-ksv-otel-project"), "p");
    EXPECT_EQ(valueOf(call, "x-ksv-otel-ak-secret"), "s");
  }
  EXPECT_EQ(spans, 25u);
}

// A collector that takes no gzip refuses the client's calls: the client compresses them.
TEST(TraceExportTest, CallsAreGzipCompressed) {
  Collector collector(0, /*refuseGzip=*/true);
  auto client = clientFor(collector, {});
  ASSERT_OK(client->Start(base::Context::Background()));
  base::Error err = client->UploadTraces(base::Context::Background(), {{}});
  EXPECT_EQ(otlptrace::retry::StatusCode(err), 12) << err.Text();  // Unimplemented
  EXPECT_NE(err.Text().find("gzip"), std::string::npos) << err.Text();
  EXPECT_OK(client->Stop(base::Context::Background()));
}

}  // namespace
}  // namespace ksvotlp::otlptracegrpc
