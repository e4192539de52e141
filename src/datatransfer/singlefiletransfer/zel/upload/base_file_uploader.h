// The steps every uploader shares: the whole-file SHA-1, creating the cloud file (rapid upload,
// name conflicts), the sources of presigned part URLs, the part senders, progress accounting,
// stop detection and completing the file with its content-hash check; and the same steps
// against the hosting service. Internal to the upload package.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/time/clock.h"
#include "datatransfer/model/transfer_task.h"
#include "datatransfer/singlefiletransfer/zel/parttransfer/part_runner.h"
#include "datatransfer/singlefiletransfer/zel/parttransfer/part_transfer.h"
#include "datatransfer/singlefiletransfer/zel/upload/own_file.h"
#include "datatransfer/singlefiletransfer/zel/upload/part_url_source.h"
#include "datatransfer/singlefiletransfer/zel/upload/uploader.h"

namespace zelsdk::client {
struct CreateFileRequest;
struct CreateFileResponse;
}  // namespace zelsdk::client

namespace datatransfer::singlefiletransfer::zel::upload {

namespace parttransfer = ::datatransfer::singlefiletransfer::zel::parttransfer;

// The local file of one attempt: open, with what it was when it was opened. The attempt reads
// its SHA-1 and every part through this one descriptor.
struct localFile {
  base::fs::Fd fd;
  LocalFileState atOpen;
  int Get() const { return fd.Get(); }
};

class baseFileUploader {
 public:
  // `clock` tells when part URLs expire (see partUrlSource); it must outlive the uploader.
  baseFileUploader(std::shared_ptr<::zel::Zel> zel, UploadCallback callback,
                   const base::Clock& clock = base::RealClock());

  // The checks every Upload begins with: a paused task gets OnTaskCanceled (its Error left as
  // it is) and ErrUploadStop, a completed one OnFileComplete and no error. Nullopt: go on.
  std::optional<base::Error> startCheck(model::TransferTask& task) const;

  // Opens the task's local file for one attempt: a regular file, reached from the folder the
  // user chose without following a link (model::TransferTask::LocalRoot). The attempt reads its
  // SHA-1 and every part through this one descriptor, so that whatever takes the file's name
  // meanwhile is never read, and the bytes sent are those of one file.
  static base::Result<base::fs::Fd> OpenLocalFile(const model::TransferTask& task);
  // OpenLocalFile, for an attempt that sends what it reads: a file that is no longer the one
  // the task records (SameAsRecorded: what its create declares, or declared) fails with
  // ErrLocalFileChanged before anything goes to the service.
  static base::Result<localFile> OpenForAttempt(const model::TransferTask& task);
  // ErrLocalFileChanged when the file open as `file` changed (size or modification time) since
  // it was opened.
  static base::Error StillAsOpened(const localFile& file, const model::TransferTask& task);

  // LocalSha1 = the SHA-1 of the file open as `fd`, 40 upper-case hexadecimal digits. An upload
  // that goes on (its cloud file and upload ID stored) holds the SHA-1 its create announced in
  // LocalSha1: a file of other content fails with ErrLocalFileChanged and keeps it.
  base::Error GetSha1(const base::Context& ctx, model::TransferTask& task, int fd) const;

  // Creates the cloud file unless an earlier run did; reports through the hooks
  // (OnFileCreated, then OnFileComplete for a rapid upload). CloudFileCreated says whether the
  // file is new, made by this task (not an overwritten or named file of the user). A file
  // that exists in the cloud without a rapid upload fails with ErrFileAlreadyExists before
  // any part is sent; a new upload whose IDs OnFileCreated could not store fails with the
  // hook's error before any part is sent, and a rapid upload's before it is complete.
  // A create that names no file is recorded as going (UnrecordedCreate, OnCreating) before it
  // goes. A row so marked by an earlier create, whose file the row does not know, may have had
  // it carried out, a rapid upload's file complete at once: a complete file that the row's name
  // mode could have given, with the local content, is then taken as the upload, as a rapid
  // upload (see createAfterEarlierRun). A file the task did not make is never named in a
  // create (MayWriteInto).
  base::Error CreateFile(const base::Context& ctx, model::TransferTask& task) const;
  // Completes the cloud file and compares its content hash with LocalSha1 (ignoring case;
  // skipped when either is empty). On a mismatch the file is deleted, and forgotten, only
  // when the task made it (in this run or an earlier one): a file that existed before the
  // task is the user's and stays. The task is Completed only when the check has passed. A local
  // file that changed since `file` was opened is not completed, and a mismatch that it explains
  // (its content is no longer LocalSha1) fails with ErrLocalFileChanged.
  base::Error CompleteFile(const base::Context& ctx, model::TransferTask& task,
                           const localFile& file) const;
  // The progress listener given to the part transfer, bound to `task`.
  parttransfer::ProgressListen progressListener(model::TransferTask& task) const;
  void onPartUploadProgress(model::TransferTask& task, const model::PartPtr& part,
                            int64_t deltaSize) const;

  static bool isUploadStop(const base::Context& ctx) { return ctx.Done(); }

  // Hosting service: CloudFileID holds the file's path, CloudParentFileID its folder's.
  base::Error hostingCreateFile(const base::Context& ctx, model::TransferTask& task) const;
  // The local file is checked as CompleteFile checks it: the service checks no content.
  base::Error hostingCompleteFile(const base::Context& ctx, model::TransferTask& task,
                                  const localFile& file) const;
  // True when the upload of an earlier run still holds every part in CompletedPartList (same
  // numbers and ETags), so it can be resumed instead of started again.
  bool hostingUploadStillHolds(const base::Context& ctx, const model::TransferTask& task) const;

  // The part URLs of the drive service and of the hosting service.
  const partUrlSource& DriveUrls() const { return *driveUrls_; }
  const partUrlSource& HostingUrls() const { return *hostingUrls_; }

  const UploadCallback& callback() const { return callback_; }
  const std::shared_ptr<::zel::Zel>& zel() const { return zel_; }

  // Built by CreateFile; exposed for tests of the request's form.
  static zelsdk::client::CreateFileRequest getCreateFileRequest(const model::TransferTask& task);

 private:
  // One create call. `refused`, when given, says whether the service refused it (a status
  // below 500, or no call at all): it made no file.
  base::Error createFile(const base::Context& ctx, model::TransferTask& task,
                         const zelsdk::client::CreateFileRequest& req,
                         bool* refused = nullptr) const;
  // Sets task.UnrecordedCreate to `unrecorded` and stores it (OnCreating). A mark that cannot
  // be stored gives ErrCreateNotRecorded and leaves the task as it was; a clearing that cannot
  // be, nothing (the row stays marked).
  base::Error markCreate(model::TransferTask& task, bool unrecorded) const;
  // Whether the file open as `file` is not the one the upload holds: changed since it was
  // opened, or of another content than LocalSha1.
  static bool changedSinceOpened(const base::Context& ctx, const localFile& file,
                                 const model::TransferTask& task);
  // The create of a row whose earlier create (sending the content hash) may have made the file
  // with nothing stored of it. It goes with the name mode "refuse", which makes the upload as
  // any create does where the name is free, and otherwise names the file that holds the name. A
  // complete file with the local content (that file, or under a mode that lets the earlier
  // file stand beside it, one of a name the mode gives: the same, or under "auto_rename" a
  // numbered one) is taken as the upload (IsFinishedUpload); any other is left as it is, and
  // the create goes as the row's own mode says. Whether a file was taken.
  base::Result<bool> createAfterEarlierRun(const base::Context& ctx,
                                           model::TransferTask& task) const;
  // Whether the cloud file `fileID` is complete and holds the local file's content; a file whose
  // record cannot be read is not known to.
  bool holdsLocalFile(const base::Context& ctx, const model::TransferTask& task,
                      const std::string& fileID) const;
  // A complete file of a name the request's mode gives in its folder that holds the local
  // file's content, found in the folder's listing; empty for none, also when the listing cannot
  // be read.
  std::string findLocalFile(const base::Context& ctx, const model::TransferTask& task,
                            const zelsdk::client::CreateFileRequest& req) const;
  // A new upload whose IDs could not be stored is given up before any part goes to it: a
  // later attempt would not know it. A file the task made for it is removed. Gives `err`.
  base::Error dropUnrecorded(const base::Context& ctx, model::TransferTask& task,
                             const base::Error& err) const;
  static void handleCreateFileResponse(model::TransferTask& task,
                                       const zelsdk::client::CreateFileResponse& response);

  std::shared_ptr<::zel::Zel> zel_;
  UploadCallback callback_;
  std::shared_ptr<const partUrlSource> driveUrls_;
  std::shared_ptr<const partUrlSource> hostingUrls_;
};

// The part senders of one upload: `senders` workers by the upload's abort rule (every part
// handed over is sent, a failed part shows as a missing one), a fault of a sender logged as
// "PartSenderFault" and given as the part's error.
parttransfer::PartRunner partSenders(model::TransferTask& task, const base::Context& ctx,
                                     size_t senders, size_t partCapacity, size_t maxParts,
                                     parttransfer::PartRunner::RunFunc send);

// Arms the failure report of one Upload call: the result handed through it is kept, and when
// it is an error, task.Error is set to it (as StoredError gives it) and OnTaskCanceled is
// called as the call unwinds.
//   failureReport report(callback, task);
//   return report([&]() -> base::Error { ... }());
class failureReport {
 public:
  failureReport(const UploadCallback& callback, model::TransferTask& task)
      : callback_(callback), task_(task) {}
  base::Error operator()(base::Error result) {
    result_ = result;
    return result;
  }
  ~failureReport();
  failureReport(const failureReport&) = delete;
  failureReport& operator=(const failureReport&) = delete;

 private:
  const UploadCallback& callback_;
  model::TransferTask& task_;
  base::Error result_;
};

// The options every part upload is sent with: its body length and connection tracing.
parttransfer::Options partOptions(int64_t contentLength);

}  // namespace datatransfer::singlefiletransfer::zel::upload
