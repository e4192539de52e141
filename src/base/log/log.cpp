/*
 * Holds the process-wide default logger and forwards the package-level calls to it. The shortcuts
 * load the current logger from one shared slot and pass on the caller's Msg, so a record names the
 * line that called the shortcut. The standard-output logger built here fills the slot on first use
 * and reads request metadata through ReadIncomingMetadata when a context is attached.
 */
#include "base/log/log.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log/logkey/logkey.h"
#include "base/sync/shared_slot.h"

namespace base::log {

namespace {

// Never destroyed: threads may still log while the process exits.
SharedSlot<const Logger>& defaultSlot() {
  // The skip starts at 2: 1 from NewStdoutLogger and 1 for the package-level function in between.
  static auto* slot = new SharedSlot<const Logger>(NewStdoutLogger()->WithCallerSkip(1));
  return *slot;
}

// Null means the key is absent; a key may also be present with no values, so callers test for
// both.
const std::vector<std::string>* values(const Metadata& md, std::string_view key) {
  auto it = md.find(key);
  return it == md.end() ? nullptr : &it->second;
}

}  // namespace

base::Context WithIncomingMetadata(const base::Context& parent, Metadata md) {
  return base::Context::WithValue(parent, std::string(kIncomingMetadataKey), std::move(md));
}

ContextFields ReadIncomingMetadata(const base::Context& ctx) {
  ContextFields out;
  const Metadata* md = ctx.ValueAs<Metadata>(kIncomingMetadataKey);
  if (md == nullptr) return out;
  if (auto* v = values(*md, "x-gnt-request-id"); v && !v->empty()) {
    out.fields.push_back(logkey::RequestID(v->front()));
  }
  if (auto* v = values(*md, "x-ovm-api-original-type"); v && !v->empty()) {
    out.fields.push_back(logkey::APIOriginalType(v->front()));
  }
  if (auto* v = values(*md, "x-ovm-context-log"); v && !v->empty()) {
    // Comparing i + 1 with the size stops before a lone last value and also holds for an empty
    // list: with 3 values only i = 0 gives a pair.
    for (size_t i = 0; i + 1 < v->size(); i += 2)
      out.fields.push_back(String((*v)[i], (*v)[i + 1]));
    if (v->size() % 2 != 0) {
      out.problem =
          fmt::format("metadata: got the odd number of input pairs for log context: {} [{}]",
                      v->size(), fmt::join(*v, " "));
    }
  }
  return out;
}

EncoderConfig StdoutEncoderConfig() {
  EncoderConfig c;
  c.timeFormat = &FormatStdoutTimestamp;
  return c;
}

LoggerPtr NewStdoutLogger() {
  CoreLoggerOptions o;
  o.core = NewJSONCore(Level::Debug, StdoutEncoderConfig(), StdoutSyncer());
  o.callerSkip = 1;
  o.readContext = &ReadIncomingMetadata;
  return NewCoreLogger(std::move(o));
}

LoggerPtr detail::defaultLogger() { return defaultSlot().Load(); }

void SetDefaultLogger(LoggerPtr logger) {
  // A null logger is ignored, because the shortcuts use the slot's logger without a check.
  if (logger) defaultSlot().Store(std::move(logger));
}

LoggerPtr GetDefaultLogger(std::string_view /*name*/) {
  // Takes back the skip added for the package-level functions, 2 - 1 = 1 for the start-up logger,
  // since the caller now calls the logger directly.
  return detail::defaultLogger()->WithCallerSkip(-1);
}

LoggerPtr WithContext(const base::Context& ctx) {
  return detail::defaultLogger()->WithCallerSkip(-1)->WithContext(ctx);
}

void Debugf(Msg m, std::initializer_list<Field> f) { detail::defaultLogger()->Debugf(m, f); }
void Debugf(Msg m, std::span<const Field> f) { detail::defaultLogger()->Debugf(m, f); }
void Infof(Msg m, std::initializer_list<Field> f) { detail::defaultLogger()->Infof(m, f); }
void Infof(Msg m, std::span<const Field> f) { detail::defaultLogger()->Infof(m, f); }
void Warnf(Msg m, std::initializer_list<Field> f) { detail::defaultLogger()->Warnf(m, f); }
void Warnf(Msg m, std::span<const Field> f) { detail::defaultLogger()->Warnf(m, f); }
void Errorf(Msg m, std::initializer_list<Field> f) { detail::defaultLogger()->Errorf(m, f); }
void Errorf(Msg m, std::span<const Field> f) { detail::defaultLogger()->Errorf(m, f); }
void Fatalf(Msg m, std::initializer_list<Field> f) { detail::defaultLogger()->Fatalf(m, f); }
void Fatalf(Msg m, std::span<const Field> f) { detail::defaultLogger()->Fatalf(m, f); }

}  // namespace base::log
