// The metric exporter's collector connection: the span side's connection in its metric form,
// whose retry watches the connection's stop during each wait between attempts.
#pragma once

#include <memory>

#include "ksvotlp/otlpmetric/otlpconfig/otlpconfig.h"
#include "ksvotlp/otlptrace/connection/connection.h"

namespace ksvotlp::otlpmetric::connection {

using otlptrace::connection::Connection;
using otlptrace::connection::RetryHooks;

// The settings the connection reads of the metric exporter's.
otlptrace::connection::Settings ConnectionSettings(const otlpconfig::Config& cfg,
                                                   const otlpconfig::SignalConfig& signal);

std::unique_ptr<Connection> NewConnection(const otlpconfig::Config& cfg,
                                          const otlpconfig::SignalConfig& signal,
                                          Connection::Handler handler, RetryHooks hooks = {});

}  // namespace ksvotlp::otlpmetric::connection
