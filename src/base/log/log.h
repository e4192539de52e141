// The process-wide default logger, its package-level shortcuts and the standard-output logger.
//
// From process start the default logger writes JSON lines to standard output; start-up
// replaces it once (SetDefaultLogger) with the file logger, before other threads log.
#pragma once

#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/log/core.h"
#include "base/log/field.h"
#include "base/log/logger.h"

namespace base::log {

// Incoming request metadata (gRPC) as a request context carries it: keys in lower case, the
// values of each key in order. The control API stores it under kIncomingMetadataKey.
using Metadata = std::map<std::string, std::vector<std::string>, std::less<>>;
inline constexpr std::string_view kIncomingMetadataKey = "base.log.incoming-metadata";
base::Context WithIncomingMetadata(const base::Context& parent, Metadata md);

// The standard-output logger's reading of a request context: "x-gnt-request-id" (first value)
// as "RequestId", "x-ovm-api-original-type" (first value) as "APIOriginalType", and the values
// of "x-ovm-context-log" taken two by two as text fields. An odd count keeps the complete pairs
// and reports the condition.
ContextFields ReadIncomingMetadata(const base::Context& ctx);

// The JSON encoding of the standard-output logger (keys, "+0800" timestamps).
EncoderConfig StdoutEncoderConfig();

// A logger writing JSON lines to standard output: level filter debug, caller skip 1.
LoggerPtr NewStdoutLogger();

void SetDefaultLogger(LoggerPtr logger);
// The default logger derived with caller skip -1, for a caller that keeps it; `name` is not used.
LoggerPtr GetDefaultLogger(std::string_view name);
// The default logger derived with caller skip -1, then its WithContext.
LoggerPtr WithContext(const base::Context& ctx);

// The default logger's operations.
void Debugf(Msg m, std::initializer_list<Field> f = {});
void Debugf(Msg m, std::span<const Field> f);
void Infof(Msg m, std::initializer_list<Field> f = {});
void Infof(Msg m, std::span<const Field> f);
void Warnf(Msg m, std::initializer_list<Field> f = {});
void Warnf(Msg m, std::span<const Field> f);
void Errorf(Msg m, std::initializer_list<Field> f = {});
void Errorf(Msg m, std::span<const Field> f);
void Fatalf(Msg m, std::initializer_list<Field> f = {});
void Fatalf(Msg m, std::span<const Field> f);

namespace detail {
LoggerPtr defaultLogger();
}

template <typename... A>
void Debugv(Msg m, const A&... a) {
  const std::array<Arg, sizeof...(A)> args{Arg(a)...};
  detail::defaultLogger()->WriteArgs(Level::Debug, m, args);
}
template <typename... A>
void Infov(Msg m, const A&... a) {
  const std::array<Arg, sizeof...(A)> args{Arg(a)...};
  detail::defaultLogger()->WriteArgs(Level::Info, m, args);
}
template <typename... A>
void Warnv(Msg m, const A&... a) {
  const std::array<Arg, sizeof...(A)> args{Arg(a)...};
  detail::defaultLogger()->WriteArgs(Level::Warn, m, args);
}

}  // namespace base::log
