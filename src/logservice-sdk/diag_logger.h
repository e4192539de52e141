// The log-service client library's own diagnostics loggers: key-value (logfmt) or JSON lines,
// apart from the engine's Logger. A record is a list of elements alternating key and value; a
// call site gives it a level by putting "level" and "debug" / "info" / "warn" / "error" first.
//
// The package-wide logger is built once, on first use, from five environment variables
// (KSV_SDK_LOG_FILE_NAME, KSV_SDK_IS_JSON_TYPE, KSV_SDK_LOG_MAX_SIZE,
// KSV_SDK_LOG_FILE_BACKUP_COUNT, KSV_SDK_ALLOW_LOG_LEVEL); with none set it writes key-value lines
// to standard output without level filter. Writing never fails an operation: every caller
// ignores the write's error.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace logservicesdk {

class DiagLogger {
 public:
  virtual ~DiagLogger() = default;
  // Writes one record; `where` is the logging call, for the "caller" element.
  virtual base::Error Log(std::vector<std::string> elements,
                          std::source_location where = std::source_location::current()) const = 0;
};
using DiagLoggerPtr = std::shared_ptr<const DiagLogger>;

// Writes a record at `level` ("debug", "info", "warn", "error"): the level pair, then `elements`.
// The write's error is dropped on purpose: diagnostics never fail the work they describe.
void LogAt(const DiagLoggerPtr& logger, std::string_view level, std::vector<std::string> elements,
           std::source_location where = std::source_location::current());

// The library's debug switch: 0 unless a caller raises it. A debug-gated record names the level
// it needs and is written when that level is at most GlobalDebugLevel.
extern std::atomic<int> GlobalDebugLevel;
bool IsDebugLevelMatched(int level);

// Builds a diagnostics logger from the five settings (see the file comment for their meaning):
// an empty file name gives standard output without filter, time or caller; "stdout" gives
// standard output (JSON when isJsonType is "true"); any other name a rotating, compressed file
// (key-value lines when isJsonType is "true", JSON lines otherwise).
DiagLoggerPtr GenerateInnerLogger(std::string_view logFileName, std::string_view isJsonType,
                                  std::string_view logMaxSize, std::string_view logFileBackupCount,
                                  std::string_view allowLogLevel);

// GenerateInnerLogger of the five environment variables.
DiagLoggerPtr initDefaultKSVLogger();

// The package-wide diagnostics logger, made on first use from initDefaultKSVLogger.
const DiagLoggerPtr& Logger();

// The producer's logging settings (see ProducerConfig).
struct DiagLogSettings {
  std::string AllowLogLevel;
  std::string LogFileName;
  bool IsJsonType = false;
  int LogMaxSize = 0;     // megabytes; 0 becomes 10 when a file is used
  int LogMaxBackups = 0;  // 0 becomes 10 when a file is used
  bool LogCompress = false;
};

// The producer's diagnostics logger. Writes the corrected LogMaxSize and LogMaxBackups back.
DiagLoggerPtr logConfig(DiagLogSettings& settings);

// Keeps each record's elements in memory; for tests.
class MemoryDiagLogger final : public DiagLogger {
 public:
  base::Error Log(std::vector<std::string> elements,
                  std::source_location where = std::source_location::current()) const override;
  std::vector<std::vector<std::string>> Records() const;

 private:
  struct State;
  std::shared_ptr<State> state_;

 public:
  MemoryDiagLogger();
};

}  // namespace logservicesdk
