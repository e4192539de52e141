// The metric exporter against a collector on a loopback port.
#include "ksvotlp/otlpmetricgrpc/client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "fakes/otlp_collector/fake_otlp_collector.h"
#include "ksvotlp/otlptracegrpc/client.h"
#include "support/assertions.h"

namespace ksvotlp::otlpmetricgrpc {
namespace {

using fakes::otlp_collector::Collector;
namespace metric = platform::metric;

// Plaintext has to be asked for, since a dial without it or TLS is refused. The header is no
// credential key, so it is sent whatever the transport.
std::shared_ptr<Client> clientFor(const Collector& c) {
  return NewClient({WithEndpoint(c.Endpoint()), WithInsecure(),
                    WithHeaders({{"x-ksv-otel-project", "p"}}), WithCompressor("gzip")});
}

// Follows one value the whole way: instrument, controller, exporter, client, gRPC call, and back
// out of the request the collector kept.
TEST(MetricExportTest, APushSendsOneResourceMetricsWithItsHeaders) {
  Collector collector;
  auto exporter = otlpmetric::Exporter::New(base::Context::Background(), clientFor(collector));
  ASSERT_TRUE(exporter) << exporter.error().Text();
  auto resource = std::make_shared<metric::Resource>(
      metric::Resource{{{"service.name", std::string("engine")}}, ""});
  metric::PushController controller({.exporter = *exporter, .resource = resource});
  auto meter = controller.Meter("transfer", "1.0");
  ASSERT_OK(meter->NewInstrument({.name = "bytes", .kind = metric::InstrumentKind::Counter}));
  meter->Record("bytes", metric::Number::FromInt64(42), {});
  ASSERT_OK(controller.CollectAndPush());
  // The exporter is shut down before the calls are read, so nothing more can be sent while they
  // are checked.
  EXPECT_OK((*exporter)->Shutdown(base::Context::Background()));

  auto calls = collector.Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].metrics);
  EXPECT_EQ(calls[0].metadata.find("x-ksv-otel-project")->second, "p");
  const auto& req = calls[0].metricsRequest;
  ASSERT_EQ(req.resource_metrics_size(), 1);
  const auto& rm = req.resource_metrics(0);
  EXPECT_EQ(rm.resource().attributes(0).value().string_value(), "engine");
  ASSERT_EQ(rm.instrumentation_library_metrics_size(), 1);
  EXPECT_EQ(rm.instrumentation_library_metrics(0).instrumentation_library().name(), "transfer");
  const auto& m = rm.instrumentation_library_metrics(0).metrics(0);
  EXPECT_EQ(m.name(), "bytes");
  // Recorded with FromInt64, so the value has to arrive in the integer field of the data point,
  // not the floating one.
  EXPECT_EQ(m.sum().data_points(0).as_int(), 42);
}

// The push itself succeeds; what is checked is that a meterless controller causes no call at all,
// not even an empty one.
TEST(MetricExportTest, NothingCollectedSendsNothing) {
  Collector collector;
  auto exporter = otlpmetric::Exporter::New(base::Context::Background(), clientFor(collector));
  ASSERT_TRUE(exporter);
  metric::PushController controller({.exporter = *exporter});
  ASSERT_OK(controller.CollectAndPush());
  EXPECT_OK((*exporter)->Shutdown(base::Context::Background()));
  EXPECT_EQ(collector.CallCount(), 0u);
}

// The client is never started, so it has no channel. The first upload returns the bare
// errNoClient; the second finds that failure recorded and wraps it in the exporter's own text with
// the endpoint. Nothing reconnects in between, because a connection that was not started posts no
// notice and has no thread.
TEST(MetricExportTest, AnUploadBeforeStartFindsNoClientThenTheDisconnectedText) {
  Collector collector;
  auto client = clientFor(collector);
  base::Error first = client->UploadMetrics(base::Context::Background(), {{}});
  EXPECT_TRUE(base::Is(first, otlptracegrpc::errNoClient)) << first.Text();
  base::Error second = client->UploadMetrics(base::Context::Background(), {{}});
  EXPECT_EQ(second.Text(), "metrics exporter is disconnected from the server " +
                               collector.Endpoint() + ": no client");
}

TEST(MetricExportTest, EveryInstrumentKindIsCumulative) {
  // Temporality is asked of the exporter alone, so a null client will do.
  auto exporter = otlpmetric::Exporter::NewUnstarted(nullptr);
  for (auto kind :
       {metric::InstrumentKind::Histogram, metric::InstrumentKind::GaugeObserver,
        metric::InstrumentKind::Counter, metric::InstrumentKind::UpDownCounter,
        metric::InstrumentKind::CounterObserver, metric::InstrumentKind::UpDownCounterObserver}) {
    // Six kinds by three aggregation names give 18 combinations, and the answer may depend on
    // neither.
    for (std::string_view agg : {"Sum", "Lastvalue", "Histogram"}) {
      EXPECT_EQ(exporter->TemporalityFor({.kind = kind}, agg), metric::Temporality::Cumulative);
    }
  }
}

// What no option of the system sets: extra dial options and a ready-made channel.
struct Dialling {
  otlptrace::otlpconfig::DialOption dialOption;  // none: no extra option
  // none: the client dials the endpoint
  std::shared_ptr<grpc::Channel> grpcConn;
};

// One upload of an empty batch by a started client of each signal, without retries.
using UploadOnce =
    std::function<base::Error(const std::string& endpoint, bool insecure, const Dialling&)>;

// Gives both exporters the same signature, so that each dialling test below is written once and
// run for the two of them.
std::vector<std::pair<std::string, UploadOnce>> bothSignals() {
  // Generic because the two configurations are separate types that share these field names.
  auto dialling = [](auto& cfg, const Dialling& d) {
    if (d.dialOption) cfg.DialOptions = {d.dialOption};
    cfg.GRPCConn = d.grpcConn;
  };
  // Captures by value: the returned function outlives this call, so a reference to dialling would
  // dangle.
  UploadOnce traces = [=](const std::string& endpoint, bool insecure, const Dialling& d) {
    namespace tg = otlptracegrpc;
    std::vector<tg::Option> opts = {tg::WithEndpoint(endpoint), tg::WithCompressor("gzip"),
                                    [=](tg::otlpconfig::Config& c) {
                                      dialling(c, d);
                                      // One attempt only, so that a failed call comes back at once
                                      // and a call count of 1 means exactly one upload.
                                      c.RetryConfig.Enabled = false;
                                    }};
    if (insecure) opts.push_back(tg::WithInsecure());
    auto client = tg::NewClient(opts);
    if (base::Error err = client->Start(base::Context::Background())) return err;
    base::Error err = client->UploadTraces(base::Context::Background(), {{}});
    // Stop is checked on its own, which leaves the upload's error as the result even when both
    // fail.
    EXPECT_OK(client->Stop(base::Context::Background()));
    return err;
  };
  UploadOnce metrics = [=](const std::string& endpoint, bool insecure, const Dialling& d) {
    std::vector<Option> opts = {WithEndpoint(endpoint), WithCompressor("gzip"),
                                [=](otlpconfig::Config& c) {
                                  dialling(c, d);
                                  // The same switch as for traces, under the name the metric
                                  // configuration gives it.
                                  c.RetrySettings.Enabled = false;
                                }};
    if (insecure) opts.push_back(WithInsecure());
    auto client = NewClient(opts);
    if (base::Error err = client->Start(base::Context::Background())) return err;
    base::Error err = client->UploadMetrics(base::Context::Background(), {{}});
    EXPECT_OK(client->Stop(base::Context::Background()));
    return err;
  };
  return {{"traces", traces}, {"metrics", metrics}};
}

// A dial option sets up the channel the connection dials: here the user agent its calls carry.
TEST(CollectorDialling, DialOptionsSetUpTheDialledChannel) {
  for (const auto& [name, uploadOnce] : bothSignals()) {
    SCOPED_TRACE(name);
    // A fresh collector for each signal, so that the count below covers just this upload.
    Collector collector;
    Dialling d;
    d.dialOption = [](grpc::ChannelArguments& args) {
      args.SetUserAgentPrefix("dial-option-test/1.0");
    };
    EXPECT_OK(uploadOnce(collector.Endpoint(), true, d));
    ASSERT_EQ(collector.CallCount(), 1u);
    const auto md = collector.Calls()[0].metadata;
    ASSERT_EQ(md.count("user-agent"), 1u);
    // gRPC appends its own user agent after the prefix, hence a test of the beginning and not of
    // the whole value.
    EXPECT_TRUE(md.find("user-agent")->second.starts_with("dial-option-test/1.0"))
        << md.find("user-agent")->second;
  }
}

// A ready-made channel is used instead of dialling: the endpoint named is never resolved, and
// the settings ask for neither TLS nor plaintext, which a dial would refuse.
TEST(CollectorDialling, AReadyMadeChannelIsUsedInsteadOfDialling) {
  for (const auto& [name, uploadOnce] : bothSignals()) {
    SCOPED_TRACE(name);
    Collector collector;
    Dialling d;
    d.grpcConn = grpc::CreateChannel(collector.Endpoint(), grpc::InsecureChannelCredentials());
    // The .invalid domain is reserved and never resolves, and false leaves the transport unset.
    // Either would make a dialled upload fail, so success shows that the given channel carried it.
    EXPECT_OK(uploadOnce("collector.invalid:4317", false, d));
    EXPECT_EQ(collector.CallCount(), 1u);
  }
}

}  // namespace
}  // namespace ksvotlp::otlpmetricgrpc
