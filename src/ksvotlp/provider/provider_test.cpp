/*
 * Exercises configuration, validation, duration parsing and the start and stop of the pipelines
 * without a network. The plain tests build a Config through NewConfig or by hand and compare
 * values and errors. StartTest swaps the makers behind exporterMakers() for ones that record their
 * target, count stops and collect header resets, so what Start passes on can be inspected.
 * Environment, public domain, makers and global providers are process-wide, hence the scoped
 * helpers and the TearDown that undo each change.
 */
#include "ksvotlp/provider/provider.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "ksvotlp/provider/exporters.h"
#include "platform/metric/metric.h"
#include "platform/trace/propagation.h"
#include "support/assertions.h"
#include "support/scoped.h"

namespace ksvotlp::provider {
namespace {

using namespace std::chrono_literals;
using platform::trace::AttributeValue;

// An environment variable set to the empty text (ScopedEnv unsets on empty).
struct emptyEnv {
  std::string name;
  // The last argument makes setenv replace a value that is already there.
  explicit emptyEnv(std::string n) : name(std::move(n)) { setenv(name.c_str(), "", 1); }
  ~emptyEnv() { unsetenv(name.c_str()); }
};

// Returns null for an absent key. The pointer leads into the Config's own resource, so it is good
// only while that Config lives unchanged. The resource must be set, as it is after NewConfig.
const AttributeValue* attr(const Config& c, std::string_view key) {
  for (const auto& a : c.Resource->attributes) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

TEST(NewConfigTest, DefaultsEnvironmentAndOptionsInThatOrder) {
  {
    // Runs before any variable is set here, so it sees the bare defaults and expects none of these
    // keys in the surrounding environment.
    auto [c, err] = NewConfig();
    ASSERT_TRUE(c);
    // The Config is present although the verdict is an error: a failed check does not withhold it.
    EXPECT_EQ(err, ErrEmptyServiceName);
    EXPECT_EQ(c->ServiceVersion, "v0.1.0");
    EXPECT_EQ(c->TraceExporterEndpoint, "stdout");
    EXPECT_EQ(c->MetricExporterEndpoint, "stdout");
    EXPECT_EQ(c->MetricReportingPeriod, "30s");
  }
  testsupport::ScopedEnv env;
  env.Set("KSV_OTEL_SERVICE_NAME", "from-env");
  env.Set("KSV_OTEL_SERVICE_NAMESPACE", "NS");
  env.Set("KSV_OTEL_METRIC_ENDPOINT", "collector.local:4317");
  env.Set("KSV_OTEL_METRIC_INSECURE", "True");
  env.Set("KSV_OTEL_PROJECT", "p");
  env.Set("KSV_OTEL_SECURITY_TOKEN", "tok");
  emptyEnv emptyTrace("KSV_OTEL_TRACE_ENDPOINT");     // set but empty: taken as it is
  emptyEnv emptyVersion("KSV_OTEL_SERVICE_VERSION");  // likewise, then the option wins
  emptyEnv emptyFlag("KSV_OTEL_TRACE_INSECURE");      // empty: the flag stays off
  // The name competes with "from-env" and the version with an empty variable; in both cases the
  // option, applied later, must win.
  auto [c, err] = NewConfig({WithServiceName("zel-client"), WithServiceVersion("0.0.1")});
  ASSERT_TRUE(c);
  EXPECT_OK(err);
  EXPECT_EQ(c->ServiceName, "zel-client");
  EXPECT_EQ(c->ServiceNamespace, "NS");
  EXPECT_EQ(c->ServiceVersion, "0.0.1");
  // The empty variable has replaced the default "stdout", which means no span exporter.
  EXPECT_EQ(c->TraceExporterEndpoint, "");
  EXPECT_FALSE(c->TraceExporterEndpointInsecure);
  EXPECT_EQ(c->MetricExporterEndpoint, "collector.local:4317");
  EXPECT_TRUE(c->MetricExporterEndpointInsecure);
  EXPECT_EQ(c->Project, "p");
  EXPECT_EQ(c->SecurityToken, "tok");
}

// The two flags share one reader, so the true words are tried on the trace flag and the false
// words on the metric flag.
TEST(NewConfigTest, AFlagThatIsNoBooleanFailsNamingFieldAndValue) {
  for (std::string word : {"1", "t", "T", "true", "True", "TRUE"}) {
    testsupport::ScopedEnv env("KSV_OTEL_TRACE_INSECURE", word);
    auto [c, err] = NewConfig({WithServiceName("s")});
    ASSERT_TRUE(c) << word;
    EXPECT_TRUE(c->TraceExporterEndpointInsecure) << word;
  }
  for (std::string word : {"0", "f", "F", "false", "False", "FALSE"}) {
    testsupport::ScopedEnv env("KSV_OTEL_METRIC_INSECURE", word);
    auto [c, err] = NewConfig({WithServiceName("s")});
    // This is the check that counts: false is also the default, so only a present Config shows
    // that the word was accepted.
    ASSERT_TRUE(c) << word;
    EXPECT_FALSE(c->MetricExporterEndpointInsecure) << word;
  }
  testsupport::ScopedEnv env("KSV_OTEL_METRIC_INSECURE", "yes");
  auto [c, err] = NewConfig({WithServiceName("s")});
  // An unreadable flag is the case where NewConfig hands back no Config at all.
  EXPECT_FALSE(c);
  ASSERT_TRUE(err);
  // The message must name the Config field, not just the environment key.
  EXPECT_NE(err.Text().find("MetricExporterEndpointInsecure"), std::string::npos) << err.Text();
  EXPECT_NE(err.Text().find("\"yes\""), std::string::npos) << err.Text();
}

// The public endpoint domain of the tests that need one.
constexpr std::string_view kPublicDomain = "logs.example.com";

// One Config passes and then fails with nothing changed but the domain, which shows that IsValid
// reads the setting when it is called.
TEST(IsValidTest, NoEndpointLiesInThePublicDomainUntilOneIsSet) {
  EXPECT_EQ(PublicEndpointDomain(), "");  // no built-in domain
  Config c;
  c.ServiceName = "s";
  c.TraceExporterEndpoint = "collector.logs.example.com:10010";
  c.TraceExporterEndpointInsecure = true;
  c.MetricExporterEndpoint = "logs.example.com:10010";
  EXPECT_OK(c.IsValid());  // neither the plaintext nor the credential check applies

  testsupport::ScopedSetting domain(PublicEndpointDomain, SetPublicEndpointDomain,
                                    std::string(kPublicDomain));
  EXPECT_EQ(c.IsValid(), ErrInsecureToKsv);
  // With plaintext out of the way the next rule applies: both endpoints are inside and no
  // credentials are set.
  c.TraceExporterEndpointInsecure = false;
  EXPECT_EQ(c.IsValid(), ErrEmptyKsvCredentials);
}

// Each case alters a Config that is valid as it stands. Some break two rules at once, and the
// expected error then shows which check comes first.
TEST(IsValidTest, ChecksInOrder) {
  testsupport::ScopedSetting domain(PublicEndpointDomain, SetPublicEndpointDomain,
                                    std::string(kPublicDomain));
  const std::string pub = "collector.logs.example.com:10010";
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    // A default-constructed error means that the Config must pass.
    base::Error want;
  };
  // Fills the four fields required for a public endpoint; the token is left out because it is
  // optional.
  auto ksv = [](Config& c) {
    c.Project = "p";
    c.InstanceID = "i";
    c.AccessKeyID = "ak";
    c.AccessKeySecret = "sk";
  };
  const std::vector<Case> cases = {
      {"valid with stdout", [](Config&) {}, {}},
      {"no name", [](Config& c) { c.ServiceName = ""; }, ErrEmptyServiceName},
      {"no version", [](Config& c) { c.ServiceVersion = ""; }, ErrEmptyServiceVersion},
      {"public and insecure, whatever the credentials",
       [&](Config& c) {
         // Complete credentials make sure that plaintext alone is the reason for the refusal.
         ksv(c);
         c.MetricExporterEndpoint = pub;
         c.MetricExporterEndpointInsecure = true;
       },
       ErrInsecureToKsv},
      {"insecure outside while the other is public",
       [&](Config& c) {
         ksv(c);
         c.TraceExporterEndpoint = pub;
         c.MetricExporterEndpoint = "127.0.0.1:4317";
         // This plaintext flag belongs to an endpoint outside the domain, so it must not count
         // against the public trace endpoint.
         c.MetricExporterEndpointInsecure = true;
       },
       {}},
      {"outside with no credentials", [](Config& c) { c.TraceExporterEndpoint = "otel:4317"; }, {}},
      {"a look-alike host is outside",
       [](Config& c) {
         // Ends in the domain's text but has no dot before it, so it is another host. The metric
         // endpoint below contains the domain without ending in it. Plaintext and missing
         // credentials pass only if both are judged outside.
         c.TraceExporterEndpoint = "evillogs.example.com:10010";
         c.TraceExporterEndpointInsecure = true;
         c.MetricExporterEndpoint = "logs.example.com.evil.test:10010";
         c.MetricExporterEndpointInsecure = true;
       },
       {}},
      {"public without secret",
       [&](Config& c) {
         ksv(c);
         // A placeholder and an empty field together: the empty one, though it comes later in the
         // list, must be reported.
         c.Project = "${PROJECT}";
         c.AccessKeySecret = "";
         c.TraceExporterEndpoint = pub;
       },
       ErrEmptyKsvCredentials},
      {"public with a placeholder",
       [&](Config& c) {
         ksv(c);
         // Braces without a dollar sign already count as a placeholder.
         c.AccessKeyID = "{ak}";
         c.TraceExporterEndpoint = pub;
       },
       ErrPlaceholderKsvCredentials},
      {"public with credentials, no token",
       [&](Config& c) {
         ksv(c);
         // The domain itself is inside, not just the hosts below it.
         c.TraceExporterEndpoint = "logs.example.com:10010";
       },
       {}},
  };
  for (const auto& tc : cases) {
    // A fresh Config for each case keeps changes from leaking into the next; its version already
    // has a default, so only the name is needed.
    Config c;
    c.ServiceName = "s";
    tc.change(c);
    EXPECT_EQ(c.IsValid(), tc.want) << tc.name << ": " << c.IsValid().Text();
  }
}

TEST(NewConfigTest, ResourcePrecedenceDefaultsThenEnvironmentThenAttributes) {
  testsupport::ScopedEnv env;
  // The blanks around the names must be trimmed, and the variable that is not set must leave no
  // entry.
  env.Set("KSV_OTEL_ATTRIBUTES_ENV_KEYS", " DT_TEST_A | DT_TEST_UNSET ");
  env.Set("DT_TEST_A", "a-value");
  // Competes with the "ZEL" namespace option below; the standard variable is expected to win in
  // the resource.
  env.Set("OTEL_RESOURCE_ATTRIBUTES", "deployment=dev,service.namespace=fromenv");
  env.Set("OTEL_SERVICE_NAME", "otel-name");
  {
    auto [c, err] = NewConfig({WithServiceName("zel-client"), WithServiceNamespace("ZEL")});
    ASSERT_TRUE(c);
    EXPECT_OK(err);
    EXPECT_EQ(c->ServiceName, "zel-client");  // the configuration keeps its own
    EXPECT_EQ(c->Resource->schemaURL, SchemaURL);
    EXPECT_EQ(*attr(*c, "service.name"), AttributeValue("otel-name"));
    EXPECT_EQ(*attr(*c, "service.namespace"), AttributeValue("fromenv"));
    EXPECT_EQ(*attr(*c, "deployment"), AttributeValue("dev"));
    EXPECT_EQ(*attr(*c, "process.pid"), AttributeValue(int64_t(getpid())));
    EXPECT_EQ(c->resourceAttributes,
              (std::map<std::string, std::string>{{"DT_TEST_A", "a-value"}}));
    EXPECT_EQ(*attr(*c, "DT_TEST_A"), AttributeValue("a-value"));
    std::vector<std::string> keys;
    for (const auto& a : c->Resource->attributes) keys.push_back(a.key);
    // The merges changed the values of service.name and service.namespace, yet the six defaults
    // keep their places at the front.
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 6),
              (std::vector<std::string>{"service.name", "host.name", "service.namespace",
                                        "service.version", "process.pid", "process.command"}));
  }
  // The variables above are still set, so "attr-name" has to beat "otel-name" as well as the
  // configured name.
  auto [c, err] = NewConfig(
      {WithServiceName("zel-client"), WithResourceAttributes({{"service.name", "attr-name"}})});
  ASSERT_TRUE(c);
  EXPECT_EQ(*attr(*c, "service.name"), AttributeValue("attr-name"));
  EXPECT_EQ(c->resourceAttributes.size(), 2u);  // the option's map plus DT_TEST_A
}

TEST(ParseDurationTest, ReadsDurationTexts) {
  // An absent duration means that the text must be refused. "30" lacks a unit and "s" a number.
  // "1.s5" reads as one second and then fails on a 5 without a unit.
  const std::vector<std::pair<std::string, std::optional<std::chrono::nanoseconds>>> cases = {
      {"30s", 30s},     {"1m30s", 90s}, {"1.5h", 90min},
      {"250ms", 250ms}, {"10us", 10us}, {"-2s", -2s},
      {"0", 0s},        {".5s", 500ms}, {"1h2m3s4ms", 1h + 2min + 3s + 4ms},
      {"", {}},         {"30", {}},     {"s", {}},
      {"3x", {}},       {"1.s5", {}},   {"abc", {}},
      {"3000000h", {}},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseDuration(text);
    if (want) {
      ASSERT_TRUE(got.has_value()) << text;
      EXPECT_EQ(*got, *want) << text;
    } else {
      EXPECT_FALSE(got.has_value()) << text;
    }
  }
}

// Exporters that record what the provider made of them.
struct fakeSide {
  // Counts calls of the stop action handed to the provider, not calls of the exporter's own
  // Shutdown.
  int stops = 0;
  ExporterTarget target;
};

struct countingSpanExporter final : platform::trace::SpanExporter {
  // Atomic because a batch may be exported on another thread than the one reading the count.
  std::atomic<int> spans{0};
  base::Error ExportSpans(const base::Context&,
                          std::span<const platform::trace::SpanData> s) override {
    spans += static_cast<int>(s.size());
    return {};
  }
  base::Error Shutdown(const base::Context&) override { return {}; }
};

struct countingMetricExporter final : platform::metric::MetricExporter {
  std::atomic<int> exports{0};
  base::Error Export(const base::Context&, const platform::metric::Resource*,
                     const platform::metric::LibraryReader&) override {
    // Counts pushes, not metrics: one call may carry many of them.
    ++exports;
    return {};
  }
  platform::metric::Temporality TemporalityFor(const platform::metric::Descriptor&,
                                               std::string_view) const override {
    return platform::metric::Temporality::Cumulative;
  }
};

// Gives each test fake makers with counting exporters. The tests set failTrace or failMetric, call
// Start, and then read targets, stops and resets.
class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook holds the previous makers and is expected to put them back when it is destroyed
    // with the fixture.
    makers_.emplace(
        exporterMakers(),
        ExporterMakers{
            .otlpTrace = [this](const ExporterTarget& t) -> base::Result<MadeSpanExporter> {
              // Recorded before the failure check, so the target can be inspected even when the
              // maker fails.
              trace.target = t;
              if (failTrace) return base::Fail(base::NewError("trace maker failed"));
              auto client = std::make_shared<HeaderClient>();
              client->ResetHeaders = [r = traceResets](const Headers& h) { r->push_back(h); };
              // Capturing the fixture is fine for the stop action: it lives in a Config local to
              // the test body, which is gone before the fixture.
              return MadeSpanExporter{spanExporter, [this] { ++trace.stops; }, client};
            },
            .otlpMetric = [this](const ExporterTarget& t) -> base::Result<MadeMetricExporter> {
              metric.target = t;
              if (failMetric) return base::Fail(base::NewError("metric maker failed"));
              auto client = std::make_shared<HeaderClient>();
              client->ResetHeaders = [r = metricResets](const Headers& h) { r->push_back(h); };
              return MadeMetricExporter{metricExporter, [this] { ++metric.stops; }, client};
            },
        });
  }
  // Start installs these for the whole process, so without the reset the next test would begin
  // with this one's pipeline.
  void TearDown() override {
    platform::trace::SetTracerProvider(nullptr);
    platform::trace::SetTextMapPropagator(nullptr);
    platform::metric::SetMeterProvider(nullptr);
    platform::trace::SetErrorHandler(nullptr);
  }

  Config config(std::string traceEndpoint, std::string metricEndpoint) {
    auto [c, err] = NewConfig({WithServiceName("zel-client"),
                               WithTraceExporterEndpoint(std::move(traceEndpoint)),
                               WithMetricExporterEndpoint(std::move(metricEndpoint))});
    // A fatal assertion would have to return without a value, which a function returning Config
    // cannot do.
    EXPECT_OK(err);
    return std::move(*c);
  }

  fakeSide trace, metric;
  // The provider keeps the last clients for the process: they hold these, not the fixture.
  std::shared_ptr<std::vector<Headers>> traceResets = std::make_shared<std::vector<Headers>>();
  std::shared_ptr<std::vector<Headers>> metricResets = std::make_shared<std::vector<Headers>>();
  // Read when a maker is called, so a test may set them after SetUp has installed the makers.
  bool failTrace = false, failMetric = false;
  std::shared_ptr<countingSpanExporter> spanExporter = std::make_shared<countingSpanExporter>();
  std::shared_ptr<countingMetricExporter> metricExporter =
      std::make_shared<countingMetricExporter>();
  // Declared last and so destroyed first: the fake makers go before the members they use. It is
  // optional because SetUp fills it.
  std::optional<testsupport::ScopedHook<ExporterMakers>> makers_;
};

TEST_F(StartTest, AMetricExporterThatFailsStopsTheSpanExporterMadeBeforeIt) {
  failMetric = true;
  Config c = config("otel:4317", "otel:4317");
  base::Error err = Start(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "metric maker failed");
  // Exactly one stop: Start itself has to undo the span exporter, as no recorded action would do
  // it later.
  EXPECT_EQ(trace.stops, 1);
  EXPECT_TRUE(c.stop.empty());
  EXPECT_FALSE(platform::trace::GetTextMapPropagator()->Fields().size());  // nothing installed
}

TEST_F(StartTest, SpansAndMetricsFlowAndShutdownFlushesBothSides) {
  Config c = config("otel:4317", "otel:4317");
  ASSERT_OK(Start(c));
  // One action per side, the span side's first.
  ASSERT_EQ(c.stop.size(), 2u);
  EXPECT_EQ(platform::trace::GetTextMapPropagator()->Fields(),
            (std::vector<std::string>{"traceparent", "baggage"}));
  auto tracer = platform::trace::GetTracerProvider()->GetTracer("sync-app");
  // Three spans are fewer than a batch of ten, so only the shutdown can be what exports them.
  for (int i = 0; i < 3; ++i) {
    auto [ctx, span] = tracer->Start(base::Context::Background(), "Upload");
    span->End();
  }
  Shutdown(c);
  EXPECT_EQ(spanExporter->spans, 3);      // flushed by the shutdown
  // At least one rather than exactly one, since a periodic push may come on top of the last.
  EXPECT_GE(metricExporter->exports, 1);  // the controller's last push
  EXPECT_EQ(trace.stops, 1);
  EXPECT_EQ(metric.stops, 1);
}

TEST_F(StartTest, AnEmptyTraceEndpointInstallsNoTracerProvider) {
  auto before = platform::trace::GetTracerProvider()->GetTracer("t");
  Config c = config("", "otel:4317");
  ASSERT_OK(Start(c));
  EXPECT_EQ(c.stop.size(), 1u);  // metrics only
  // The propagator is installed together with the tracer provider, so it must be missing too.
  EXPECT_TRUE(platform::trace::GetTextMapPropagator()->Fields().empty());
  auto [ctx, span] =
      platform::trace::GetTracerProvider()->GetTracer("t")->Start(base::Context::Background(), "x");
  // Spans still work for callers without a provider of ours; they just record nothing.
  EXPECT_FALSE(span->IsRecording());
  span->End();
  Shutdown(c);
}

TEST_F(StartTest, CredentialHeadersAtStartAndAfterRefresh) {
  // Outside the public domain: project without instance sends no credential keys, only the
  // token.
  auto [c, err] = NewConfig({WithServiceName("zel-client"), WithTraceExporterEndpoint("otel:4317"),
                             WithMetricExporterEndpoint("otel:4317"),
                             WithKSVConfig("proj", "", "ak", "sk", "tok")});
  ASSERT_OK(err);
  ASSERT_OK(Start(*c));
  // The access key pair was configured, but without an instance the four keys are left out as a
  // group.
  EXPECT_EQ(trace.target.headers, (Headers{{"x-ksv-otel-token", "tok"}}));
  EXPECT_EQ(metric.target.headers, (Headers{{"x-ksv-otel-token", "tok"}}));
  EXPECT_FALSE(trace.target.insecure);

  // A refresh does not look at what Start sent: the four keys appear now although they were absent
  // before.
  RefreshSTSToken("proj", "inst", "ak2", "sk2", "");
  const Headers want = {{"x-ksv-otel-project", "proj"},
                        {"x-ksv-otel-instance-id", "inst"},
                        {"x-ksv-otel-ak-id", "ak2"},
                        {"x-ksv-otel-ak-secret", "sk2"}};
  // One reset per signal: each OTLP client is reached once.
  ASSERT_EQ(traceResets->size(), 1u);
  EXPECT_EQ((*traceResets)[0], want);  // the empty token leaves no token key
  ASSERT_EQ(metricResets->size(), 1u);
  EXPECT_EQ((*metricResets)[0], want);
  // Ends the first pipeline before the second Start below installs its own.
  Shutdown(*c);

  // Inside it with all four: all four, and the token.
  testsupport::ScopedSetting domain(PublicEndpointDomain, SetPublicEndpointDomain,
                                    std::string(kPublicDomain));
  auto [d, derr] = NewConfig(
      {WithServiceName("zel-client"), WithTraceExporterEndpoint("a.logs.example.com:10010"),
       WithMetricExporterEndpoint(""), WithKSVConfig("proj", "inst", "ak", "sk", "tok")});
  ASSERT_OK(derr);
  ASSERT_OK(Start(*d));
  // The four credential keys and the token make five.
  EXPECT_EQ(trace.target.headers.size(), 5u);
  EXPECT_EQ(trace.target.headers["x-ksv-otel-ak-secret"], "sk");
  Shutdown(*d);
}

TEST_F(StartTest, ConsoleExportersNeedNoMaker) {
  // Both makers would fail if called, so a Start that succeeds proves that neither was.
  failTrace = failMetric = true;
  Config c = config("stdout", "stdout");
  ASSERT_OK(Start(c));
  // Console exporters count as full exporters: both sides are installed and have to be stopped.
  EXPECT_EQ(c.stop.size(), 2u);
  Shutdown(c);
}

}  // namespace
}  // namespace ksvotlp::provider
