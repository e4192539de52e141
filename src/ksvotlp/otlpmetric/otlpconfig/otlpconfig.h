// Settings of the OTLP metric exporter: the metric twin of ksvotlp/otlptrace/otlpconfig, whose
// signal settings, options and environment reader it shares.
#pragma once

#include "ksvotlp/otlptrace/otlpconfig/otlpconfig.h"

namespace ksvotlp::otlpmetric::otlpconfig {

using otlptrace::otlpconfig::Compression;
using otlptrace::otlpconfig::DialOption;
using otlptrace::otlpconfig::Option;
using otlptrace::otlpconfig::SignalConfig;

// The same settings as the span side's retry configuration, with the same defaults.
using RetrySettings = otlptrace::otlpconfig::RetryConfig;

struct Config {
  SignalConfig Metrics;
  int MaxAttempts = 0;                              // nothing reads it
  std::chrono::milliseconds Backoff{0};             // nothing reads it
  std::chrono::milliseconds ReconnectionPeriod{0};  // zero or less: 10 s
  std::string ServiceConfig;
  std::vector<DialOption> DialOptions;  // applied in order, as in the span twin
  // A ready-made channel used instead of dialling Metrics.Endpoint; none: dial.
  std::shared_ptr<grpc::Channel> GRPCConn;
  otlpconfig::RetrySettings RetrySettings;
};

extern const otlptrace::otlpconfig::Twin MetricTwin;

Config NewDefaultConfig();
void ApplyGRPCEnvConfigs(Config& cfg);

}  // namespace ksvotlp::otlpmetric::otlpconfig
