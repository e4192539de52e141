#include "datatransfer/taskmanager/worker/row_states.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/fs/fs.h"
#include "base/time/time.h"
#include "datatransfer/dao/file_transfer_task_dao.h"
#include "datatransfer/taskmanager/worker/scan_child.h"
#include "datatransfer/taskmanager/worker/workers.h"

namespace datatransfer::taskmanager::worker {
namespace {

// A fail reason is the text of the error that failed the row: the named error's own text, or
// that text followed by ": " and what it refused.
bool failedFor(const std::string& failReason, const base::Error& named) {
  const std::string& name = named.Text();
  return failReason == name ||
         (failReason.size() > name.size() && failReason.compare(0, name.size(), name) == 0 &&
          failReason[name.size()] == ':');
}

// What a folder scan refuses a child for.
const base::Error* const kRefusals[] = {&ErrCloudFileNameRefused, &ErrCloudFileNameTaken,
                                        &ErrLocalFileNameNotUTF8, &ErrLocalEntryUnreadable,
                                        &base::fs::ErrLocalFileNotRegular};

// Puts `later` on `into`: its values over those of `into`, and its conditions beside them.
void mergeInto(dao::UpdateTaskOption& into, const dao::UpdateTaskOption& later) {
  into.Merge(later);
  for (const auto& [key, value] : later.conditionMap()) into.AddCondition(key, value);
}

bool isRegularFile(const base::fs::Beneath& at) {
  struct stat st {};
  return ::fstatat(at.folder.Get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
}

}  // namespace

RowStates::RowStates(const base::Clock& clock, RetryDelay retryDelay,
                     std::chrono::milliseconds recordAgainAfter)
    : clock_(clock), retryDelay_(retryDelay), recordAgainAfter_(recordAgainAfter) {}

RowKind RowStates::KindOf(const model::TransferTask& row) {
  const model::TaskState state = row.GetState();
  if (state == model::TaskStaCompleted) return RowKind::Finished;
  if (row.IsDir && row.Action == model::ActionDownload &&
      failedFor(row.FailReason, ErrFolderListingLoop)) {
    return RowKind::ListingStandIn;
  }
  // Known by the reason, in whatever state a resolve or a resume left the row.
  for (const base::Error* refusal : kRefusals) {
    if (failedFor(row.FailReason, *refusal)) return RowKind::Refused;
  }
  if (state == model::TaskStateFail) return RowKind::Failed;
  return RowKind::Transfer;
}

base::Error RowStates::Recheck(model::TransferTask& row, dao::UpdateTaskOption& entry) {
  const base::Error still = base::NewError(row.FailReason);
  // The later child of a name: it goes only where the folder takes the next free name, which
  // the download then finds beside the file that holds the name.
  if (failedFor(row.FailReason, ErrCloudFileNameTaken)) {
    return row.CheckNameMode == "auto_rename" ? base::Error() : still;
  }
  // A name that cannot be a local one, or is not text, stays what it is; its row holds only
  // the name's shown form.
  if (!failedFor(row.FailReason, base::fs::ErrLocalFileNotRegular) &&
      !failedFor(row.FailReason, ErrLocalEntryUnreadable)) {
    return still;
  }
  // An entry that was not a regular file, or could not be looked at, may be one now. It is
  // looked at in its folder as the walk from the folder the user chose reaches it.
  auto at = base::fs::OpenParentBeneath(row.LocalRoot(), row.LocalPath);
  if (row.Action != model::ActionUpload) {
    return row.IsDir || !at || !isRegularFile(*at) ? still : base::Error();
  }
  const size_t slash = row.LocalPath.rfind('/');
  const std::string folder = slash == std::string::npos
                                 ? std::string()
                                 : row.LocalPath.substr(0, std::max<size_t>(slash, 1));
  UploadEntry now;
  if (at) {
    now = ExamineUploadEntry(at->folder.Get(), row.LocalRoot(), folder, at->name);
  } else {
    // A link on the way is refused for what it is; a way that is gone, as an entry that is.
    now.kind = base::Is(at.error(), base::fs::ErrLocalFileNotRegular) ? UploadEntry::Kind::Refused
                                                                      : UploadEntry::Kind::Gone;
    now.why = at.error();
  }
  switch (now.kind) {
    case UploadEntry::Kind::File:
      break;
    case UploadEntry::Kind::Folder:
      return FolderNow(row.LocalPath);
    case UploadEntry::Kind::Refused:
    case UploadEntry::Kind::Link:
      return now.why;
    case UploadEntry::Kind::Gone:
    case UploadEntry::Kind::Skipped:
      return base::WithText(ErrLocalEntryUnreadable,
                            ErrLocalEntryUnreadable.Text() + ": " + now.why.Text());
  }
  row.Size = now.size;
  row.CloudFileSize = 0;
  KeepSizeInRange(row);
  row.LocalModifyAt = now.modifyAt;
  entry.SetLocalFile({row.Size, row.CloudFileSize, row.LocalModifyAt});
  if (now.path != row.LocalPath) {
    row.SetLocalPath(now.path);
    entry.SetLocalPath(now.path);
  }
  if (!now.cloudName.empty()) row.CloudFileName = now.cloudName;
  return {};
}

bool RowStates::Due(const model::TransferTask& row) const {
  std::lock_guard lock(mu_);
  const auto it = held_.find(row.TaskID);
  const Held* h = it == held_.end() ? nullptr : &it->second;
  const dao::UpdateTaskOption* p = h && h->pending ? &*h->pending : nullptr;
  const model::TaskState state = p && p->State ? *p->State : row.State;
  if (state == model::TaskStateFail) return false;  // failed for good, though not stored so
  // Due once its time lies before now, as the store's own filter has it.
  if (h && h->due) return clock_.SteadyNow() > *h->due;
  if (state == model::TaskStaCompleted) return true;
  const model::Time next = p && p->NextRetryTime ? *p->NextRetryTime : row.NextRetryTime;
  if (next.IsZero()) return true;
  const auto now = clock_.Now();
  const auto at = base::ToSysTime(next.instant);
  if (!at || *at < now) return true;  // beyond what the clock can hold: not a time to wait for
  const int64_t retried = p && p->RetriedCount ? *p->RetriedCount : row.RetriedCount;
  // Further ahead than the delay that set it: written before the clock was set back.
  return *at - now > retryDelay_(std::max<int64_t>(retried - 1, 0));
}

void RowStates::Overlay(model::TransferTask& row) const {
  std::lock_guard lock(mu_);
  const auto it = held_.find(row.TaskID);
  if (it != held_.end() && it->second.pending) dao::ApplyUpdate(*it->second.pending, row);
}

base::Error RowStates::Write(const base::Context& ctx, dao::FileTransferTaskDao& store,
                             const std::string& taskID, const dao::UpdateTaskOption& update,
                             std::optional<std::chrono::milliseconds> dueIn) {
  std::lock_guard lock(mu_);
  base::Error err = writeLocked(ctx, store, taskID, update, true);
  if (base::Is(err, dao::ErrorTaskNotFound) && update.conditionMap().empty()) {
    return err;  // the row is gone: nothing is held for it
  }
  Held& h = held_[taskID];
  if (dueIn) {
    h.due = clock_.SteadyNow() + *dueIn;
  } else if (h.due && clock_.SteadyNow() > *h.due) {
    h.due.reset();  // the row was due and runs: the wait is over
  }
  tidyLocked(taskID);
  return err;
}

base::Error RowStates::TryWrite(const base::Context& ctx, dao::FileTransferTaskDao& store,
                                const std::string& taskID, const dao::UpdateTaskOption& update) {
  std::lock_guard lock(mu_);
  return writeLocked(ctx, store, taskID, update, false);
}

base::Error RowStates::writeLocked(const base::Context& ctx, dao::FileTransferTaskDao& store,
                                   const std::string& taskID, const dao::UpdateTaskOption& update,
                                   bool hold) {
  Held& h = held_[taskID];
  bool unmet = false;  // the row did not meet the conditions of the held write or the update
  if (h.pending) {
    dao::UpdateTaskOption w = *h.pending;
    mergeInto(w, update);
    const base::Error together = store.UpdateTask(dao::kDirectRowWrite, ctx, taskID, w);
    if (!together) {
      h.pending.reset();
      tidyLocked(taskID);
      return {};
    }
    unmet = base::Is(together, dao::ErrorTaskNotFound);
  }
  // Refused together with what is held (the store refuses what is held, or the row does not
  // meet the conditions of the one or of the other), the update goes alone.
  base::Error err = store.UpdateTask(dao::kDirectRowWrite, ctx, taskID, update);
  if (!err) {
    if (h.pending) {
      // Its values are the row's latest: the held write keeps only the others. When it was
      // the row's conditions that kept the two from going together, the held write's no
      // longer hold, and it goes.
      h.pending->Drop(update);
      if (unmet || !h.pending->HasValues()) h.pending.reset();
    }
  } else if (base::Is(err, dao::ErrorTaskNotFound)) {
    // A condition of the update that does not hold leaves what was held; a row that is gone
    // needs nothing.
    if (update.conditionMap().empty()) {
      held_.erase(taskID);
      return err;
    }
  } else if (hold) {
    if (!h.pending) h.pending.emplace();
    mergeInto(*h.pending, update);
  }
  tidyLocked(taskID);
  return err;
}

void RowStates::HoldRecord(const std::string& taskID) {
  std::lock_guard lock(mu_);
  held_[taskID].due = clock_.SteadyNow() + recordAgainAfter_;
}

void RowStates::Flush(const base::Context& ctx, dao::FileTransferTaskDao& store) {
  std::lock_guard lock(mu_);
  for (auto it = held_.begin(); it != held_.end();) {
    Held& h = it->second;
    if (h.pending) {
      // With its conditions: a held write that they no longer hold on goes.
      const bool conditioned = !h.pending->conditionMap().empty();
      base::Error err = store.UpdateTask(dao::kDirectRowWrite, ctx, it->first, *h.pending);
      if (!err || base::Is(err, dao::ErrorTaskNotFound)) h.pending.reset();
      if (base::Is(err, dao::ErrorTaskNotFound) && !conditioned) {
        it = held_.erase(it);  // the row is gone
        continue;
      }
    }
    if (!h.pending && !h.due) {
      it = held_.erase(it);
      continue;
    }
    ++it;
  }
}

void RowStates::Release(const std::string& taskID) {
  std::lock_guard lock(mu_);
  releaseLocked(taskID);
}

void RowStates::releaseLocked(const std::string& taskID) {
  const auto it = held_.find(taskID);
  if (it == held_.end()) return;
  Held& h = it->second;
  h.due.reset();
  if (h.pending && h.pending->State != model::TaskStaCompleted) h.pending.reset();
  tidyLocked(taskID);
}

base::Error RowStates::Resume(const base::Context& ctx, dao::FileTransferTaskDao& store,
                              const model::TransferTask& row) {
  std::lock_guard lock(mu_);
  releaseLocked(row.TaskID);
  return store.ResumeTask(dao::kDirectRowWrite, ctx, row);
}

base::Error RowStates::Resolve(const base::Context& ctx, dao::FileTransferTaskDao& store,
                               model::TransferTask& row) {
  std::lock_guard lock(mu_);
  releaseLocked(row.TaskID);
  return store.ResolveFailedTask(dao::kDirectRowWrite, ctx, row);
}

base::Error RowStates::ResolveAll(const base::Context& ctx, dao::FileTransferTaskDao& store) {
  std::lock_guard lock(mu_);
  if (base::Error err = store.ResolveAllFailedTask(ctx)) return err;
  // Rows failed for good whose failure the store did not take are failed rows all the same.
  std::vector<std::string> failed;
  for (const auto& [id, h] : held_) {
    if (h.pending && h.pending->State == model::TaskStateFail) failed.push_back(id);
  }
  for (const std::string& id : failed) {
    releaseLocked(id);
    auto row = store.GetTransferTask(ctx, id);
    if (row) (void)store.ResolveFailedTask(dao::kDirectRowWrite, ctx, *row);  // else as it says
  }
  return {};
}

void RowStates::Forget(const std::string& taskID) {
  std::lock_guard lock(mu_);
  held_.erase(taskID);
}

void RowStates::ForgetAll() {
  std::lock_guard lock(mu_);
  held_.clear();
}

void RowStates::SetReopenFolder(ReopenFolderFunc f) {
  std::lock_guard lock(mu_);
  reopenFolder_ = std::move(f);
}

base::Error RowStates::ReopenFolder(const base::Context& ctx,
                                    const model::TransferTask& standIn) const {
  ReopenFolderFunc f;
  {
    std::lock_guard lock(mu_);
    f = reopenFolder_;
  }
  if (!f) return base::NewError(standIn.FailReason);
  return f(ctx, standIn);
}

void RowStates::tidyLocked(const std::string& taskID) {
  const auto it = held_.find(taskID);
  if (it != held_.end() && !it->second.pending && !it->second.due) held_.erase(it);
}

}  // namespace datatransfer::taskmanager::worker
