/*
 * Implements the logger that turns messages and fields into entries for an output core. Both kinds
 * of call collect the providers' fields, test the level filter and write through emit; loose
 * arguments are paired into fields just before that. Dropped or written, a record ends in finish,
 * which throws for a panic and ends the process for a fatal. Deriving copies the state and leaves
 * the origin unchanged. A logger must be owned by a shared_ptr, because deriving with nothing
 * returns shared_from_this.
 */
#include "base/log/logger.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace base::log {

namespace {

// "dir/file.cpp:12": the last directory and the file name of the source, and the line.
std::string trimmedCaller(const std::source_location& where) {
  std::string_view path = where.file_name();
  if (path.empty()) return {};
  size_t cut = path.rfind('/');
  // "/src/base/log/log.cpp" becomes "log/log.cpp"; a path with a single slash, or none, is kept
  // whole.
  if (cut != std::string_view::npos && cut > 0) {
    const size_t dir = path.rfind('/', cut - 1);
    if (dir != std::string_view::npos) path.remove_prefix(dir + 1);
  }
  return fmt::format("{}:{}", path, where.line());
}

// A time as the write-error report shows it: local date and time, nine fraction digits and
// the zone's offset ("2024-03-05 08:09:10.123456789 +0800").
std::string errorTime(UnixTime t) {
  const int offset = LocalUTCOffset(t);
  // The sign is split off first so that both parts stay positive: -19800 seconds give 330 minutes,
  // printed as -0530.
  const int mins = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{}.{:09d} {}{:02d}{:02d}", FormatDateTime(t, offset), t.nanos,
                     offset < 0 ? '-' : '+', mins / 60, mins % 60);
}

class CoreLogger final : public Logger {
 public:
  struct State {
    CorePtr core;
    int callerSkip = 1;
    ContextReader readContext = nullptr;
    // Not owned: the clock must outlive every logger that carries it.
    const Clock* clock = nullptr;
    std::vector<FieldProviderPtr> providers;
  };

  explicit CoreLogger(State s) : s_(std::move(s)) {}

  base::Error Flush() const override { return s_.core->Sync(); }

  using Logger::With;
  LoggerPtr With(std::span<const Field> fields) const override {
    if (fields.empty()) return shared_from_this();
    State s = s_;
    // The fields go into the core, so they come out ahead of the providers' fields whatever the
    // order of deriving.
    s.core = s_.core->With(fields);
    return std::make_shared<CoreLogger>(std::move(s));
  }

  LoggerPtr WithCallerSkip(int skip) const override {
    State s = s_;
    s.callerSkip += skip;
    return std::make_shared<CoreLogger>(std::move(s));
  }

  using Logger::WithContext;
  LoggerPtr WithContext(const base::Context* ctx) const override {
    if (ctx == nullptr || s_.readContext == nullptr) return shared_from_this();
    ContextFields found = s_.readContext(*ctx);
    if (!found.problem.empty()) {
      // Written by the origin, so the report lacks the context's fields; its caller is this line,
      // as the Msg is made here.
      Write(Level::Error, Msg(found.problem), {});
    }
    return With(found.fields);
  }

  using Logger::WithFieldProvider;
  LoggerPtr WithFieldProvider(std::span<const FieldProviderPtr> providers) const override {
    if (providers.empty()) return shared_from_this();
    State s = s_;
    s.providers.insert(s.providers.end(), providers.begin(), providers.end());
    return std::make_shared<CoreLogger>(std::move(s));
  }

  void Write(Level level, const Msg& m, std::span<const Field> fields) const override {
    // Providers are asked before the filter, so they run for dropped records too.
    std::vector<Field> provided = providedFields();
    if (!s_.core->Enabled(level)) return finish(level, m);
    if (provided.empty()) {
      emit(level, m, fields);
    } else {
      provided.insert(provided.end(), fields.begin(), fields.end());
      emit(level, m, provided);
    }
  }

  void WriteArgs(Level level, const Msg& m, std::span<const Arg> args) const override {
    std::vector<Field> fields = providedFields();
    if (!s_.core->Enabled(level)) return finish(level, m);
    // Reports go out before the record itself; each one passes through Write and so asks the
    // providers again.
    sweeten(m, args, fields);
    emit(level, m, fields);
  }

  LoggerPtr WithArgs(std::span<const Arg> args) const override {
    std::vector<Field> fields;
    sweeten(Msg(""), args, fields);
    return With(fields);
  }

 private:
  std::vector<Field> providedFields() const {
    std::vector<Field> out;
    for (const auto& p : s_.providers) {
      std::vector<Field> f = p->GetLogFields();
      out.insert(out.end(), std::make_move_iterator(f.begin()), std::make_move_iterator(f.end()));
    }
    return out;
  }

  // Turns loose arguments into fields, reporting what it drops in error records first.
  void sweeten(const Msg& m, std::span<const Arg> args, std::vector<Field>& out) const {
    std::vector<json::Value> invalid;
    // A ready-made field takes one step and a pair two: for 7, "x", "k", "v", 8, true, field the
    // loop visits 0, 2, 4 and 6.
    for (size_t i = 0; i < args.size();) {
      const Arg& a = args[i];
      if (a.tag() == Arg::Tag::Field) {
        out.push_back(a.field());
        ++i;
        continue;
      }
      if (i + 1 == args.size()) {
        Field ignored = a.field();
        ignored.key = "ignored";
        const Field one[] = {ignored};
        Write(Level::Error, Msg("Ignored key without a value.", m.where), one);
        break;
      }
      const Arg& value = args[i + 1];
      if (a.tag() != Arg::Tag::Text) {
        json::Object pair;
        pair["position"] = json::Value(static_cast<int64_t>(i));
        pair["key"] = jsonOf(a.field());
        pair["value"] = jsonOf(value.field());
        invalid.emplace_back(std::move(pair));
      } else {
        // A ready-made field in the place of a value loses its own key to the text before it.
        Field f = value.field();
        f.key = a.field().text;
        out.push_back(std::move(f));
      }
      i += 2;
    }
    // One record covers all the dropped pairs of a call.
    if (!invalid.empty()) {
      const Field one[] = {Structured("invalid", json::Value(std::move(invalid)))};
      Write(Level::Error, Msg("Ignored key-value pairs with non-string keys.", m.where), one);
    }
  }

  // A keyless field as a JSON value, for the report of dropped pairs.
  static json::Value jsonOf(const Field& f) {
    switch (f.kind) {
      case FieldKind::String:
      case FieldKind::ByteString:
      case FieldKind::Stack:
        return json::Value(f.text);
      case FieldKind::Int64:
      case FieldKind::Duration:
        return json::Value(f.integer);
      case FieldKind::Uint64:
        return json::Value(f.uinteger);
      case FieldKind::Bool:
        return json::Value(f.integer != 0);
      case FieldKind::Float64:
        return json::Value(f.number);
      case FieldKind::Float32:
        return json::Value(static_cast<float>(f.number));
      case FieldKind::Time:
        return json::Value(FormatRFC3339Nano(f.time));
      case FieldKind::Error:
        return json::Value(f.error.Text());
      case FieldKind::Any:
        return f.value ? *f.value : json::Value();
      case FieldKind::Skip:
        break;
    }
    return json::Value();
  }

  void emit(Level level, const Msg& m, std::span<const Field> fields) const {
    const Clock& clock = s_.clock ? *s_.clock : RealClock();
    Entry e;
    e.level = level;
    e.time = FromSysTime(clock.Now());
    e.caller = trimmedCaller(m.where);
    e.message = m.text;
    // The failure goes straight to standard error, as logging it would meet the same output again.
    // A failed write changes nothing else: finish still runs.
    if (base::Error err = s_.core->Write(e, fields)) {
      const std::string report = fmt::format("{} write error: {}\n", errorTime(e.time), err.Text());
      [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, report.data(), report.size());
    }
    finish(level, m);
  }

  // A panic raises and a fatal ends the process whether or not the filter let its record
  // through: the code after such a call relies on it not returning.
  void finish(Level level, const Msg& m) const {
    // The exception owns a copy of the text, because the message is only a view that may be gone
    // when it is caught.
    if (level == Level::Panic) throw PanicError(std::string(m.text));
    if (level == Level::Fatal) {
      // The local output is flushed; nothing waits for a remote one (a log service that does
      // not answer would hold the process up while its work goes on).
      (void)s_.core->SyncBeforeExit();
      // _Exit runs no exit handlers or static destructors, so threads still at work do not see
      // globals destroyed under them.
      std::_Exit(1);
    }
  }

  const State s_;
};

}  // namespace

LoggerPtr NewCoreLogger(CoreLoggerOptions options) {
  CoreLogger::State s;
  // The core must not be null: the logger calls it without a check.
  s.core = std::move(options.core);
  s.callerSkip = options.callerSkip;
  s.readContext = options.readContext;
  s.clock = options.clock;
  return std::make_shared<CoreLogger>(std::move(s));
}

}  // namespace base::log
