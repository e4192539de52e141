// Record levels of the system's loggers.
#pragma once

#include <cstdint>
#include <string_view>

namespace base::log {

// A level filter passes a record whose level is at or above the filter's level.
enum class Level : int8_t {
  Debug = -1,
  Info = 0,
  Warn = 1,
  Error = 2,
  DPanic = 3,
  Panic = 4,
  Fatal = 5
};

// "DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC", "FATAL".
std::string_view LevelCapital(Level level);
// "debug", "info", "warn", "error", "dpanic", "panic", "fatal".
std::string_view LevelLower(Level level);

}  // namespace base::log
