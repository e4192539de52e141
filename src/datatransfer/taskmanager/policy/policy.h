// Planning: how each single-file task is transferred (task type, part size, routine count,
// retry budget, the parts still to move), and the upload checks against the user's settings.
//
// One policy of each direction per task manager, shared by its manager and every worker of its
// direction; planning is repeatable on a stored task and keeps what an earlier run recorded.
// The three settings that change while others plan (parallel parts, largest file size, allowed
// extensions) are each read and written as a whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "datatransfer/model/transfer_part.h"
#include "datatransfer/model/transfer_task.h"
#include "datatransfer/singlefiletransfer/zel/upload/own_file.h"

namespace re2 {
class RE2;
}
namespace zel {
class Zel;
}
namespace zelsdk::client {
struct UploadPartInfo;
}

namespace datatransfer::taskmanager::policy {

inline constexpr int64_t B = 1;
inline constexpr int64_t KB = 1024 * B;
inline constexpr int64_t MB = 1024 * KB;
inline constexpr int64_t GB = 1024 * MB;
inline constexpr int64_t TB = 1024 * GB;
inline constexpr int64_t PB = 1024 * TB;
// The largest number of parts the service accepts for one file.
inline constexpr int64_t maxUploadPartCount = 10'000;
// The largest file the service holds: maxUploadPartCount parts of 5 GiB. The part-size ladders
// keep every file up to this size within maxUploadPartCount parts.
inline constexpr int64_t maxUploadFileSize = maxUploadPartCount * 5 * GB;

inline const base::Error ErrUploadSizeExceedLimit = base::NewError("ErrUploadSizeExceedLimit");
inline const base::Error ErrFileExtNotPermitted = base::NewError("ErrFileExtNotPermitted");
// A task whose size is below zero or above maxUploadFileSize: no file of the service has it.
inline const base::Error ErrFileSizeOutOfRange = base::NewError("ErrFileSizeOutOfRange");

// The part sizes and routine counts of the ladders.
int64_t UploadPartSize(int64_t size);
int64_t DownloadPartSize(int64_t size);
int64_t RoutineCount(int64_t size);

// True when the cloud part's size and ETag equal the local part's.
bool ValidateListedPart(const model::TransferPart& partFromTask,
                        const zelsdk::client::UploadPartInfo& partFromCloud);
// A completed upload part made of what the service holds.
model::PartPtr GetUploadPartFromCloudPath(const zelsdk::client::UploadPartInfo& partFromCloud);

class FileUploadPolicy {
 public:
  FileUploadPolicy(std::shared_ptr<zel::Zel> zel, int64_t smallFileSize, int64_t middleFileSize);
  ~FileUploadPolicy();

  // Plans an upload task in place. A task whose RetryReason is the parallel-not-supported
  // text turns parallel parts off for every later task of this policy. A size no file of the
  // service can have fails with ErrFileSizeOutOfRange (also stored in task.Error) before
  // anything is planned.
  base::Error InitTransferTask(const base::Context& ctx, model::TransferTask& task);
  // Plans the attempt a file worker is about to run on a stored upload: as InitTransferTask,
  // and what only an attempt does with what an earlier one left. An upload that goes on must be
  // into a file the task may write (upload::MayWriteInto), and of the version of the local file
  // it is made of (upload::IsVersion); otherwise it starts afresh. A task that names a cloud
  // file with no upload of its own is done when that file is its finished upload
  // (upload::IsFinishedUpload), and lets go of a file it may not write or that is in the
  // recycle bin. An upload planned afresh takes the local file as the kernel describes it now,
  // for its create to declare. A row whose create may have made a file keeps what that create
  // was made of in EarlierCreate, for the look after it.
  base::Error InitUploadAttempt(const base::Context& ctx, model::TransferTask& task);
  // The largest-size and allowed-extension checks; the error is also stored in task.Error.
  base::Error ValidateTask(const base::Context& ctx, model::TransferTask& task) const;
  // Reconciles an upload that has an upload ID with the parts the service holds.
  void ResumeUploadTask(const base::Context& ctx, model::TransferTask& task);

  void SetMaxFileSize(int64_t size) { maxFileSize_.store(size); }
  int64_t MaxFileSize() const { return maxFileSize_.load(); }
  // The expression (RE2 syntax) that the extension of an upload's file name, without its
  // point, must match as a whole. One that does not compile removes the check and is returned.
  base::Error SetAllowUploadFileCategoryRegexp(const std::string& regex);
  bool ParallelUpload() const { return parallelUpload_.load(); }

 private:
  base::Error plan(const base::Context& ctx, model::TransferTask& task, bool attempt);
  // The first two steps of InitUploadAttempt (see there); `stillRecorded` says whether the
  // local file is still the version the task records (none: it cannot be opened).
  void keepOnlyWhatMayGoOn(model::TransferTask& task, std::optional<bool> stillRecorded) const;
  bool namedFileIsDone(const base::Context& ctx, model::TransferTask& task) const;
  void setUploadTaskType(model::TransferTask& task) const;
  std::shared_ptr<const re2::RE2> whiteList() const;

  std::shared_ptr<zel::Zel> zel_;
  std::atomic<int64_t> maxFileSize_{-1};
  const int64_t smallFileSize_;
  const int64_t middleFileSize_;
  std::atomic<bool> parallelUpload_{true};
  const bool useInternalUrl_ = false;
  mutable std::mutex mu_;  // guards fileListWhiteList_
  std::shared_ptr<const re2::RE2> fileListWhiteList_;
};

class FileDownloadPolicy {
 public:
  explicit FileDownloadPolicy(int64_t smallFileSize) : smallFileSize_(smallFileSize) {}

  // Plans a download task in place; a size out of range fails as for an upload.
  base::Error InitTransferTask(const base::Context& ctx, model::TransferTask& task) const;
  base::Error ValidateTask(const base::Context&, model::TransferTask&) const { return {}; }

 private:
  const int64_t smallFileSize_;
  const bool useInternalUrl_ = false;
};

std::shared_ptr<FileUploadPolicy> NewFileUploadPolicy(std::shared_ptr<zel::Zel> zel,
                                                      int64_t smallFileSize,
                                                      int64_t middleFileSize);
std::shared_ptr<FileDownloadPolicy> NewFileDownloadPolicy(int64_t smallFileSize);

}  // namespace datatransfer::taskmanager::policy
