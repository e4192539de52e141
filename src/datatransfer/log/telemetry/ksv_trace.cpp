/*
 * Sets up, refreshes and shuts down the telemetry export, with config_ as the one piece of state
 * that steers each call. While it is empty, a refresh builds the configuration and starts it, and
 * stop does nothing. Once filled it is not cleared here, not even by stop, so later refreshes only
 * hand the new credentials to the provider.
 */
#include "datatransfer/log/telemetry/ksv_trace.h"

#include "base/log/log.h"

namespace datatransfer::log::telemetry {

namespace provider = ksvotlp::provider;

base::Error ProviderTrace::refreshKsvConfig(const std::string& userId, const KsvLogInfo& info) {
  if (config_) {
    provider::RefreshSTSToken(info.Project, info.TraceInstance, info.AccessKeyId,
                              info.AccessKeySecret, info.SecurityToken);
    return {};
  }
  const std::string collector = info.KsvEndpoint + std::string(CollectorPort);
  auto [config, err] = provider::NewConfig({
      provider::WithServiceName("zel-client"),
      provider::WithServiceNamespace("ZEL"),
      provider::WithServiceVersion("0.0.1"),
      provider::WithTraceExporterEndpoint(collector),
      provider::WithMetricExporterEndpoint(collector),
      provider::WithKSVConfig(info.Project, info.TraceInstance, info.AccessKeyId,
                              info.AccessKeySecret, info.SecurityToken),
      provider::WithResourceAttributes({{"UserId", userId}}),
  });
  if (err || !config) {
    base::log::Errorf("failed to get ksv config", {base::log::Error(err)});
    return err;
  }
  // Filled before start(), which refuses to run without it. A failed build returns above and
  // leaves it empty, which is what makes the next call build again.
  config_ = std::move(config);
  (void)start();  // a failed start is logged there and stays failed
  return {};
}

base::Error ProviderTrace::start() {
  if (!config_) {
    base::log::Errorf(ErrInvalidTraceProvider.Text());
    return ErrInvalidTraceProvider;
  }
  base::log::Infof("trace start");
  if (base::Error err = provider::Start(*config_)) {
    base::log::Errorf("failed to start trace");
  }
  return {};
}

void ProviderTrace::stop() {
  if (!config_) return;
  base::log::Infof("trace stop");
  provider::Shutdown(*config_);
}

}  // namespace datatransfer::log::telemetry
