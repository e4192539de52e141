/*
 * Maps each log level to its fixed name, in capitals for the encoded record and in lower case as a
 * second form. The views point to string literals, so they stay valid for the whole run.
 */
#include "base/log/level.h"

namespace base::log {

std::string_view LevelCapital(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    case Level::DPanic:
      return "DPANIC";
    case Level::Panic:
      return "PANIC";
    case Level::Fatal:
      return "FATAL";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "INFO";
}

std::string_view LevelLower(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::DPanic:
      return "dpanic";
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
  }
  return "info";
}

}  // namespace base::log
