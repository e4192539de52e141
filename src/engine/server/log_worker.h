// The engine's local logging at start-up: the rotated JSON file logger in the log folder
// becomes the process's default logger. Shipping records to the log service and exporting
// traces and metrics are not part of this worker yet: Start and Stop only mark its lifetime.
#pragma once

#include <string>

#include "base/error/error.h"

namespace engine::server {

class LogWorker {
 public:
  void SetLogLevel(std::string level) { level_ = std::move(level); }
  // The base path of the log files: "<logPath>/datatransfer" gives "datatransfer.log".
  void SetLogPath(std::string path) { path_ = std::move(path); }
  // Builds the file logger (1 MB files, one backup kept for a day) and installs it.
  base::Error InitLogger();
  void Start() {}
  void Stop() {}

 private:
  std::string level_ = "info";
  std::string path_ = "datatransfer";
};

}  // namespace engine::server
