// A log file rotated by size, with old backups removed in the background.
//
// The file is opened on the first write. A record that would take it past the largest size
// first moves it to a backup in the same folder named by the file's name without its
// extension, a hyphen, the rotation time in UTC ("2006-01-02T15-04-05.000") and the extension;
// writing goes on in a fresh file. After each rotation, and when the file is first opened, a
// clean-up on the file's own thread (one run at a time) removes the backups beyond the newest
// `maxBackups` and those whose name time is more than `maxAgeDays` old.
//
// New folders are made 0700 and new files 0600: logs name users and files.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/log/core.h"
#include "base/time/clock.h"
#include "base/time/time.h"

namespace datatransfer::log {

struct RotatingFileOptions {
  std::string filename;  // the file's path, extension included
  int64_t maxSizeBytes = 0;
  int maxBackups = 0;                  // 0: keep every backup (subject to the age limit)
  int maxAgeDays = 0;                  // 0: no age limit
  const base::Clock* clock = nullptr;  // none: the real clock
};

class RotatingFile final : public base::log::WriteSyncer {
 public:
  explicit RotatingFile(RotatingFileOptions options);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // One record: refused when longer than the largest size; rotates first when needed.
  base::Error Write(std::string_view bytes) override;
  // The writer has nothing of its own to flush.
  base::Error Sync() override;

  // Waits until no clean-up is asked for or running; false when `timeout` passed first.
  bool WaitCleanupsDone(std::chrono::milliseconds timeout);

 private:
  base::Error openExistingOrNew(size_t writeLen);
  base::Error openNew();
  base::Error rotate();
  void requestCleanup();
  void cleanupLoop(std::stop_token stop);
  void cleanup();

  const RotatingFileOptions options_;
  const base::Clock& clock_;

  std::mutex mu_;  // guards fd_ and size_: one record at a time reaches the file
  base::fs::Fd fd_;
  int64_t size_ = 0;

  std::mutex cleanupMu_;  // guards cleanupPending_ and cleanupRunning_
  std::condition_variable_any cleanupCv_;
  bool cleanupPending_ = false;
  bool cleanupRunning_ = false;
  std::jthread cleaner_;  // last: stopped and joined before the members above go
};

// The backup name of `filename` for a rotation at `t`.
std::string BackupName(std::string_view filename, base::UnixTime t);

}  // namespace datatransfer::log
