// Settings of an OTLP exporter: defaults, the "OTEL_EXPORTER_OTLP_*" environment variables and
// options, applied in that order. The span twin lives here; the metric twin
// (ksvotlp/otlpmetric/otlpconfig) shares the signal settings, options and environment reader,
// told apart by a Twin description.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace grpc {
class Channel;
class ChannelArguments;
}  // namespace grpc

namespace ksvotlp::otlptrace::otlpconfig {

inline constexpr int DefaultCollectorPort = 4317;
inline constexpr std::chrono::milliseconds DefaultTimeout = std::chrono::seconds(10);

enum class Compression { NoCompression = 0, GzipCompression = 1 };

// TLS transport credentials of the channel: trusted roots in PEM (empty: the system's roots)
// and the name the server's certificate must carry (empty: the endpoint's host).
struct TLSCredentials {
  std::string rootsPEM;
  std::string serverName;
  friend bool operator==(const TLSCredentials&, const TLSCredentials&) = default;
};

struct SignalConfig {
  std::string Endpoint;
  bool Insecure = false;
  std::map<std::string, std::string> Headers;
  otlpconfig::Compression Compression = otlpconfig::Compression::NoCompression;
  std::chrono::milliseconds Timeout = DefaultTimeout;
  std::string URLPath;
  std::optional<TLSCredentials> GRPCCredentials;  // when set, wins over Insecure
};

struct RetryConfig {
  bool Enabled = true;
  std::chrono::milliseconds InitialInterval = std::chrono::seconds(5);
  std::chrono::milliseconds MaxInterval = std::chrono::seconds(30);
  std::chrono::milliseconds MaxElapsedTime = std::chrono::minutes(1);
  friend bool operator==(const RetryConfig&, const RetryConfig&) = default;
};

// An extra setting of the channel made when the connection dials, applied to the channel
// arguments after the connection's own (service configuration, the TLS target name,
// compression). gRPC keeps the first value of an argument set twice, so these add to the
// connection's settings and do not replace them.
using DialOption = std::function<void(grpc::ChannelArguments&)>;

struct Config {
  SignalConfig Traces;
  otlpconfig::RetryConfig RetryConfig;
  std::chrono::milliseconds ReconnectionPeriod{0};  // zero or less: 10 s
  std::string ServiceConfig;
  std::vector<DialOption> DialOptions;  // applied in order
  // A ready-made channel used instead of dialling Traces.Endpoint; none: dial.
  std::shared_ptr<grpc::Channel> GRPCConn;
};

// An option changes one signal's settings.
using Option = std::function<void(SignalConfig&)>;
Option WithEndpoint(std::string endpoint);
Option WithInsecure();
Option WithSecure();
Option WithHeaders(std::map<std::string, std::string> headers);
Option WithCompression(Compression c);
Option WithTimeout(std::chrono::milliseconds timeout);
Option WithTLSClientConfig(TLSCredentials tls);

// Where the twins differ.
struct Twin {
  std::string_view signalWord;         // "TRACES_" or "METRICS_"
  std::string_view urlPath;            // "/v1/traces" or "/v1/metrics"
  std::string_view schemeRegex;        // what trimSchema removes
  std::string_view signalCertMessage;  // for the signal's own certificate key
};
extern const Twin TraceTwin;

SignalConfig NewDefaultSignalConfig(const Twin& twin);
Config NewDefaultConfig();

struct EnvOptionsReader {
  std::function<std::string(const std::string&)> GetEnv;  // empty when unset
  std::function<base::Result<std::string>(const std::string&)> ReadFile;

  // The options the environment asks for, general key before the signal's own.
  std::vector<Option> GetOptionsFromEnv(const Twin& twin) const;
  void ApplyGRPCEnvConfigs(const Twin& twin, SignalConfig& cfg) const;
};
// A reader over the process environment and the file system.
EnvOptionsReader ProcessEnvReader();
void ApplyGRPCEnvConfigs(Config& cfg);

// Exposed for tests.
std::map<std::string, std::string> stringToHeader(std::string_view value);
bool isInsecureEndpoint(std::string_view endpoint);
std::string trimSchema(const Twin& twin, std::string_view endpoint);
base::Result<TLSCredentials> CreateTLSConfig(std::string_view pem);

}  // namespace ksvotlp::otlptrace::otlpconfig
