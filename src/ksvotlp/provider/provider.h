// The telemetry provider: turns a handful of settings into the running trace and metric
// pipeline of the process. NewConfig fills a Config from the "KSV_OTEL_*" environment and
// options and describes the process as a resource; Start makes one span exporter and one
// metric exporter ("stdout": the console; empty: none; otherwise OTLP over gRPC with TLS, gzip
// and the credential headers), installs the process-wide tracer provider, propagator and meter
// provider and starts the host and runtime metrics; RefreshSTSToken swaps renewed credentials
// into the running OTLP exporters; Shutdown runs the stop actions Start recorded.
//
// The provider holds no lock of its own: its caller (the log worker's trace starter) calls it
// one operation at a time.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "platform/trace/sdk.h"

namespace ksvotlp::provider {

inline const base::Error ErrEmptyServiceName = base::NewError("empty service name");
inline const base::Error ErrEmptyServiceVersion = base::NewError("empty service version");
inline const base::Error ErrInsecureToKsv =
    base::NewError("insecure grpc is not allowed when send data to ksv directly");
inline const base::Error ErrEmptyKsvCredentials = base::NewError(
    "empty project, instanceID, accessKeyID or accessKeySecret when send data to ksv directly");
inline const base::Error ErrPlaceholderKsvCredentials = base::NewError(
    "invalid project, instanceID, accessKeyID or accessKeySecret when send data to ksv "
    "directly, you should replace these parameters with actual values");

// The semantic-conventions schema of the resources made here.
inline constexpr std::string_view SchemaURL = "https://opentelemetry.io/schemas/1.7.0";

// The credential keys sent as call metadata to the log service's collector.
inline constexpr std::string_view HeaderProject = "x-ksv-otel-project";
inline constexpr std::string_view HeaderInstanceID = "x-ksv-otel-instance-id";
inline constexpr std::string_view HeaderAccessKeyID = "x-ksv-otel-ak-id";
inline constexpr std::string_view HeaderAccessKeySecret = "x-ksv-otel-ak-secret";
inline constexpr std::string_view HeaderSecurityToken = "x-ksv-otel-token";

using Headers = std::map<std::string, std::string>;

struct Config {
  std::string TraceExporterEndpoint = "stdout";   // "KSV_OTEL_TRACE_ENDPOINT"
  bool TraceExporterEndpointInsecure = false;     // "KSV_OTEL_TRACE_INSECURE"
  std::string MetricExporterEndpoint = "stdout";  // "KSV_OTEL_METRIC_ENDPOINT"
  bool MetricExporterEndpointInsecure = false;    // "KSV_OTEL_METRIC_INSECURE"
  std::string MetricReportingPeriod = "30s";      // "KSV_OTEL_METRIC_EXPORT_PERIOD"
  std::string ServiceName;                        // "KSV_OTEL_SERVICE_NAME"
  std::string ServiceNamespace;                   // "KSV_OTEL_SERVICE_NAMESPACE"
  std::string ServiceVersion = "v0.1.0";          // "KSV_OTEL_SERVICE_VERSION"
  std::string Project;                            // "KSV_OTEL_PROJECT"
  std::string InstanceID;                         // "KSV_OTEL_INSTANCE_ID"
  std::string AccessKeyID;                        // "KSV_OTEL_ACCESS_KEY_ID"
  std::string AccessKeySecret;                    // "KSV_OTEL_ACCESS_KEY_SECRET"
  std::string SecurityToken;                      // "KSV_OTEL_SECURITY_TOKEN"
  std::string AttributesEnvKeys;                  // "KSV_OTEL_ATTRIBUTES_ENV_KEYS", "|"-separated
  std::optional<platform::trace::Resource> Resource;
  std::map<std::string, std::string> resourceAttributes;
  platform::trace::ErrorHandler errorHandler;  // none: the process-wide handler stays
  std::vector<std::function<void()>> stop;     // recorded by Start, run by Shutdown

  // The first failing check: service name and version set; no plaintext to the log service's
  // own collector (an endpoint whose host lies in PublicEndpointDomain()); and, when either
  // endpoint lies there, project, instance and access key all set and free of "${}".
  base::Error IsValid() const;
};

using Option = std::function<void(Config&)>;
Option WithServiceName(std::string name);
Option WithServiceNamespace(std::string ns);
Option WithServiceVersion(std::string version);
Option WithTraceExporterEndpoint(std::string url);
Option WithMetricExporterEndpoint(std::string url);
Option WithKSVConfig(std::string project, std::string instanceID, std::string accessKeyID,
                     std::string accessKeySecret, std::string securityToken);
// Replaces the extra resource attributes; those named by AttributesEnvKeys are added later.
Option WithResourceAttributes(std::map<std::string, std::string> attributes);

// No configuration and the reader's error when the environment cannot be read into one;
// otherwise the configuration with IsValid's verdict (the caller treats any error as failure).
std::pair<std::optional<Config>, base::Error> NewConfig(const std::vector<Option>& options = {});

// Installs what the configuration describes and records in `c.stop` how to stop it. Returns the
// first failure; what was made before it is stopped again (the metric side's controller and
// meter provider excepted, as they stay installed).
base::Error Start(Config& c);
// Runs the recorded stop actions in order: spans first, then metrics.
void Shutdown(Config& c);
// Replaces the credential headers of the OTLP exporter clients that Start made (spans, then
// metrics); nothing for a signal without one.
void RefreshSTSToken(const std::string& project, const std::string& instanceID,
                     const std::string& accessKeyID, const std::string& accessKeySecret,
                     const std::string& securityToken);

// The domain of the log service's public collectors, a deployment setting with no built-in
// value: an endpoint whose host is it or ends in "." and it is held to the stricter rules of
// IsValid. Empty (until set) means that no endpoint lies in it. Set it before NewConfig; the
// engine sets it at start-up from its settings file. Credentials never go over plaintext to a
// host off this machine, whatever the domain (the collector connection drops them).
std::string PublicEndpointDomain();
void SetPublicEndpointDomain(std::string domain);

// A duration text such as "1h2m3.5s": an optional sign, then one or more decimal numbers, each
// with an optional fraction and followed by a unit among ns, us (or µs), ms, s, m and h ("30s",
// "1m30s", "1.5h", "-2s"); "0" alone is zero.
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace ksvotlp::provider
