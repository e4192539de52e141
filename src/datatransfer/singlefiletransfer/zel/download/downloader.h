// The parallel downloader: turns one cloud file into one local file.
//
// Task management plans a download task (its parts, part size, thread count; parts completed
// by an earlier run are kept and only the rest are to do), builds one DownloaderFactory per
// (domain, user) and runs Download on a worker's thread. The parts are fetched with ranged
// GETs into a temporary file beside the target (GetDownloadTempPath of the task), the CRC-64 of
// the whole file, combined from the parts', is checked against the cloud's, the file is flushed
// to disk and only then renamed into place, once the folder it lands in is found still at its
// path below the folder the user chose. Download returns only after every part thread has
// ended.
//
// The temporary file is the download's own: it is opened without following a link, and what is
// not a regular file with one name (a link, a FIFO or a device, another file's second name) is
// removed as a name and the file made afresh, so that no byte is written into another file.
// The part threads write into one descriptor of it, one write at a time (parttransfer::PartFile);
// the read-back, the flush and the check before the rename go through the same descriptor. Each
// part is fetched with a URL that is live when its request goes out. A stored part says its bytes
// were written, not that they reached the disk: parts stored by an earlier process (the system may
// have gone down since) are read back and checked against their CRC-64 before they are trusted, and
// fetched again where they do not match; after a failed write, truncate or flush of the file, so
// are all of them, whichever process wrote them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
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
namespace datatransfer::singlefiletransfer::zel::parttransfer {
class PartFile;
}

namespace datatransfer::singlefiletransfer::zel::download {

// The task was paused or its context ended.
inline const base::Error ErrDownloadStop = base::NewError("ErrDownloadStop");
// The combined CRC-64 of the parts differs from the cloud's; the target was left alone.
inline const base::Error ErrCRCNotMatch = base::NewError("ErrCRCNotMatch");
// The cloud's content hash (SHA-1) differs from that of what was downloaded; the target was
// left alone.
inline const base::Error ErrContentHashNotMatch = base::NewError("ErrContentHashNotMatch");
// The temporary file's path no longer names the file the download wrote (something replaced
// it while the parts were fetched): nothing was renamed into place.
inline const base::Error ErrTempFileReplaced = base::NewError("ErrTempFileReplaced");
// A folder is where the file is to land, and the name-conflict rule would replace it.
inline const base::Error ErrLocalPathIsFolder = base::NewError("ErrLocalPathIsFolder");
// A folder on the way from the folder the user chose to the file's is a symbolic link now, or
// not a folder, or the file's folder was moved or replaced while the file was downloaded: nothing
// was written, replaced or renamed into place below it.
inline const base::Error ErrLocalFolderReplaced = base::NewError("ErrLocalFolderReplaced");
// The name the rename was to take, another than the task's, could not be recorded
// (DownloadCallback::OnRenaming): nothing was renamed, and the temporary file keeps its bytes.
inline const base::Error ErrRenameNotRecorded = base::NewError("ErrRenameNotRecorded");

// The failures of the whole-file check: what was fetched is not the file that the task's record
// of the cloud file describes, and the cloud file may have changed since the record was read.
inline constexpr const base::Error* kWholeFileCheckErrors[] = {&ErrCRCNotMatch,
                                                               &ErrContentHashNotMatch};

// Whether a download that failed with `err` was refused for its target: it cannot go on as
// it stands, and a task that fails for good with it leaves no temporary file behind.
bool CannotGoOn(const base::Error& err);

// How the downloader reports to task management. All are set before the downloader is built
// and never changed. OnPartCompleted, and OnTaskCanceled for a part stopped by the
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
  // The rename is about to move the file to `localPath`, another name than the one the task
  // has recorded (task.RenamedPath, else task.LocalPath): the next free name under
  // "auto_rename". It records the name before the rename, so that a later attempt finds the
  // file there; an error stops the download before the rename (ErrRenameNotRecorded). Unset:
  // nothing is recorded. Download's thread.
  std::function<base::Error(model::TransferTask& task, const std::string& localPath)> OnRenaming;
};

class FileDownloader {
 public:
  virtual ~FileDownloader() = default;
  virtual base::Error Download(const base::Context& ctx, model::TransferTask& task) = 0;
};

class FileParallelDownloader : public FileDownloader {
 public:
  // `clock` tells when download URLs expire.
  FileParallelDownloader(std::shared_ptr<memorypool::MemoryPool> memPool,
                         std::shared_ptr<::zel::Zel> zel, std::shared_ptr<connpool::HttpConn> conn,
                         DownloadCallback callback, const base::Clock& clock = base::RealClock());
  ~FileParallelDownloader() override;

  // No error when the file is in place (or the task was complete already), ErrDownloadStop
  // when the task is paused or ctx ends, else the failure, which is also stored in task.Error
  // before OnTaskCanceled. Preconditions from planning: ToDoPartList holds the parts still to
  // fetch in part-number order (PartNumber, Offset, Size, ActionID), CompletedPartList the parts
  // finished earlier with their Crc64 and Size, PartCount the parts of the whole file,
  // RoutineCount at least 1.
  base::Error Download(const base::Context& ctx, model::TransferTask& task) override;

 private:
  class urlSource;
  // What tells a temporary file from another that later takes its name.
  struct fileKey {
    std::string actionID;
    uint64_t device = 0;
    uint64_t inode = 0;
    friend bool operator==(const fileKey&, const fileKey&) = default;
  };

  // Fetches the to-do parts on min(RoutineCount, parts) threads into `file`, each with a URL
  // from `urls` taken just before its request. Every thread has ended when this returns.
  base::Error fetchParts(const base::Context& ctx, model::TransferTask& task,
                         parttransfer::PartFile& file, const fileKey& key, urlSource& urls);
  void onPartProgress(model::TransferTask& task, const model::PartPtr& part, int64_t n) const;
  // Puts back among the parts to do every completed part that the temporary file (open as
  // `fd`, `fileSize` bytes) does not hold: the parts beyond its end, and those of an earlier
  // process whose bytes do not match their CRC-64. ErrDownloadStop when ctx ends while the file
  // is read.
  base::Error checkCompletedParts(const base::Context& ctx, model::TransferTask& task, int fd,
                                  const std::string& tempPath, int64_t fileSize,
                                  const fileKey& key);

  // The parts whose bytes this downloader wrote into a temporary file, or read back from it,
  // by temporary path: they are in the file for as long as the system runs and no write,
  // truncate or flush of it fails.
  std::set<int64_t> knownParts(const std::string& tempPath, const fileKey& key);
  void addKnownPart(const std::string& tempPath, const fileKey& key, int64_t partNumber);
  void forgetKnownParts(const std::string& tempPath);

  std::shared_ptr<::zel::Zel> zel;
  std::shared_ptr<connpool::HttpConn> conn;
  std::shared_ptr<memorypool::MemoryPool> memPool;
  DownloadCallback callback;
  const base::Clock* clock_;

  struct written {
    fileKey key;
    std::set<int64_t> parts;
  };
  std::mutex knownMu_;  // guards known_
  std::map<std::string, written> known_;
};

std::shared_ptr<FileParallelDownloader> NewFileParallelDownloader(
    std::shared_ptr<memorypool::MemoryPool> memPool, std::shared_ptr<::zel::Zel> zel,
    std::shared_ptr<connpool::HttpConn> conn, DownloadCallback callback,
    const base::Clock& clock = base::RealClock());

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
