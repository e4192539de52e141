/*
 * Installs a rotated file logger as the process's default; when a step fails, the default logger
 * stays as it was.
 */
#include "engine/server/log_worker.h"

#include <filesystem>

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "datatransfer/log/file_logger.h"

namespace engine::server {

base::Error LogWorker::InitLogger() {
  // "logs/datatransfer" gives "logs"; a bare "datatransfer" has no parent, so no folder is made.
  const auto dir = std::filesystem::path(path_).parent_path();
  if (!dir.empty()) {
    if (base::Error err = base::fs::MakeDirs(dir.string())) return err;
  }
  auto core = datatransfer::log::NewDefaultCore(level_, path_, 1, 1, 1);
  if (!core) return base::Errorf("cannot open the log file {}.log", path_);
  base::log::SetDefaultLogger(datatransfer::log::NewFileLogger(core));
  return {};
}

}  // namespace engine::server
