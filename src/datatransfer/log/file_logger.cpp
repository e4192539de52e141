/*
 * Builds loggers that write JSON lines to a rotating file. A level name and a path become a core
 * over that file; a logger is then put around the core and given ReadContextLog, through which
 * fields carried by a request context reach it. The clock is handed on as given to both the file
 * and the logger.
 */
#include "datatransfer/log/file_logger.h"

#include <memory>
#include <vector>

#include "datatransfer/log/rotating_file.h"

namespace datatransfer::log {

using base::log::Level;

// Only the two spellings listed match, so "Warn" gives Info.
Level ParseLevelName(std::string_view name) {
  if (name == "debug" || name == "DEBUG") return Level::Debug;
  if (name == "warn" || name == "WARN") return Level::Warn;
  if (name == "error" || name == "ERROR") return Level::Error;
  if (name == "dpanic" || name == "DPANIC") return Level::DPanic;
  if (name == "panic" || name == "PANIC") return Level::Panic;
  if (name == "fatal" || name == "FATAL") return Level::Fatal;
  return Level::Info;
}

base::log::EncoderConfig FileEncoderConfig() {
  base::log::EncoderConfig c;
  c.timeFormat = &base::log::FormatLocalRFC3339Nano;
  return c;
}

base::log::CorePtr NewDefaultCore(std::string_view levelName, std::string_view filePath,
                                  int maxSize, int maxBackups, int maxAgeDays,
                                  const base::Clock* clock) {
  RotatingFileOptions o;
  o.filename = std::string(filePath) + ".log";
  // Widened before multiplying: 4096 megabytes are 4294967296 bytes, too many for a 32-bit int.
  o.maxSizeBytes = static_cast<int64_t>(maxSize) * kMegabyte;
  o.maxBackups = maxBackups;
  o.maxAgeDays = maxAgeDays;
  o.clock = clock;
  return base::log::NewJSONCore(ParseLevelName(levelName), FileEncoderConfig(),
                                std::make_shared<RotatingFile>(std::move(o)));
}

base::log::ContextFields ReadContextLog(const base::Context& ctx) {
  base::log::ContextFields out;
  // Without a list under the key the result stays empty; otherwise the list is copied and the
  // context keeps its own.
  if (auto* fields = ctx.ValueAs<std::vector<base::log::Field>>(kContextLogKey)) {
    out.fields = *fields;
  }
  return out;
}

base::log::LoggerPtr NewFileLogger(base::log::CorePtr core, const base::Clock* clock) {
  base::log::CoreLoggerOptions o;
  o.core = std::move(core);
  o.callerSkip = 1;
  o.readContext = &ReadContextLog;
  o.clock = clock;
  return base::log::NewCoreLogger(std::move(o));
}

}  // namespace datatransfer::log
