#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fs/fs.h"
#include "base/log/field.h"
#include "base/log/log.h"
#include "datatransfer/model/log_value.h"
#include "datatransfer/singlefiletransfer/hash/sha1.h"
#include "datatransfer/singlefiletransfer/zel/upload/uploaders.h"
#include "datatransfer/utils/utils.h"

namespace datatransfer::singlefiletransfer::zel::upload {

namespace log = ::base::log;

namespace {

// The parts of an earlier upload that can no longer be trusted go back to the to-do list, in
// part-number order, to be sent to the new upload.
void resendCompletedParts(model::TransferTask& task) {
  for (model::PartPtr& p : task.CompletedPartList) {
    p->Completed = false;
    p->Etag.clear();
    p->MD5.clear();
    p->Crc64.clear();
    p->Url.clear();
    p->InternalUrl.clear();
    p->Error = {};
    task.ToDoPartList.push_back(std::move(p));
  }
  task.CompletedPartList.clear();
  model::SortByPartNumber(task.ToDoPartList);
}

}  // namespace

HostingModeUploader::HostingModeUploader(
    std::shared_ptr<baseFileUploader> base,
    std::vector<parttransfer::FilePartUploader> partUploaderList)
    : base_(std::move(base)), partUploaderList_(std::move(partUploaderList)) {}

base::Error HostingModeUploader::Upload(const base::Context& ctx, model::TransferTask& task) {
  auto [sctx, span] = datatransfer::utils::Start(ctx, "HostingModeUploader.Upload");
  datatransfer::utils::SpanScope scope(span);
  const UploadCallback& cb = base_->callback();
  if (auto done = base_->startCheck(task)) return *done;
  task.ParallelUpload = true;
  cb.OnUploadBegin(task);
  failureReport report(cb, task);
  return report([&]() -> base::Error {
    // Opened before anything goes to the service; every sender reads it.
    auto file = baseFileUploader::OpenForAttempt(sctx, task);
    if (!file) return file.error();
    const int fd = file->Get();
    // The SHA-1 of the version of the file this attempt is made of, read before any part goes
    // and held to the version the open found: the parts an earlier attempt sent and those this
    // one reads are of that version. A completion whose file then shows other metadata (a
    // chmod, a new link) is confirmed by it. Hashed as the parts went out, a part read before
    // its bytes were hashed, or one sent before the attempt, could be of another version than
    // the hash. It stays the attempt's: the service is told no hash.
    auto sha1 = hash::FileSha1(sctx, fd, task.LocalPath);
    if (!sha1) return baseFileUploader::isUploadStop(sctx) ? ErrUploadStop : sha1.error();
    if (base::Error err = baseFileUploader::CheckVersion(sctx, *file, task)) return err;
    file->sha1 = std::move(*sha1);
    // Parts stored by an earlier run count only while that run's upload still holds them;
    // otherwise a new upload is made and every part goes to it.
    const bool resume =
        !task.CompletedPartList.empty() && base_->hostingUploadStillHolds(sctx, task);
    if (!resume) {
      if (!task.CompletedPartList.empty()) resendCompletedParts(task);
      if (base::Error err = base_->hostingCreateFile(sctx, task)) return err;
    } else {
      log::Infof("HostingUploadResumed", {log::Any("Task", task)});
    }
    if (baseFileUploader::isUploadStop(sctx)) return ErrUploadStop;

    const parttransfer::ProgressListen listen = base_->progressListener(task);
    const size_t todo = task.ToDoPartList.size();
    const partUrlSource& urls = base_->HostingUrls();
    auto senders = partSenders(
        task, sctx, partUploaderList_.size(), 1, todo, [&](size_t i, const model::PartPtr& part) {
          // The part may have waited in the queue past its URL's life: a fresh URL for this
          // part alone, as the parts after it may be in other senders' hands.
          if (urls.IsExpired(*part)) {
            if (base::Error err = urls.RefreshPart(sctx, task, part)) return err;
          }
          return partUploaderList_[i].Upload(sctx, fd, task.LocalPath, part, listen,
                                             partOptions(part->Size));
        });

    for (size_t i = 0; i < task.ToDoPartList.size(); ++i) {
      const model::PartPtr part = task.ToDoPartList[i];
      if (urls.IsExpired(*part)) {
        if (base::Error err = urls.Refresh(sctx, task, i)) return err;
      }
      part->ActionID = task.ActionID;
      if (senders.Put(sctx, part)) return ErrUploadStop;
      if (baseFileUploader::isUploadStop(sctx)) return ErrUploadStop;
    }
    if (baseFileUploader::isUploadStop(sctx)) return ErrUploadStop;
    if (base::Error failed = senders.Finish().failed) return failed;
    if (static_cast<int64_t>(task.CompletedPartList.size()) == task.PartCount) {
      return base_->hostingCompleteFile(sctx, task, *file);
    }
    return ErrUploadStop;
  }());
}

}  // namespace datatransfer::singlefiletransfer::zel::upload
