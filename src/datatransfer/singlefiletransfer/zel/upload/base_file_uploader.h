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

// The local file of one attempt, open: the attempt reads its SHA-1 and every part through this
// one descriptor.
struct localFile {
  base::fs::Fd fd;
  // The SHA-1 of the whole file as the attempt read it, where the task records none (a hosting
  // upload's, which announces none): what the checks of the attempt confirm its content by.
  std::string sha1;
  int Get() const { return fd.Get(); }
};

// A file of the task's folder that an earlier create may have made, found by what that create
// was made of.
struct earlierFile {
  std::string id, name;
  // The service's record says it was made by a create that declared what the earlier one did
  // (the local file's modification time beside its size and SHA-1): the task's own. Otherwise it
  // may be a file of the user's that holds the same bytes.
  bool made = false;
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
  // OpenLocalFile, for an attempt that sends what it reads. A file that is no longer the version
  // the task records (IsVersion) fails with ErrLocalFileChanged before anything goes to the
  // service. A task that records no version of the file (nothing was made of it, and its
  // planning did not find it) takes the file as it opens it, of the size its parts are planned
  // on.
  static base::Result<localFile> OpenForAttempt(const base::Context& ctx,
                                                model::TransferTask& task);
  // ErrLocalFileChanged when the file open as `file` is no longer the version the task records
  // (IsVersion; with the SHA-1 the attempt read, where the task records none); the error of the
  // check when the file cannot be read.
  static base::Error CheckVersion(const base::Context& ctx, const localFile& file,
                                  const model::TransferTask& task);

  // LocalSha1 = the SHA-1 of the file open as `fd`, 40 upper-case hexadecimal digits. An upload
  // made of the version the task records (MadeOfVersion) keeps the SHA-1 recorded of it, which
  // the open found still the file's.
  base::Error GetSha1(const base::Context& ctx, model::TransferTask& task, int fd) const;

  // Creates the cloud file unless an earlier run did; reports through the hooks
  // (OnFileCreated, then OnFileComplete for a rapid upload). CloudFileCreated says whether the
  // file is new, made by this task (not an overwritten or named file of the user). A file
  // that exists in the cloud without a rapid upload fails with ErrFileAlreadyExists before
  // any part is sent; a new upload whose IDs OnFileCreated could not store fails with the
  // hook's error before any part is sent, and a rapid upload's before it is complete.
  // A create that names no file is recorded as going (UnrecordedCreate, with the version of the
  // local file it is made of, OnCreating) before it goes, and the mark goes only on a known
  // outcome: the file's ID stored, or the service's refusal. A row so marked by an earlier create
  // whose file the row does not know first looks for that file (findEarlierFile), before any
  // create that can make one: found, it is the upload when the local file (`file`) is still the
  // version that create was made of, and otherwise, when the task made it, it gets the new
  // content as a new revision. A file the task did not make is never named in a create
  // (MayWriteInto).
  base::Error CreateFile(const base::Context& ctx, model::TransferTask& task,
                         const localFile& file) const;
  // Completes the cloud file and compares its content hash with LocalSha1 (ignoring case;
  // skipped when either is empty). On a mismatch the file is deleted, and forgotten, only
  // when the task made it (in this run or an earlier one): a file that existed before the
  // task is the user's and stays. The task is Completed only when the check has passed. A local
  // file that is no longer the version the upload is made of (CheckVersion) is not completed,
  // and a mismatch or a refusal of the parts that it explains fails with ErrLocalFileChanged.
  base::Error CompleteFile(const base::Context& ctx, model::TransferTask& task,
                           const localFile& file) const;
  // The progress listener given to the part transfer, bound to `task`.
  parttransfer::ProgressListen progressListener(model::TransferTask& task) const;
  void onPartUploadProgress(model::TransferTask& task, const model::PartPtr& part,
                            int64_t deltaSize) const;

  static bool isUploadStop(const base::Context& ctx) { return ctx.Done(); }

  // Hosting service: CloudFileID holds the file's path, CloudParentFileID its folder's.
  base::Error hostingCreateFile(const base::Context& ctx, model::TransferTask& task) const;
  // The local file is checked as CompleteFile checks it (CheckVersion): the service checks no
  // content.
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
  // Sets task.UnrecordedCreate to `unrecorded` and stores it with what the create is made of and
  // the file it names (OnCreating). A record that cannot be stored gives ErrCreateNotRecorded and
  // leaves the task's mark as it was, but for a clearing after a refusal (`needed` false), which
  // leaves the row marked and gives nothing.
  base::Error recordCreate(model::TransferTask& task, bool unrecorded, bool needed = true) const;
  // The version the earlier create of a marked row was made of: task.EarlierCreate, else the one
  // the task records.
  static model::LocalFileVersion earlierVersion(const model::TransferTask& task);
  // Looks in the task's folder for the complete file an earlier create (of earlierVersion) may
  // have made: of a name the row's mode
  // gives (NameModeGives), not in the recycle bin, of that version's size and SHA-1. Of several,
  // the one its record says that create made, else the one made last. A listing that cannot be
  // read is an error, never "none".
  base::Result<std::optional<earlierFile>> findEarlierFile(const base::Context& ctx,
                                                           const model::TransferTask& task) const;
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
