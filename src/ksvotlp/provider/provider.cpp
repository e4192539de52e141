/*
 * Layers defaults, environment and options into a Config, then turns that Config into the
 * process's trace and metric pipelines. NewConfig applies options after the environment, so
 * options win, and builds the resource last because it uses the final service names. Start makes
 * both exporters before it installs any provider, so a maker that fails leaves the global ones
 * alone. Each installed side adds an action to `c.stop`, which Shutdown runs. The OTLP clients and
 * the public endpoint domain live in process-wide state under their own mutexes, so
 * RefreshSTSToken and IsValid reach them without being handed them.
 */
#include "ksvotlp/provider/provider.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "ksvotlp/otlptrace/connection/endpoint.h"
#include "ksvotlp/provider/exporters.h"
#include "platform/host/host.h"
#include "platform/metric/metric.h"
#include "platform/metric/stdout_exporter.h"
#include "platform/trace/propagation.h"
#include "platform/trace/resource.h"
#include "platform/trace/stdout_exporter.h"

namespace ksvotlp::provider {
namespace {

using platform::trace::Attribute;
using platform::trace::Resource;

// A function-local static is built on first use, so the domain can be set or read even while other
// files' statics are still being initialised.
std::mutex& domainMu() {
  static std::mutex mu;
  return mu;
}
// No built-in domain: until one is set, no endpoint lies in it.
std::string& domainSlot() {
  // The returned reference may be used only with domainMu() held. PublicEndpointDomain therefore
  // hands out a copy.
  static std::string domain;
  return domain;
}

// The OTLP clients of the last exporters Start made, per signal; never cleared.
std::mutex clientsMu;  // guards the two below
// Shared ownership lets RefreshSTSToken copy a slot under the lock and go on using that client
// even if a later Start replaces it.
std::shared_ptr<HeaderClient> otlpTraceGrpcClient;
std::shared_ptr<HeaderClient> otlpMetricGrpcClient;

// Keeps "not set" apart from "set to empty text". readEnv needs the difference: an empty
// KSV_OTEL_TRACE_ENDPOINT replaces the default "stdout" and so turns the trace exporter off, while
// an unset one keeps it.
std::optional<std::string> lookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}
// For readers to whom an unset and an empty variable mean the same.
std::string getEnv(const std::string& name) { return lookupEnv(name).value_or(""); }

// Blanks inside the text stay. For " DT_TEST_A " b is 1 and the last non-blank is at 9, so 9
// characters are kept. Text of blanks alone has no first non-blank; without the early return
// substr would throw on npos.
std::string trim(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// Accepts exactly these spellings, with no trimming or other case mixes: "tRUE" and "yes" are
// errors rather than false.
base::Result<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "True", "TRUE"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "False", "FALSE"}) {
    if (s == f) return false;
  }
  return base::Fail(base::NewError("invalid syntax"));
}

// Reads the provider's keys into `c`: a key that is set (even to empty text) is taken as it is.
base::Error readEnv(Config& c) {
  // Each row ties a key to the Config member it fills, so a new text setting needs a member and
  // one row here.
  struct text {
    const char* key;
    std::string Config::*field;
  };
  static const text texts[] = {
      {"KSV_OTEL_TRACE_ENDPOINT", &Config::TraceExporterEndpoint},
      {"KSV_OTEL_METRIC_ENDPOINT", &Config::MetricExporterEndpoint},
      {"KSV_OTEL_METRIC_EXPORT_PERIOD", &Config::MetricReportingPeriod},
      {"KSV_OTEL_SERVICE_NAME", &Config::ServiceName},
      {"KSV_OTEL_SERVICE_NAMESPACE", &Config::ServiceNamespace},
      {"KSV_OTEL_SERVICE_VERSION", &Config::ServiceVersion},
      {"KSV_OTEL_PROJECT", &Config::Project},
      {"KSV_OTEL_INSTANCE_ID", &Config::InstanceID},
      {"KSV_OTEL_ACCESS_KEY_ID", &Config::AccessKeyID},
      {"KSV_OTEL_ACCESS_KEY_SECRET", &Config::AccessKeySecret},
      {"KSV_OTEL_SECURITY_TOKEN", &Config::SecurityToken},
      {"KSV_OTEL_ATTRIBUTES_ENV_KEYS", &Config::AttributesEnvKeys},
  };
  for (const auto& t : texts) {
    if (auto v = lookupEnv(t.key)) c.*t.field = std::move(*v);
  }
  // `name` repeats the member's name as text, because the error message shows it and a pointer to
  // member cannot be printed.
  struct flag {
    const char* key;
    const char* name;
    bool Config::*field;
  };
  static const flag flags[] = {
      {"KSV_OTEL_TRACE_INSECURE", "TraceExporterEndpointInsecure",
       &Config::TraceExporterEndpointInsecure},
      {"KSV_OTEL_METRIC_INSECURE", "MetricExporterEndpointInsecure",
       &Config::MetricExporterEndpointInsecure},
  };
  for (const auto& f : flags) {
    auto v = lookupEnv(f.key);
    if (!v || v->empty()) continue;  // empty text leaves the flag off
    auto b = parseBool(*v);
    if (!b) {
      // Stops at the first bad flag with `c` already partly filled; NewConfig discards it and
      // returns no Config.
      return base::Errorf("env: parse error on field \"{}\" of type \"bool\": {}={:?}: {}", f.name,
                          f.key, *v, b.error().Text());
    }
    c.*f.field = *b;
  }
  return {};
}

// Copies each named variable that has a value into resourceAttributes under its own name,
// replacing an entry of that name. It has to run after the options, since WithResourceAttributes
// assigns the whole map and would wipe these entries.
void parseEnvKeys(Config& c) {
  if (c.AttributesEnvKeys.empty()) return;
  std::string_view rest = c.AttributesEnvKeys;
  while (true) {
    const size_t bar = rest.find('|');
    // Without a further bar, `bar` is npos and substr takes the whole rest, so the last name is
    // handled before the loop ends.
    const std::string name = trim(rest.substr(0, bar));
    if (!name.empty()) {
      if (std::string v = getEnv(name); !v.empty()) c.resourceAttributes[name] = std::move(v);
    }
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
}

// The buffer is zeroed and one byte longer than the size passed on, so the text ends in a zero
// byte even if a long name is cut. A failure gives an empty host name.
std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The program as it was started: the first word of the command line.
std::string processCommand() {
  // Linux separates the arguments in this file with zero bytes, so reading up to the first one
  // yields the program word. Where the file cannot be opened the result is empty.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

// Reads the service fields from `c`, so it must see them after environment and options. The tests
// expect these six keys first in the merged resource, in this order.
Resource defaultResource(const Config& c) {
  Resource r;
  r.schemaURL = std::string(SchemaURL);
  r.attributes = {
      {"service.name", c.ServiceName},
      {"host.name", hostName()},
      {"service.namespace", c.ServiceNamespace},
      {"service.version", c.ServiceVersion},
      {"process.pid", static_cast<int64_t>(getpid())},
      {"process.command", processCommand()},
  };
  return r;
}

// Default attributes, then the standard environment's, then resourceAttributes; on a failed
// merge the resource is the empty one.
base::Error mergeResource(Config& c) {
  // On a repeated key the second argument wins. A service.name of "zel-client" from the Config
  // gives way to OTEL_SERVICE_NAME, and that in turn to an entry in resourceAttributes. A resource
  // already present in `c` ranks just above the defaults.
  auto [merged, err] =
      platform::trace::MergeResources(defaultResource(c), c.Resource.value_or(Resource{}));
  // Assigned before `err` is looked at, so that a failed merge replaces the resource as well;
  // NewConfig ignores the returned error and counts on this.
  c.Resource = merged;
  if (err) return err;
  auto [env, envErr] = platform::trace::ResourceFromEnv(getEnv);
  if (envErr) platform::trace::HandleError(envErr);  // the good pairs still count
  std::tie(merged, err) = platform::trace::MergeResources(*c.Resource, env);
  c.Resource = merged;
  if (err) return err;
  Resource extra;
  extra.schemaURL = std::string(SchemaURL);
  for (const auto& [k, v] : c.resourceAttributes) extra.attributes.push_back({k, v});
  std::tie(merged, err) = platform::trace::MergeResources(*c.Resource, extra);
  c.Resource = merged;
  return err;
}

// Asks for the domain on every call, so a changed setting applies from the next check on. With
// "logs.example.com" set, "collector.logs.example.com:10010" is inside and
// "evillogs.example.com:10010" is not.
bool inPublicDomain(const std::string& endpoint) {
  return otlptrace::connection::EndpointInDomain(endpoint, PublicEndpointDomain());
}

// The four keys go together or not at all, decided by project and instance alone; the token is
// independent of them. A project without an instance plus a token thus sends the token only.
Headers credentialHeaders(const Config& c) {
  Headers h;
  if (!c.Project.empty() && !c.InstanceID.empty()) {
    h[std::string(HeaderProject)] = c.Project;
    h[std::string(HeaderInstanceID)] = c.InstanceID;
    h[std::string(HeaderAccessKeyID)] = c.AccessKeyID;
    h[std::string(HeaderAccessKeySecret)] = c.AccessKeySecret;
  }
  if (!c.SecurityToken.empty()) h[std::string(HeaderSecurityToken)] = c.SecurityToken;
  return h;
}

// Replaces the signal's previous client, so a refresh after a second OTLP Start reaches the newer
// exporter. Console and empty endpoints never get here and leave the slot as it was.
void storeClient(std::shared_ptr<HeaderClient>& slot, std::shared_ptr<HeaderClient> client) {
  std::lock_guard lock(clientsMu);
  slot = std::move(client);
}

// An empty endpoint is a success with a null exporter, which initTracer takes as "install
// nothing"; only a maker's failure is an error.
base::Result<MadeSpanExporter> initOtelTraceExporter(const Config& c) {
  const std::string& endpoint = c.TraceExporterEndpoint;
  if (endpoint == "stdout") {
    auto e = platform::trace::NewStdoutSpanExporter({.prettyPrint = true});
    if (!e) return base::Fail(e.error());
    std::shared_ptr<platform::trace::SpanExporter> exporter = *e;
    MadeSpanExporter made;
    made.exporter = exporter;
    // Start needs this when the metric side fails, as no tracer provider exists yet to shut the
    // exporter down. In a normal shutdown it runs after the provider's own Shutdown.
    made.stop = [exporter] {
      platform::trace::HandleError(exporter->Shutdown(base::Context::Background()));
    };
    return made;
  }
  if (endpoint.empty()) return MadeSpanExporter{};
  auto made =
      exporterMakers().otlpTrace({endpoint, c.TraceExporterEndpointInsecure, credentialHeaders(c)});
  if (!made) return made;
  storeClient(otlpTraceGrpcClient, made->client);
  return made;
}

base::Result<MadeMetricExporter> initOtelMetricExporter(const Config& c) {
  const std::string& endpoint = c.MetricExporterEndpoint;
  if (endpoint == "stdout") {
    auto e = platform::metric::NewStdoutMetricExporter({.prettyPrint = true});
    if (!e) return base::Fail(e.error());
    MadeMetricExporter made;
    // `stop` keeps its default, an action that does nothing, so initMetric can call it without a
    // check.
    made.exporter = *e;
    return made;
  }
  if (endpoint.empty()) return MadeMetricExporter{};
  auto made = exporterMakers().otlpMetric(
      {endpoint, c.MetricExporterEndpointInsecure, credentialHeaders(c)});
  if (!made) return made;
  storeClient(otlpMetricGrpcClient, made->client);
  return made;
}

// Without an exporter both the tracer provider and the propagator stay as they were, and no stop
// action is recorded.
void initTracer(Config& c, const MadeSpanExporter& made) {
  if (!made.exporter) return;
  platform::trace::TracerProviderOptions options;
  options.sampler = platform::trace::AlwaysSample();
  // Ten ended spans make a full batch; fewer wait in the processor's queue. The collector test
  // depends on this number.
  options.processor = std::make_shared<platform::trace::BatchSpanProcessor>(
      made.exporter, platform::trace::BatchSpanProcessorOptions{.maxExportBatchSize = 10});
  options.resource = std::make_shared<const Resource>(c.Resource.value_or(Resource{}));
  auto tp = platform::trace::SdkTracerProvider::New(std::move(options));
  platform::trace::SetTracerProvider(tp);
  platform::trace::SetTextMapPropagator(platform::trace::CompositePropagator(
      {platform::trace::TraceContext(), platform::trace::W3CBaggage()}));
  // The action owns the tracer provider, so it can still be flushed after another one has been
  // installed globally. The exporter is stopped second because the flush sends through it.
  c.stop.push_back([tp, stopExporter = made.stop] {
    // Flushes the queue, exports what is left and shuts the exporter down.
    platform::trace::HandleError(tp->Shutdown(base::Context::Background()));
    stopExporter();
  });
}

std::chrono::nanoseconds reportingPeriod(const std::string& text) {
  auto d = ParseDuration(text);
  // Unreadable, zero or negative: the controller needs a positive period.
  if (!d || *d <= std::chrono::nanoseconds::zero()) return std::chrono::seconds(30);
  return *d;
}

// The exporter outlives the controller on each path: the controller's Stop makes a last push that
// needs it, so `made.stop` comes after.
base::Error initMetric(Config& c, const MadeMetricExporter& made) {
  if (!made.exporter) return {};
  platform::metric::PushControllerOptions options;
  options.exporter = made.exporter;
  options.period = reportingPeriod(c.MetricReportingPeriod);
  options.resource = std::make_shared<const Resource>(c.Resource.value_or(Resource{}));
  auto controller = std::make_shared<platform::metric::PushController>(std::move(options));
  platform::metric::SetMeterProvider(controller);
  if (base::Error err = controller->Start()) {
    made.stop();
    return err;
  }
  if (base::Error err = platform::host::StartHostMetrics(*controller)) {
    // Stop what runs: the controller's thread and the exporter's connection.
    (void)controller->Stop();  // its last push reported its own failure
    made.stop();
    return err;
  }
  // The error is held back until the stop action is recorded, so that Shutdown can still stop the
  // running controller if the runtime metrics did not start.
  base::Error err = platform::host::StartRuntimeMetrics(*controller);
  c.stop.push_back([controller, stopExporter = made.stop] {
    // Stops the thread, then collects and exports one last time.
    (void)controller->Stop();  // a failed last push went to the error handler
    stopExporter();
  });
  return err;
}

}  // namespace

base::Error Config::IsValid() const {
  if (ServiceName.empty()) return ErrEmptyServiceName;
  if (ServiceVersion.empty()) return ErrEmptyServiceVersion;
  const bool tracePublic = inPublicDomain(TraceExporterEndpoint);
  const bool metricPublic = inPublicDomain(MetricExporterEndpoint);
  if ((tracePublic && TraceExporterEndpointInsecure) ||
      (metricPublic && MetricExporterEndpointInsecure)) {
    return ErrInsecureToKsv;
  }
  if (!tracePublic && !metricPublic) return {};
  const std::string* creds[] = {&Project, &InstanceID, &AccessKeyID, &AccessKeySecret};
  // Two separate passes make an empty field win over a placeholder in whichever field: project
  // "${PROJECT}" with an empty secret reports ErrEmptyKsvCredentials.
  for (const std::string* s : creds) {
    if (s->empty()) return ErrEmptyKsvCredentials;
  }
  for (const std::string* s : creds) {
    // Matches any one of the three characters, not the sequence, so "{ak}" is refused too.
    if (s->find_first_of("${}") != std::string::npos) return ErrPlaceholderKsvCredentials;
  }
  return {};
}

// Like the other options, this one owns its text and copies it on each run, so it outlives the
// caller's string and can be applied to several Configs.
Option WithServiceName(std::string name) {
  return [name = std::move(name)](Config& c) { c.ServiceName = name; };
}
Option WithServiceNamespace(std::string ns) {
  return [ns = std::move(ns)](Config& c) { c.ServiceNamespace = ns; };
}
Option WithServiceVersion(std::string version) {
  return [version = std::move(version)](Config& c) { c.ServiceVersion = version; };
}
Option WithTraceExporterEndpoint(std::string url) {
  return [url = std::move(url)](Config& c) { c.TraceExporterEndpoint = url; };
}
Option WithMetricExporterEndpoint(std::string url) {
  return [url = std::move(url)](Config& c) { c.MetricExporterEndpoint = url; };
}
Option WithKSVConfig(std::string project, std::string instanceID, std::string accessKeyID,
                     std::string accessKeySecret, std::string securityToken) {
  // Overwrites all five together: an empty securityToken here also clears a token read from the
  // environment.
  return [=](Config& c) {
    c.Project = project;
    c.InstanceID = instanceID;
    c.AccessKeyID = accessKeyID;
    c.AccessKeySecret = accessKeySecret;
    c.SecurityToken = securityToken;
  };
}
Option WithResourceAttributes(std::map<std::string, std::string> attributes) {
  return [attributes = std::move(attributes)](Config& c) { c.resourceAttributes = attributes; };
}

std::pair<std::optional<Config>, base::Error> NewConfig(const std::vector<Option>& options) {
  Config c;
  // Only an unreadable environment yields no Config; a failed IsValid comes back together with the
  // filled one.
  if (base::Error err = readEnv(c)) return {std::nullopt, err};
  for (const auto& o : options) o(c);
  parseEnvKeys(c);
  (void)mergeResource(c);  // a failed merge leaves the empty resource, which is what counts
  // The verdict has to be taken before `c` is moved into the result.
  base::Error verdict = c.IsValid();
  return {std::move(c), verdict};
}

base::Error Start(Config& c) {
  // Installed first, so that errors reported while the exporters are made and started already
  // reach the caller's handler.
  if (c.errorHandler) platform::trace::SetErrorHandler(c.errorHandler);
  auto spans = initOtelTraceExporter(c);
  if (!spans) return spans.error();
  auto metrics = initOtelMetricExporter(c);
  if (!metrics) {
    // The span exporter (and its collector connection) would otherwise run unused for good.
    spans->stop();
    return metrics.error();
  }
  // Both exporters exist from here on. The tracer goes first, which puts its stop action ahead of
  // the metric one in `c.stop`.
  initTracer(c, *spans);
  return initMetric(c, *metrics);
}

void Shutdown(Config& c) {
  for (const auto& action : c.stop) action();
}

// Unlike credentialHeaders, this sends the four keys even when some are empty. The map stands for
// the complete header set, so an empty token removes the earlier one.
void RefreshSTSToken(const std::string& project, const std::string& instanceID,
                     const std::string& accessKeyID, const std::string& accessKeySecret,
                     const std::string& securityToken) {
  Headers h = {
      {std::string(HeaderProject), project},
      {std::string(HeaderInstanceID), instanceID},
      {std::string(HeaderAccessKeyID), accessKeyID},
      {std::string(HeaderAccessKeySecret), accessKeySecret},
  };
  if (!securityToken.empty()) h[std::string(HeaderSecurityToken)] = securityToken;
  std::shared_ptr<HeaderClient> clients[2];
  {
    // Only the pointers are copied under the lock; ResetHeaders runs outside it, so a slow client
    // cannot hold up a Start that stores a new one.
    std::lock_guard lock(clientsMu);
    clients[0] = otlpTraceGrpcClient;
    clients[1] = otlpMetricGrpcClient;
  }
  for (const auto& client : clients) {
    // A signal that never had an OTLP exporter has a null slot, and calling an empty std::function
    // would throw.
    if (client && client->ResetHeaders) client->ResetHeaders(h);
  }
}

std::string PublicEndpointDomain() {
  std::lock_guard lock(domainMu());
  return domainSlot();
}

void SetPublicEndpointDomain(std::string domain) {
  std::lock_guard lock(domainMu());
  domainSlot() = std::move(domain);
}

// Takes an optional sign, then consumes number and unit pairs from the front of `text` and adds
// them up in nanoseconds: "1m30s" gives 60e9 + 30e9, which is 90 s.
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  // `text` shrinks while it is read, so the error message needs its own copy of the whole input.
  const std::string orig(text);
  auto bad = [&] { return base::Fail(base::Errorf("time: invalid duration {:?}", orig)); };
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-0" and "+0" are zero as well. Any other number needs a
  // unit.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return bad();
  // The two micro spellings look alike but are different characters, the micro sign and the Greek
  // letter mu.
  static const std::pair<std::string_view, double> units[] = {
      {"ns", 1},   {"us", 1e3}, {"\u00b5s", 1e3}, {"\u03bcs", 1e3},
      {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},      {"h", 3600e9},
  };
  double total = 0;
  while (!text.empty()) {
    size_t i = 0;
    std::string number;
    bool digits = false;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      number += text[i++];
      digits = true;
    }
    if (i < text.size() && text[i] == '.') {
      number += text[i++];
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        number += text[i++];
        digits = true;
      }
    }
    // One digit on either side of the point is enough: ".5s" and "1.s" are read, a lone "." or "s"
    // is not.
    if (!digits) return bad();
    text.remove_prefix(i);
    size_t u = 0;
    // A unit runs up to the next digit or point, so "ms" is compared whole and never taken for
    // "m". For "30" it is empty and matches no row.
    while (u < text.size() && text[u] != '.' &&
           !std::isdigit(static_cast<unsigned char>(text[u]))) {
      ++u;
    }
    const std::string_view unit = text.substr(0, u);
    text.remove_prefix(u);
    const auto* found = std::find_if(std::begin(units), std::end(units),
                                     [&](const auto& p) { return p.first == unit; });
    if (found == std::end(units)) return bad();
    total += std::stod(number) * found->second;
  }
  // The bound lies just below the 64-bit maximum of about 9.223e18, so llround stays in range.
  // "3000000h" comes to 1.08e19 and is refused.
  if (total > 9.2e18) return bad();  // overflows 64-bit nanoseconds
  const auto ns = std::chrono::nanoseconds(static_cast<int64_t>(std::llround(total)));
  return negative ? -ns : ns;
}

}  // namespace ksvotlp::provider
