/*
 * Uploads a file either as one single part or as a list of parts sent strictly one after another.
 * Both paths check the start, open the file, hash it, create the remote file, send what is to do
 * and complete it, with stop checks between steps. A rapid upload ends after the create step with
 * nothing sent. The steps run inside a lambda, so whichever of them returns, its result goes
 * through the failure report.
 */
#include "base/log/field.h"
#include "base/log/log.h"
#include "datatransfer/model/log_value.h"
#include "datatransfer/singlefiletransfer/zel/upload/uploaders.h"
#include "datatransfer/utils/utils.h"

namespace datatransfer::singlefiletransfer::zel::upload {

namespace log = ::base::log;

namespace {

platform::trace::StartOptions taskSpanOptions(const model::TransferTask& task) {
  platform::trace::StartOptions o;
  o.attributes.push_back({"TaskID", task.TaskID});
  o.attributes.push_back({"ParentTaskID", task.ParentTaskID});
  return o;
}

}  // namespace

SmallFileUploader::SmallFileUploader(baseFileUploader base,
                                     parttransfer::FilePartUploader partUploader,
                                     std::shared_ptr<memorypool::MemoryPool> memPool)
    : base_(std::move(base)),
      partUploader_(std::move(partUploader)),
      memPool_(std::move(memPool)) {}

base::Error SmallFileUploader::Upload(const base::Context& ctx, model::TransferTask& task) {
  auto [sctx, span] =
      datatransfer::utils::Start(ctx, "SmallFileUploader.Upload", taskSpanOptions(task));
  datatransfer::utils::SpanScope scope(span);
  const UploadCallback& cb = base_.callback();
  // An outcome from startCheck is returned directly, without passing through the failure report
  // built below.
  if (auto done = base_.startCheck(task)) return *done;
  // The whole file is one part: a 5000-byte file gets PartSize 5000 and PartCount 1. Both are set
  // before the create step, which receives the task.
  task.PartSize = task.Size;
  task.PartCount = 1;
  failureReport report(cb, task);
  return report([&]() -> base::Error {
    if (baseFileUploader::isUploadStop(sctx)) return ErrUploadStop;
    cb.OnUploadBegin(task);
    auto file = baseFileUploader::OpenForAttempt(sctx, task);
    if (!file) return file.error();
    if (base::Error err = base_.GetSha1(sctx, task, file->Get())) return err;
    if (base::Error err = base_.CreateFile(sctx, task, *file)) return err;
    if (task.RapidUpload) return {};
    if (baseFileUploader::isUploadStop(sctx)) return ErrUploadStop;
    // With no part to send, only the completion is left; this also keeps front() below from being
    // called on an empty list.
    if (task.ToDoPartList.empty()) return base_.CompleteFile(sctx, task, *file);
    const model::PartPtr& part = task.ToDoPartList.front();
    part->ActionID = task.ActionID;
    if (base_.DriveUrls().IsExpired(*part)) {
      // The create reply's URL is still worth a try when the refresh fails; a stale one fails
      // the part transfer, which is what gets reported. Without one (an upload that goes on
      // after a restart had no create) the refresh's failure is the attempt's.
      if (base::Error err = base_.DriveUrls().Refresh(sctx, task, 0)) {
        log::Infof("SmallFileUrlRefreshFailed",
                   {log::String("TaskID", task.TaskID), log::Error(err)});
        if (part->Url.empty()) return err;
      }
    }
    if (base::Error err =
            partUploader_.Upload(sctx, file->Get(), task.LocalPath, part,
                                 base_.progressListener(task), partOptions(task.Size))) {
      return err;
    }
    // A stop that arrives during the transfer must still keep the file from being completed.
    if (baseFileUploader::isUploadStop(sctx)) return ErrUploadStop;
    return base_.CompleteFile(sctx, task, *file);
  }());
}

LargeFileSequenceUploader::LargeFileSequenceUploader(
    std::shared_ptr<baseFileUploader> base, parttransfer::FilePartUploader partUploader,
    std::shared_ptr<memorypool::MemoryPool> memPool)
    : base_(std::move(base)),
      partUploader_(std::move(partUploader)),
      memPool_(std::move(memPool)) {}

// Numbers must rise by exactly one: 3, 4, 5 passes, while 3, 5 and 3, 3 fail. The list may start
// at any number, and an empty list or a single part passes.
base::Error validatePartList(const model::PartList& parts) {
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i]->PartNumber != parts[i - 1]->PartNumber + 1) {
      return base::NewError("PartListNotSequential");
    }
  }
  return {};
}

// A gap inside either list is an error, but one between them is not. With parts 1 to 3 completed,
// a to-do list from 4 passes quietly and one from 5 passes with a warning.
base::Error partSequentialCheck(const model::TransferTask& task) {
  if (base::Error err = validatePartList(task.ToDoPartList)) {
    log::Warnf("TodoPartListNotSequential", {log::Any("Task", task)});
    return err;
  }
  if (base::Error err = validatePartList(task.CompletedPartList)) {
    log::Warnf("CompletePartListNotSequential", {log::Any("Task", task)});
    return err;
  }
  if (!task.ToDoPartList.empty() && !task.CompletedPartList.empty() &&
      task.ToDoPartList.front()->PartNumber != task.CompletedPartList.back()->PartNumber + 1) {
    // Logged and let through: the service checks the order of the parts it holds.
    log::Warnf("TodoPartListNotSequential", {log::Any("Task", task)});
  }
  return {};
}

base::Error LargeFileSequenceUploader::Upload(const base::Context& ctx, model::TransferTask& task) {
  auto [sctx, span] =
      datatransfer::utils::Start(ctx, "LargeFileSequenceUploader.Upload", taskSpanOptions(task));
  datatransfer::utils::SpanScope scope(span);
  const UploadCallback& cb = base_->callback();
  if (auto done = base_->startCheck(task)) return *done;
  cb.OnUploadBegin(task);
  failureReport report(cb, task);
  return report([&]() -> base::Error {
    // Comes before the file is opened or created, so it judges the lists as the task brought them.
    if (base::Error err = partSequentialCheck(task)) {
      log::Warnf("partSequentialCheck", {log::Any("Task", task)});
      return err;
    }
    auto file = baseFileUploader::OpenForAttempt(sctx, task);
    if (!file) return file.error();
    if (base::Error err = base_->GetSha1(sctx, task, file->Get())) return err;
    if (baseFileUploader::isUploadStop(sctx)) return ErrUploadStop;
    if (base::Error err = base_->CreateFile(sctx, task, *file)) return err;
    if (task.RapidUpload) return {};
    const parttransfer::ProgressListen listen = base_->progressListener(task);
    for (size_t i = 0; i < task.ToDoPartList.size(); ++i) {
      if (baseFileUploader::isUploadStop(sctx)) return ErrUploadStop;
      const model::PartPtr part = task.ToDoPartList[i];
      if (base_->DriveUrls().IsExpired(*part)) {
        // Refreshes from i on, up to 100 parts at a time: for 250 parts without URLs, if every
        // part gets one that stays valid, calls are made at i = 0, 100 and 200. Unlike the
        // small-file path, a failed refresh ends the upload even when an old URL is present.
        if (base::Error err = base_->DriveUrls().Refresh(sctx, task, i)) return err;
      }
      part->ActionID = task.ActionID;
      if (base::Error err = partUploader_.Upload(sctx, file->Get(), task.LocalPath, part, listen,
                                                 partOptions(part->Size))) {
        return err;
      }
      // Appended only after a successful send, so after a failure or a stop the list ends with the
      // last part that went through.
      task.CompletedPartList.push_back(part);
    }
    return base_->CompleteFile(sctx, task, *file);
  }());
}

}  // namespace datatransfer::singlefiletransfer::zel::upload
