// The one logging interface of the system.
//
// Every subsystem logs through a LoggerPtr: the default logger (see log.h) or one its owner
// hands it. Loggers are immutable values: deriving (With, WithContext, ...) makes a new logger
// that shares the output with its origin and never changes the origin, so any thread may use
// any logger at any time.
//
//   logger->Infof("CreateUploadTask", {log::String("TaskID", id), log::Error(err)});
//   logger->Infov("CreateUploadTask", "TaskID", id, "Size", size);
//
// The message is a short CamelCase event name and is written unchanged (never formatted).
// The reported caller is the source line of the call: each operation takes it through Msg,
// whose default argument captures the caller's std::source_location; a wrapper that wants to
// report its own caller takes a Msg itself and passes it on.
#pragma once

#include <array>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/core.h"
#include "base/log/field.h"
#include "base/log/level.h"
#include "base/time/clock.h"

namespace base::log {

// The message of a record and the source line that logs it.
struct Msg {
  template <typename S>
  requires std::convertible_to<const S&, std::string_view> Msg(
      const S& s, std::source_location where = std::source_location::current())
      : text(s), where(where) {}

  std::string_view text;
  std::source_location where;
};

// One loose argument of a "v" call: a ready-made field, a text (a key, or a text value) or any
// other value (kept as a field without key).
class Arg {
 public:
  enum class Tag { Field, Text, Value };

  template <typename T>
  Arg(const T& v) {  // NOLINT: implicit on purpose, the "v" forms take anything
    if constexpr (std::is_same_v<std::decay_t<T>, log::Field>) {
      tag_ = Tag::Field;
      field_ = v;
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      tag_ = Tag::Text;
      field_ = String("", std::string_view(v));
    } else {
      tag_ = Tag::Value;
      field_ = Any("", v);
    }
  }

  Tag tag() const { return tag_; }
  // For Field: the field; for Text: a text field without key; for Value: the value's field
  // without key.
  const log::Field& field() const { return field_; }

 private:
  Tag tag_;
  log::Field field_;
};

// Adds fields to every record of the loggers it is given to; asked on every record.
class FieldProvider {
 public:
  virtual ~FieldProvider() = default;
  virtual std::vector<Field> GetLogFields() const = 0;
};
using FieldProviderPtr = std::shared_ptr<const FieldProvider>;

class Logger;
using LoggerPtr = std::shared_ptr<const Logger>;

// Thrown by the Panic forms after their record is written: an unexpected fault that the
// recovery of a thread entry or a request handler catches.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Logger : public std::enable_shared_from_this<Logger> {
 public:
  virtual ~Logger() = default;

  // A record at dpanic; nothing else happens.
  void DPanicf(Msg m, std::initializer_list<Field> f = {}) const { Write(Level::DPanic, m, f); }
  void DPanicf(Msg m, std::span<const Field> f) const { Write(Level::DPanic, m, f); }
  template <typename... A>
  void DPanicv(Msg m, const A&... a) const {
    v(Level::DPanic, m, a...);
  }

  void Debugf(Msg m, std::initializer_list<Field> f = {}) const { Write(Level::Debug, m, f); }
  void Debugf(Msg m, std::span<const Field> f) const { Write(Level::Debug, m, f); }
  template <typename... A>
  void Debugv(Msg m, const A&... a) const {
    v(Level::Debug, m, a...);
  }

  void Errorf(Msg m, std::initializer_list<Field> f = {}) const { Write(Level::Error, m, f); }
  void Errorf(Msg m, std::span<const Field> f) const { Write(Level::Error, m, f); }
  template <typename... A>
  void Errorv(Msg m, const A&... a) const {
    v(Level::Error, m, a...);
  }

  // A record at fatal, then the output is flushed and the process ends with status 1.
  void Fatalf(Msg m, std::initializer_list<Field> f = {}) const { Write(Level::Fatal, m, f); }
  void Fatalf(Msg m, std::span<const Field> f) const { Write(Level::Fatal, m, f); }
  template <typename... A>
  void Fatalv(Msg m, const A&... a) const {
    v(Level::Fatal, m, a...);
  }

  void Infof(Msg m, std::initializer_list<Field> f = {}) const { Write(Level::Info, m, f); }
  void Infof(Msg m, std::span<const Field> f) const { Write(Level::Info, m, f); }
  template <typename... A>
  void Infov(Msg m, const A&... a) const {
    v(Level::Info, m, a...);
  }

  // A record at panic, then PanicError carrying the message is thrown.
  void Panicf(Msg m, std::initializer_list<Field> f = {}) const { Write(Level::Panic, m, f); }
  void Panicf(Msg m, std::span<const Field> f) const { Write(Level::Panic, m, f); }
  template <typename... A>
  void Panicv(Msg m, const A&... a) const {
    v(Level::Panic, m, a...);
  }

  void Warnf(Msg m, std::initializer_list<Field> f = {}) const { Write(Level::Warn, m, f); }
  void Warnf(Msg m, std::span<const Field> f) const { Write(Level::Warn, m, f); }
  template <typename... A>
  void Warnv(Msg m, const A&... a) const {
    v(Level::Warn, m, a...);
  }

  // Asks the output to persist what was written; the output's error.
  virtual base::Error Flush() const = 0;

  // Derived loggers. With no fields / arguments / providers, or no context, or nothing found
  // in the context: this very logger.
  LoggerPtr With(std::initializer_list<Field> f) const {
    return With(std::span<const Field>(f.begin(), f.size()));
  }
  virtual LoggerPtr With(std::span<const Field> fields) const = 0;
  // The reported caller lies `skip` more frames up (negative: nearer). The caller is taken at
  // the call site through Msg, so the skip is kept only to carry the interface's arithmetic.
  virtual LoggerPtr WithCallerSkip(int skip) const = 0;
  virtual LoggerPtr WithContext(const base::Context* ctx) const = 0;
  LoggerPtr WithContext(const base::Context& ctx) const { return WithContext(&ctx); }
  virtual LoggerPtr WithFieldProvider(std::span<const FieldProviderPtr> providers) const = 0;
  LoggerPtr WithFieldProvider(std::initializer_list<FieldProviderPtr> p) const {
    return WithFieldProvider(std::span<const FieldProviderPtr>(p.begin(), p.size()));
  }
  template <typename... A>
  LoggerPtr Withv(const A&... a) const {
    if constexpr (sizeof...(A) == 0) {
      return shared_from_this();
    } else {
      const std::array<Arg, sizeof...(A)> args{Arg(a)...};
      return WithArgs(args);
    }
  }

  // Where every "f" and "v" form ends; implementations apply the rules of a record there.
  virtual void Write(Level level, const Msg& m, std::span<const Field> fields) const = 0;
  virtual void WriteArgs(Level level, const Msg& m, std::span<const Arg> args) const = 0;
  virtual LoggerPtr WithArgs(std::span<const Arg> args) const = 0;

 private:
  template <typename... A>
  void v(Level level, const Msg& m, const A&... a) const {
    const std::array<Arg, sizeof...(A)> args{Arg(a)...};
    WriteArgs(level, m, args);
  }
};

// Reads the fields a request context carries for a logger's WithContext. `problem` is set when
// the context holds something malformed; the logger reports it and goes on.
struct ContextFields {
  std::vector<Field> fields;
  std::string problem;
};
using ContextReader = ContextFields (*)(const base::Context& ctx);

// The standard implementation of Logger over an output core; the standard-output logger and
// the file loggers are made with it and differ only in their core and context reader.
struct CoreLoggerOptions {
  CorePtr core;
  int callerSkip = 1;
  ContextReader readContext = nullptr;  // none: WithContext gives the same logger
  const Clock* clock = nullptr;         // none: the real clock
};
LoggerPtr NewCoreLogger(CoreLoggerOptions options);

}  // namespace base::log
