// The parallel downloader: turns one cloud file into one local file.
//
// Task management plans a download task (its parts, part size, thread count; parts completed
// by an earlier run are kept and only the rest are to do), builds one DownloaderFactory per
// (domain, user) and runs Download on a worker's thread. The parts are fetched with ranged
// GETs into a temporary file beside the target (GetDownloadTempPath of the task), the CRC-64 of
// the whole file, combined from the parts', is checked against the cloud's, the file is flushed
// to disk and only then renamed into place. Download returns only after every part thread has
// ended.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "datatransfer/model/transfer_task.h"

namespace zel {
class Zel;
}

namespace datatransfer::singlefiletransfer::connpool {
class HttpConn;
}
namespace datatransfer::singlefiletransfer::memorypool {
class MemoryPool;
}

namespace datatransfer::singlefiletransfer::zel::download {

// The task was paused or its context ended.
inline const base::Error ErrDownloadStop = base::NewError("ErrDownloadStop");
// The combined CRC-64 of the parts differs from the cloud's; the target was left alone.
inline const base::Error ErrCRCNotMatch = base::NewError("ErrCRCNotMatch");
// The cloud's content hash (SHA-1) differs from that of what was downloaded; the target was
// left alone.
inline const base::Error ErrContentHashNotMatch = base::NewError("ErrContentHashNotMatch");

// How the downloader reports to task management. All five are set before the downloader is
// built and never changed. OnPartCompleted, and OnTaskCanceled for a part stopped by the
// context, run on part threads, several at once for one task; the others on Download's thread.
struct DownloadCallback {
  // Work starts on a task that is neither paused nor completed, before the URL is fetched.
  std::function<void(model::TransferTask& task)> OnDownloadBegin;
  // The temporary file exists (made now or left by an earlier run).
  std::function<void(model::TransferTask& task)> OnFileCreated;
  // A part is written and its CRC-64 known (Completed set); its row can be stored.
  std::function<void(model::TransferTask& task, const model::PartPtr& part)> OnPartCompleted;
  // The file is in place with a matching CRC-64 (or the task was complete already).
  std::function<void(model::TransferTask& task)> OnFileComplete;
  // The task was found paused, a part was stopped by the context, or the download failed
  // (task.Error set first).
  std::function<void(model::TransferTask& task)> OnTaskCanceled;
};

class FileDownloader {
 public:
  virtual ~FileDownloader() = default;
  virtual base::Error Download(const base::Context& ctx, model::TransferTask& task) = 0;
};

class FileParallelDownloader : public FileDownloader {
 public:
  FileParallelDownloader(std::shared_ptr<memorypool::MemoryPool> memPool,
                         std::shared_ptr<::zel::Zel> zel, std::shared_ptr<connpool::HttpConn> conn,
                         DownloadCallback callback);
  ~FileParallelDownloader() override;

  // No error when the file is in place (or the task was complete already), ErrDownloadStop
  // when the task is paused or ctx ends, else the failure, which is also stored in task.Error
  // before OnTaskCanceled. Preconditions from planning: ToDoPartList holds the parts still to
  // fetch in part-number order (PartNumber, Offset, Size, ActionID), CompletedPartList the parts
  // finished earlier with their Crc64 and Size, PartCount the parts of the whole file,
  // RoutineCount at least 1.
  base::Error Download(const base::Context& ctx, model::TransferTask& task) override;

 private:
  // Fetches the to-do parts on min(RoutineCount, parts) threads into the temporary file;
  // `url` gives the download URL for the next part (fetching a new one when it is about to
  // expire). Every thread has ended when this returns.
  base::Error fetchParts(const base::Context& ctx, model::TransferTask& task,
                         const std::string& tempPath,
                         const std::function<base::Result<std::string>()>& url);
  void onPartProgress(model::TransferTask& task, const model::PartPtr& part, int64_t n) const;

  std::shared_ptr<::zel::Zel> zel;
  std::shared_ptr<connpool::HttpConn> conn;
  std::shared_ptr<memorypool::MemoryPool> memPool;
  DownloadCallback callback;
};

std::shared_ptr<FileParallelDownloader> NewFileParallelDownloader(
    std::shared_ptr<memorypool::MemoryPool> memPool, std::shared_ptr<::zel::Zel> zel,
    std::shared_ptr<connpool::HttpConn> conn, DownloadCallback callback);

// The downloader of one user; every download task runs through it whatever its task type.
struct DownloaderFactory {
  std::shared_ptr<memorypool::MemoryPool> memPool;
  std::shared_ptr<connpool::HttpConn> conn;
  std::shared_ptr<::zel::Zel> zel;  // left empty: the downloader holds its own
  std::shared_ptr<FileParallelDownloader> parallelDownloader;

  std::shared_ptr<FileDownloader> GetDownloader(const base::Context& ctx) const;
};

std::shared_ptr<DownloaderFactory> NewDownloaderFactory(
    std::shared_ptr<memorypool::MemoryPool> memPool, std::shared_ptr<connpool::HttpConn> conn,
    std::shared_ptr<::zel::Zel> zel, DownloadCallback callback);

}  // namespace datatransfer::singlefiletransfer::zel::download
