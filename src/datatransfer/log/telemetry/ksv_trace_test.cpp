/*
 * Checks the trace starter against hooked exporter makers, so that no real collector is contacted.
 * The fixture replaces the process-wide makers and default logger; the makers write what they are
 * asked to build, refresh and stop into one shared record, and the tests compare that record and
 * the log with the calls made. The first three tests drive ProviderTrace directly through setup,
 * refused setup and failed start. The last one drives it through the log worker, from a token
 * event to the end of the worker's loop.
 */
#include "datatransfer/log/telemetry/ksv_trace.h"

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/time/time.h"
#include "fakes/drive_service/fake_drive_service.h"
#include "ksvotlp/provider/exporters.h"
#include "platform/metric/metric.h"
#include "platform/trace/propagation.h"
#include "support/files.h"
#include "support/memory_log.h"
#include "support/scoped.h"
#include "vik/request.h"

namespace datatransfer::log::telemetry {
namespace {

namespace provider = ksvotlp::provider;

// One record serves both signals: a full setup adds a span and a metric target to made, a refresh
// resets the headers of both clients, and a stop counts once for each exporter. Hence the twos in
// the tests.
struct fakeExport {
  std::vector<provider::ExporterTarget> made;
  std::vector<provider::Headers> resets;
  std::atomic<int> stops{0};  // the worker's loop stops the export on its own thread
};

// hook_ is declared last and so destroyed first: the hook goes while the record and the log still
// exist.
class ProviderTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::log::SetDefaultLogger(log_.logger);
    // The provider keeps the last clients for the process: they hold the record, not the
    // fixture.
    auto side =
        [ex = exports_]<typename Made, typename Exporter>(std::shared_ptr<Exporter> exporter) {
          // Notes the target before building anything, so made also shows the order of the
          // requests: traces first, then metrics.
          return [ex, exporter](const provider::ExporterTarget& t) -> base::Result<Made> {
            ex->made.push_back(t);
            Made m;
            m.exporter = exporter;
            m.stop = [ex] { ++ex->stops; };
            // Refreshed credentials reach a running exporter through this client's ResetHeaders.
            // Recording the call is how the tests tell a refresh from a second setup.
            m.client = std::make_shared<provider::HeaderClient>();
            m.client->ResetHeaders = [ex](const provider::Headers& h) { ex->resets.push_back(h); };
            return m;
          };
        };
    // Made occurs only in the maker's result type and can't be deduced, so each call has to name
    // it through template operator().
    hook_.emplace(provider::exporterMakers(),
                  provider::ExporterMakers{
                      .otlpTrace = side.template operator()<provider::MadeSpanExporter>(
                          std::make_shared<nullSpans>()),
                      .otlpMetric = side.template operator()<provider::MadeMetricExporter>(
                          std::make_shared<nullMetrics>()),
                  });
  }
  // The logger, tracer provider, propagator and meter provider are all process-wide; left in
  // place, they would carry over into the next test.
  void TearDown() override {
    base::log::SetDefaultLogger(base::log::NewStdoutLogger());
    platform::trace::SetTracerProvider(nullptr);
    platform::trace::SetTextMapPropagator(nullptr);
    platform::metric::SetMeterProvider(nullptr);
  }

  // Accepts spans and drops them, so ending a span in a test sends nothing anywhere.
  struct nullSpans final : platform::trace::SpanExporter {
    base::Error ExportSpans(const base::Context&,
                            std::span<const platform::trace::SpanData>) override {
      return {};
    }
    base::Error Shutdown(const base::Context&) override { return {}; }
  };
  struct nullMetrics final : platform::metric::MetricExporter {
    base::Error Export(const base::Context&, const platform::metric::Resource*,
                       const platform::metric::LibraryReader&) override {
      return {};
    }
    platform::metric::Temporality TemporalityFor(const platform::metric::Descriptor&,
                                                 std::string_view) const override {
      return platform::metric::Temporality::Cumulative;
    }
  };

  // Credentials that differ between tests only in key id and instance. The endpoint is a bare host
  // because the setup appends the collector port itself. An empty instance is the case the setup
  // refuses.
  static KsvLogInfo info(std::string ak, std::string instance = "ti") {
    KsvLogInfo i;
    i.KsvEndpoint = "collector.logs.example.com";
    i.Project = "proj";
    i.TraceInstance = std::move(instance);
    i.AccessKeyId = std::move(ak);
    i.AccessKeySecret = "sk";
    i.SecurityToken = "tok";
    return i;
  }

  // Message texts in the order logged. Comparing the whole list also catches a line too many, such
  // as one logged by a refresh.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : log_.Records()) out.push_back(r.Find("Message")->text());
    return out;
  }

  testsupport::MemoryLog log_;
  std::shared_ptr<fakeExport> exports_ = std::make_shared<fakeExport>();
  std::optional<testsupport::ScopedHook<provider::ExporterMakers>> hook_;
};

// One object goes through its whole life: stop before setup, setup, refresh, stop.
TEST_F(ProviderTraceTest, FirstCredentialsStartLaterOnesRefreshAndStopShutsDown) {
  ProviderTrace trace;
  trace.stop();  // nothing set up: nothing to stop, nothing logged
  EXPECT_TRUE(log_.Records().empty());

  ASSERT_FALSE(trace.refreshKsvConfig("u1", info("ak")));
  ASSERT_EQ(exports_->made.size(), 2u);
  // Both signals go to the same collector, with the port appended to the host and the instance and
  // token sent as headers.
  for (const auto& t : exports_->made) {
    EXPECT_EQ(t.endpoint, "collector.logs.example.com:10010");
    EXPECT_FALSE(t.insecure);
    EXPECT_EQ(t.headers.at("x-ksv-otel-instance-id"), "ti");
    EXPECT_EQ(t.headers.at("x-ksv-otel-token"), "tok");
  }
  // A recording span shows that starting the configuration installed a working tracer provider for
  // the whole process, not just for this object.
  auto [ctx, span] = platform::trace::GetTracerProvider()
                         ->GetTracer("sync-app")
                         ->Start(base::Context::Background(), "x");
  EXPECT_TRUE(span->IsRecording());
  span->End();

  ASSERT_FALSE(trace.refreshKsvConfig("u2", info("ak2")));
  EXPECT_EQ(exports_->made.size(), 2u);  // not set up again
  // One reset for the span client and one for the metric client, each carrying the new key id.
  ASSERT_EQ(exports_->resets.size(), 2u);
  EXPECT_EQ(exports_->resets[0].at("x-ksv-otel-ak-id"), "ak2");

  trace.stop();
  EXPECT_EQ(exports_->stops, 2);
  EXPECT_EQ(messages(), (std::vector<std::string>{"trace start", "trace stop"}));
}

TEST_F(ProviderTraceTest, AnInvalidSetupIsLoggedAndTriedAgain) {
  // Makes "collector.logs.example.com" count as a host of the log service itself, for which an
  // instance is required.
  testsupport::ScopedSetting domain(provider::PublicEndpointDomain,
                                    provider::SetPublicEndpointDomain,
                                    std::string("logs.example.com"));
  ProviderTrace trace;
  // The log service's own collector without an instance: refused, nothing kept.
  base::Error err = trace.refreshKsvConfig("u1", info("ak", ""));
  EXPECT_EQ(err, provider::ErrEmptyKsvCredentials);
  EXPECT_TRUE(exports_->made.empty());
  auto failed = log_.WithMessage("failed to get ksv config");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Find("Level")->text(), "ERROR");
  EXPECT_NE(failed[0].Find("error")->text().find("empty project"), std::string::npos);

  // The refused attempt kept no configuration, so the same object takes the setup path again and
  // now builds both exporters.
  ASSERT_FALSE(trace.refreshKsvConfig("u1", info("ak")));
  EXPECT_EQ(exports_->made.size(), 2u);
  trace.stop();
}

TEST_F(ProviderTraceTest, AFailedStartIsLoggedAndNotTriedAgain) {
  hook_.reset();
  // The span maker notes its target and then fails. The metric maker is left empty because the
  // start is expected to end at that failure, which is why made holds a single target below.
  hook_.emplace(provider::exporterMakers(),
                provider::ExporterMakers{
                    .otlpTrace = [ex = exports_](const provider::ExporterTarget& t)
                        -> base::Result<provider::MadeSpanExporter> {
                      ex->made.push_back(t);
                      return base::Fail(base::NewError("no collector for ak"));
                    },
                    .otlpMetric = nullptr,
                });
  ProviderTrace trace;
  // The call reports success although the start failed: its result covers building the
  // configuration only.
  ASSERT_FALSE(trace.refreshKsvConfig("u1", info("ak")));
  // The configuration was kept in spite of the failed start, so this call takes the refresh path
  // and makes no exporter.
  ASSERT_FALSE(trace.refreshKsvConfig("u1", info("ak2")));  // refresh only
  EXPECT_EQ(exports_->made.size(), 1u);
  EXPECT_EQ(messages(), (std::vector<std::string>{"trace start", "failed to start trace"}));
  EXPECT_EQ(log_.Text().find("no collector"), std::string::npos);  // the record has no text
}

// The worker as the engine wires it: a token event fetches the logging credentials, which set
// the export up towards the log service's collector; stopping the worker stops the export.
TEST_F(ProviderTraceTest, TheLogWorkerStartsAndStopsTheExport) {
  fakes::drive_service::FakeDriveService drive;
  base::FakeClock clock;
  // One hour ahead of the fake clock, which is also the worker's clock, so the credentials have
  // not expired when they arrive.
  const std::string expiry =
      base::FormatRFC3339Nano(base::FromSysTime(clock.Now() + std::chrono::hours(1)));
  drive.SetDefault({200,
                    {},
                    R"({"endpoint":"127.0.0.1","log_project":"proj","log_store":"app",)"
                    R"("access_key_id":"AK","access_key_secret":"SK","security_token":"STS",)"
                    R"("expiration":")" +
                        expiry + R"(","trace_instance":"ti"})"});
  // The credentials call goes out over https; the fake takes it over plain HTTP.
  testsupport::ScopedHook<std::function<vik::SendFunc(vik::SendFunc)>> toFake(
      vik::hookDo, [&](vik::SendFunc inner) -> vik::SendFunc {
        return [&, inner](const base::Context& ctx, base::http::Request r) {
          r.url = "http://" + drive.host() + r.url.substr(r.url.find('/', r.url.find("://") + 3));
          return inner(ctx, std::move(r));
        };
      });
  testsupport::TempDir dir("telemetry");
  KsvlogWorker worker({.clock = &clock, .loopInterval = std::chrono::milliseconds(10)});
  worker.SetLogLevel("debug");
  worker.SetLogPath(dir.Path("datatransfer"));
  worker.InitLogger();
  // Has to be in place before the token event below, which is what triggers the setup.
  worker.SetTrace(std::make_shared<ProviderTrace>());
  notification::NotificationMgr mgr;
  ASSERT_FALSE(worker.Start(mgr));
  worker.OnOathTokenChanged(notification::OauthTokenEvent{"u1", "https://drive.example", "tok"});
  // Checked without waiting, so the fetch and the setup must both be finished when the event call
  // returns.
  ASSERT_EQ(exports_->made.size(), 2u);
  EXPECT_EQ(exports_->made[0].endpoint, "127.0.0.1:10010");
  EXPECT_EQ(exports_->made[1].headers.at("x-ksv-otel-ak-id"), "AK");
  worker.Stop();
  // The stop actions run on the loop's thread, so the count is settled only after the join.
  worker.Join();
  EXPECT_EQ(exports_->stops, 2);             // stopped by the time the loop has ended
  base::log::SetDefaultLogger(log_.logger);  // the worker's file logger goes with the folder
}

}  // namespace
}  // namespace datatransfer::log::telemetry
