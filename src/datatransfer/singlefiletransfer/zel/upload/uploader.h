// The uploaders: each turns one local file into one cloud file.
//
// Task management builds one UploaderFactory per (domain, user), hands every upload task to the
// uploader GetUploader picks, and learns what happens through the five hooks of the
// UploadCallback it fills in. The factory and its uploaders keep no per-task state: all of it
// lives in the TransferTask, so one uploader serves any number of tasks at once (each task is
// uploaded by one caller at a time). Upload returns only after every thread it started has
// ended, so nothing writes into the task once it has returned.
#pragma once

#include <functional>
#include <memory>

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

namespace datatransfer::singlefiletransfer::zel::upload {

// The upload stopped because the task was paused or its context ended before it finished.
inline const base::Error ErrUploadStop = base::NewError("ErrUploadStop");
// The completed cloud file's content hash differs from the local SHA-1; the cloud file this
// upload created has been deleted.
inline const base::Error ErrSha1NotMatch = base::NewError("ShaNotMatch");
// The service reports that a file of that name exists and did not complete the upload from
// content it holds; nothing was sent.
inline const base::Error ErrFileAlreadyExists = base::NewError("ErrFileAlreadyExists");
// The local file is no longer the version the upload is made of (IsVersion): what was sent of
// it is not completed.
inline const base::Error ErrLocalFileChanged = base::NewError("ErrLocalFileChanged");
// That a create was about to go could not be recorded (OnCreating), so it was not sent.
inline const base::Error ErrCreateNotRecorded = base::NewError("ErrCreateNotRecorded");

// What an upload that ended with `err` leaves in its task's Error: a part transfer stopped by
// the context (a pause, a cancel) is a stop of the upload, ErrUploadStop; anything else as it
// is.
base::Error StoredError(const base::Error& err);

// How the uploaders report to task management. All five are set before the factory is built
// and never changed. OnPartCompleted runs on the part-sending threads, several at once for one
// task in parallel and hosting uploads; the others run on the thread that runs Upload.
struct UploadCallback {
  // Work starts on a task that is neither paused nor completed.
  std::function<void(model::TransferTask& task)> OnUploadBegin;
  // A new cloud upload exists: CloudFileID and ActionID are set and are to be stored. An
  // error says they could not be: a later attempt would not know the upload, so it is given
  // no part, and the upload ends with that error.
  std::function<base::Error(model::TransferTask& task)> OnFileCreated;
  // One part is stored in the cloud (Etag, Crc64, Completed set); its row can be stored.
  std::function<void(model::TransferTask& task, const model::PartPtr& part)> OnPartCompleted;
  // The cloud file is complete.
  std::function<void(model::TransferTask& task)> OnFileComplete;
  // The upload ended without success; task.Error holds the reason, except for a task that was
  // found paused, whose Error is left as it was.
  std::function<void(model::TransferTask& task)> OnTaskCanceled;
  // What a create about to go is made of is to be stored, in one write: task.UnrecordedCreate
  // (set: the create may make a cloud file; cleared: the service refused the create that set
  // it, or the file an earlier create made is known), the version of the local file
  // (TransferTask::Version) and the cloud file the create names. An error says it could not
  // be: the create is not sent and the upload ends with ErrCreateNotRecorded (after a refusal
  // it changes nothing: the row stays marked). Unset: nothing is recorded and every create goes.
  std::function<base::Error(model::TransferTask& task)> OnCreating;
};

// One uploader.
class FileUploader {
 public:
  virtual ~FileUploader() = default;
  // No error when the cloud file is complete (also for a task that was complete already and
  // for a rapid upload), ErrUploadStop when the task is paused or ctx ends, else the failure,
  // which is also stored in task.Error before OnTaskCanceled.
  virtual base::Error Upload(const base::Context& ctx, model::TransferTask& task) = 0;
};

// The four uploaders of one user, sharing the user's pools, drive-service wrapper and hooks.
class UploaderFactory {
 public:
  // `clock` tells when part URLs expire; it must outlive the factory.
  UploaderFactory(std::shared_ptr<memorypool::MemoryPool> memPool,
                  std::shared_ptr<connpool::HttpConn> conn, std::shared_ptr<::zel::Zel> zel,
                  UploadCallback callback, const base::Clock& clock = base::RealClock());
  ~UploaderFactory();
  UploaderFactory(const UploaderFactory&) = delete;
  UploaderFactory& operator=(const UploaderFactory&) = delete;

  // The hosting-mode uploader for DomainMode 1; otherwise by TaskType: 0 sequential, 1 single
  // part, any other value parallel. `ctx` is not used.
  std::shared_ptr<FileUploader> GetUploader(const base::Context& ctx,
                                            const model::TransferTask& task) const;

 private:
  std::shared_ptr<memorypool::MemoryPool> memPool;
  std::shared_ptr<connpool::HttpConn> conn;
  std::shared_ptr<FileUploader> smallFileUploader;
  std::shared_ptr<FileUploader> largeSeqFileUploader;
  std::shared_ptr<FileUploader> largeParallelFileUploader;
  std::shared_ptr<FileUploader> HostingModeUploader;
};

std::shared_ptr<UploaderFactory> NewUploaderFactory(std::shared_ptr<memorypool::MemoryPool> memPool,
                                                    std::shared_ptr<connpool::HttpConn> conn,
                                                    std::shared_ptr<::zel::Zel> zel,
                                                    UploadCallback callback,
                                                    const base::Clock& clock = base::RealClock());

}  // namespace datatransfer::singlefiletransfer::zel::upload
