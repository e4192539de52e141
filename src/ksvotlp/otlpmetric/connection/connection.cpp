/*
 * Fits the metric exporter's configuration to the span side's connection: settings are drawn from
 * the whole config, the one signal's config and the retry settings, then passed with the metric
 * form, the handler and the hooks to a new Connection the caller owns.
 */
#include "ksvotlp/otlpmetric/connection/connection.h"

namespace ksvotlp::otlpmetric::connection {

otlptrace::connection::Settings ConnectionSettings(const otlpconfig::Config& cfg,
                                                   const otlpconfig::SignalConfig& signal) {
  return otlptrace::connection::SettingsOf(cfg, signal, cfg.RetrySettings);
}

std::unique_ptr<Connection> NewConnection(const otlpconfig::Config& cfg,
                                          const otlpconfig::SignalConfig& signal,
                                          Connection::Handler handler, RetryHooks hooks) {
  return std::make_unique<Connection>(ConnectionSettings(cfg, signal),
                                      otlptrace::connection::Form::Metric, std::move(handler),
                                      std::move(hooks));
}

}  // namespace ksvotlp::otlpmetric::connection
