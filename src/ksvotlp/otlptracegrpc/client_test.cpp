// The span exporter against a collector on a loopback port.
#include "ksvotlp/otlptracegrpc/client.h"

#include <gtest/gtest.h>

#include "fakes/otlp_collector/fake_otlp_collector.h"
#include "platform/trace/sdk.h"
#include "support/assertions.h"
#include "support/scoped.h"
#include "support/test_ca.h"
#include "support/wait.h"

namespace ksvotlp::otlptracegrpc {
namespace {

using namespace std::chrono_literals;
using fakes::otlp_collector::Collector;

std::shared_ptr<Client> clientFor(const Collector& c, std::map<std::string, std::string> headers,
                                  std::vector<Option> more = {}) {
  std::vector<Option> opts = {WithEndpoint(c.Endpoint()), WithInsecure(),
                              WithHeaders(std::move(headers)), WithCompressor("gzip")};
  opts.insert(opts.end(), more.begin(), more.end());
  return NewClient(opts);
}

// Settings no option of the system changes, for tests that must not wait seconds.
Option quick(std::function<void(otlpconfig::Config&)> change) { return change; }

std::vector<opentelemetry::proto::trace::v1::ResourceSpans> oneBatch() {
  std::vector<opentelemetry::proto::trace::v1::ResourceSpans> batch(1);
  batch[0].add_instrumentation_library_spans()->add_spans()->set_name("span");
  return batch;
}

std::string valueOf(const fakes::otlp_collector::Call& call, const std::string& key) {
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

TEST(TraceExportTest, ResetHeadersSwapsTheWholeSetForTheNextCall) {
  Collector collector;
  auto client = clientFor(collector, {{"x-ksv-otel-project", "p"}, {"x-ksv-otel-token", "old"}});
  ASSERT_OK(client->Start(base::Context::Background()));
  ASSERT_OK(client->UploadTraces(base::Context::Background(), oneBatch()));
  client->ResetHeaders({});  // keeps the current set
  ASSERT_OK(client->UploadTraces(base::Context::Background(), oneBatch()));
  client->ResetHeaders({{"x-ksv-otel-project", "q"}, {"x-ksv-otel-ak-id", "id"}});
  ASSERT_OK(client->UploadTraces(base::Context::Background(), oneBatch()));
  EXPECT_OK(client->Stop(base::Context::Background()));

  auto calls = collector.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(valueOf(calls[1], "x-ksv-otel-token"), "old");
  EXPECT_EQ(valueOf(calls[2], "x-ksv-otel-project"), "q");
  EXPECT_EQ(valueOf(calls[2], "x-ksv-otel-ak-id"), "id");
  EXPECT_EQ(valueOf(calls[2], "x-ksv-otel-token"), "<absent>");
}

TEST(TraceExportTest, TheServersRetryInfoSetsTheWaitBeforeTheNextAttempt) {
  Collector collector;
  collector.Script({{8, "slow down", 300ms}});  // ResourceExhausted with a RetryInfo
  auto client = clientFor(collector, {}, {quick([](otlpconfig::Config& c) {
                            c.RetryConfig.InitialInterval = 1ms;
                            c.RetryConfig.MaxInterval = 1ms;
                          })});
  ASSERT_OK(client->Start(base::Context::Background()));
  EXPECT_OK(client->UploadTraces(base::Context::Background(), oneBatch()));
  EXPECT_OK(client->Stop(base::Context::Background()));
  auto calls = collector.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_GE(calls[1].arrived - calls[0].arrived, 300ms);
}

TEST(TraceExportTest, AnUploadBeforeStartFindsNoClientThenTheDisconnectedText) {
  Collector collector;
  auto client = clientFor(collector, {});
  base::Error first = client->UploadTraces(base::Context::Background(), oneBatch());
  EXPECT_TRUE(base::Is(first, errNoClient)) << first.Text();
  base::Error second = client->UploadTraces(base::Context::Background(), oneBatch());
  EXPECT_EQ(second.Text(), "traces exporter is disconnected from the server " +
                               collector.Endpoint() + ": no client");
  EXPECT_TRUE(base::Is(second, errNoClient));
  EXPECT_EQ(collector.CallCount(), 0u);
}

// A zero timeout ends every upload with the deadline, and nothing reaches the collector. Each
// failure marks the connection disconnected and its thread dials again at once: an upload that
// comes before the redial is refused with the disconnected text around the last deadline, one
// that comes after it meets its own deadline. Which of the two it is depends on the thread's
// pace; that the deadline ends it does not.
TEST(TraceExportTest, AZeroTimeoutEndsEveryUploadWithTheDeadline) {
  Collector collector;
  auto client =
      clientFor(collector, {}, {quick([](otlpconfig::Config& c) { c.Traces.Timeout = 0ms; })});
  ASSERT_OK(client->Start(base::Context::Background()));
  base::Error first = client->UploadTraces(base::Context::Background(), oneBatch());
  ASSERT_TRUE(base::Is(first, base::ErrDeadlineExceeded)) << first.Text();
  const std::string refused =
      "traces exporter is disconnected from the server " + collector.Endpoint() + ": ";
  for (int i = 1; i < 3; ++i) {
    base::Error err = client->UploadTraces(base::Context::Background(), oneBatch());
    EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << i << ": " << err.Text();
    EXPECT_TRUE(err.Text() == first.Text() || err.Text() == refused + first.Text())
        << i << ": " << err.Text();
  }
  EXPECT_EQ(collector.CallCount(), 0u);
  EXPECT_OK(client->Stop(base::Context::Background()));
}

// The collector goes away: the failed upload marks the connection disconnected, its thread
// dials again, and uploads reach the collector once it is back on its port.
TEST(TraceExportTest, ReconnectsAfterAFailure) {
  auto collector = std::make_unique<Collector>();
  const int port = collector->Port();
  auto client = clientFor(*collector, {}, {quick([](otlpconfig::Config& c) {
    c.RetryConfig.Enabled = false;
    c.ReconnectionPeriod = 20ms;
    c.Traces.Timeout = 2s;
  })});
  ASSERT_OK(client->Start(base::Context::Background()));
  ASSERT_OK(client->UploadTraces(base::Context::Background(), oneBatch()));
  collector->Stop();
  base::Error down = client->UploadTraces(base::Context::Background(), oneBatch());
  EXPECT_EQ(otlptrace::retry::StatusCode(down), otlptrace::retry::Unavailable) << down.Text();

  collector = std::make_unique<Collector>(port);
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return !client->UploadTraces(base::Context::Background(), oneBatch()); }));
  EXPECT_GE(collector->CallCount(), 1u);
  EXPECT_OK(client->Stop(base::Context::Background()));
}

// TLS with the trusted roots given, or the system's (SSL_CERT_FILE here): the credentials
// travel (the channel is encrypted), and a collector whose certificate those roots did not sign
// is refused.
TEST(TraceExportTest, TLSChannelsTrustOnlyTheirRoots) {
  const auto& pki = testsupport::TestPki();
  ASSERT_TRUE(pki.ok);
  struct Case {
    std::string roots;
    std::string sslCertFile;
    bool delivered;
  } cases[] = {
      {pki.ca_pem, "", true},
      {pki.other_ca_pem, "", false},
      {"", pki.ca_file.string(), true},
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv env("SSL_CERT_FILE", c.sslCertFile);
    Collector collector(0, false, /*tls=*/true);
    auto client =
        NewClient({WithEndpoint(collector.Endpoint()), WithTLSCredentials({c.roots, "localhost"}),
                   WithHeaders({{"x-ksv-otel-ak-secret", "s"}}), WithCompressor("gzip"),
                   quick([](otlpconfig::Config& cfg) {
                     cfg.RetryConfig.Enabled = false;
                     cfg.Traces.Timeout = 5s;
                   })});
    ASSERT_OK(client->Start(base::Context::Background()));
    base::Error err = client->UploadTraces(base::Context::Background(), oneBatch());
    EXPECT_EQ(!err, c.delivered) << err.Text();
    ASSERT_EQ(collector.CallCount(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      EXPECT_EQ(valueOf(collector.Calls()[0], "x-ksv-otel-ak-secret"), "s");
    }
    EXPECT_OK(client->Stop(base::Context::Background()));
  }
}

TEST(TraceExportTest, OnlyGzipNamesACompressor) {
  std::vector<std::string> reported;
  platform::trace::SetErrorHandler([&](const base::Error& e) { reported.push_back(e.Text()); });
  EXPECT_EQ(compressorToCompression("gzip"), otlpconfig::Compression::GzipCompression);
  EXPECT_EQ(compressorToCompression("zstd"), otlpconfig::Compression::NoCompression);
  platform::trace::SetErrorHandler(nullptr);
  EXPECT_EQ(reported, std::vector<std::string>{
                          "invalid compression type: 'zstd', using no compression as default"});
}

}  // namespace
}  // namespace ksvotlp::otlptracegrpc
