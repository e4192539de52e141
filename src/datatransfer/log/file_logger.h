// The engine's file loggers: JSON lines in size-rotated files of the log folder.
#pragma once

#include <string>
#include <string_view>

#include "base/log/core.h"
#include "base/log/level.h"
#include "base/log/logger.h"
#include "base/time/clock.h"

namespace datatransfer::log {

// Sizes are given in units of this many bytes.
inline constexpr int64_t kMegabyte = 1'048'576;

// The context key under which a request context may carry a list of fields
// (std::vector<base::log::Field>) for the file loggers' WithContext.
inline constexpr std::string_view kContextLogKey = "x-ovm-context-log";

// "debug"/"DEBUG", "warn"/"WARN", "error"/"ERROR", "dpanic"/"DPANIC", "panic"/"PANIC",
// "fatal"/"FATAL"; anything else is info.
base::log::Level ParseLevelName(std::string_view name);

// The file loggers' JSON encoding: local RFC 3339 timestamps with up to nine fraction digits.
base::log::EncoderConfig FileEncoderConfig();

// The JSON file core: a level filter from `levelName` and a rotating file at `filePath` + ".log"
// of at most `maxSize` megabytes, keeping `maxBackups` backups for `maxAgeDays` days.
base::log::CorePtr NewDefaultCore(std::string_view levelName, std::string_view filePath,
                                  int maxSize, int maxBackups, int maxAgeDays,
                                  const base::Clock* clock = nullptr);

// The fields a request context carries under kContextLogKey.
base::log::ContextFields ReadContextLog(const base::Context& ctx);

// A file logger over `core` (a file core, or a tee of one with other cores): caller skip 1,
// WithContext reading kContextLogKey.
base::log::LoggerPtr NewFileLogger(base::log::CorePtr core, const base::Clock* clock = nullptr);

}  // namespace datatransfer::log
