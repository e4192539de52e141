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
const base::Error* const kRefusals[] = {
    &ErrCloudFileNameRefused, &ErrCloudFileNameTaken,    &ErrLocalFileNameNotUTF8,
    &ErrLocalEntryUnreadable, &ErrShortcutTargetOutside, &base::fs::ErrLocalFileNotRegular};

// Whether a folder's row stands for the folder (RowKind::FolderStandIn): its download's listing
// went round, or a scan refused it for what stood on the disk, which its own scan looks at
// again.
bool standsForFolder(const model::TransferTask& row) {
  if (row.Action == model::ActionDownload && failedFor(row.FailReason, ErrFolderListingLoop)) {
    return true;
  }
  return failedFor(row.FailReason, base::fs::ErrLocalFileNotRegular) ||
         failedFor(row.FailReason, ErrLocalEntryUnreadable);
}

using Writes = std::vector<dao::UpdateTaskOption>;

// Takes the values of `written`, the row's latest, out of the held writes; a write left without
// values goes, with its conditions.
void dropWritten(Writes& writes, const dao::UpdateTaskOption& written) {
  for (dao::UpdateTaskOption& w : writes) w.Drop(written);
  std::erase_if(writes, [](const dao::UpdateTaskOption& w) { return !w.HasValues(); });
}

// Puts `update` after the held writes. Without conditions, it goes whatever the row is, and so
// its values win over the earlier ones now. Two writes in a row with the same conditions are
// one (no write changes a column that its own conditions read).
void holdWrite(Writes& writes, const dao::UpdateTaskOption& update) {
  if (update.conditionMap().empty()) dropWritten(writes, update);
  if (!writes.empty() && writes.back().conditionMap() == update.conditionMap()) {
    writes.back().Merge(update);
  } else {
    writes.push_back(update);
  }
}

// The state the held writes leave the row in; none when they write none.
std::optional<model::TaskState> heldState(const Writes& writes) {
  std::optional<model::TaskState> state;
  for (const dao::UpdateTaskOption& w : writes) {
    if (w.State) state = w.State;
  }
  return state;
}

// A finished transfer's Completed is written without conditions: held, the row is finished.
bool finishes(const Writes& writes) {
  return std::any_of(writes.begin(), writes.end(), [](const dao::UpdateTaskOption& w) {
    return w.State == model::TaskStaCompleted && w.conditionMap().empty();
  });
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
  if (row.IsDir && standsForFolder(row)) return RowKind::FolderStandIn;
  // Known by the reason, in whatever state a resolve or a resume left the row.
  if (RefusedFor(row.FailReason)) return RowKind::Refused;
  if (state == model::TaskStateFail) return RowKind::Failed;
  return RowKind::Transfer;
}

bool RowStates::RefusedFor(const std::string& failReason) {
  return std::any_of(std::begin(kRefusals), std::end(kRefusals),
                     [&](const base::Error* refusal) { return failedFor(failReason, *refusal); });
}

base::Error RowStates::Recheck(model::TransferTask& row, dao::UpdateTaskOption& entry) {
  const base::Error still = base::NewError(row.FailReason);
  // The later child of a name: it goes only where the folder takes the next free name, which
  // the download then finds beside the file that holds the name.
  if (failedFor(row.FailReason, ErrCloudFileNameTaken)) {
    return row.CheckNameMode == "auto_rename" ? base::Error() : still;
  }
  // A name that cannot be a local one, or is not text, stays what it is; its row holds only
  // the name's shown form. A shortcut an upload's scan would not follow may lead elsewhere now
  // (it was rewritten, or the user chose a wider folder): it is read and followed again below.
  const bool shortcut =
      row.Action == model::ActionUpload && failedFor(row.FailReason, ErrShortcutTargetOutside);
  if (!failedFor(row.FailReason, base::fs::ErrLocalFileNotRegular) &&
      !failedFor(row.FailReason, ErrLocalEntryUnreadable) && !shortcut) {
    return still;
  }
  // An entry that was not a regular file, or could not be looked at, may be one now. It is
  // looked at in its folder as the walk from the folder the user chose reaches it, and a
  // shortcut is followed by the scan's own rule, against that folder.
  auto at = base::fs::OpenParentBeneath(row.LocalRoot(), row.LocalPath);
  if (row.Action != model::ActionUpload) {
    if (row.IsDir || !failedFor(row.FailReason, base::fs::ErrLocalFileNotRegular)) {
      return row.IsDir || !at || !isRegularFile(*at) ? still : base::Error();
    }
    // What stood at the download's name is looked at by the rule the scan refused it by: the
    // child goes where that rule takes it now, and is refused for what stands there otherwise.
    // A link or anything but a folder on the way is refused for what it is; a way the walk
    // cannot take otherwise (a folder that is gone) holds nothing at the name, and the
    // download's own steps meet it.
    if (!at) {
      return base::Is(at.error(), base::fs::ErrLocalFileNotRegular) ? at.error() : base::Error();
    }
    return TakenLocally(at->folder.Get(), at->name, row.LocalPath, false);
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
  // The entry as it is now; nothing has been made of any version of it.
  row.SetVersion({row.Size, now.modifyAt, {}, 0, 0, ""});
  entry.SetLocalVersion(row);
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
  std::optional<model::TransferTask> overlaid;
  if (h && !h->writes.empty()) {
    overlaid.emplace(row);
    overlayLocked(*overlaid);
  }
  const model::TransferTask& r = overlaid ? *overlaid : row;
  if (r.State == model::TaskStateFail) return false;  // failed for good, though not stored so
  // Due once its time lies before now, as the store's own filter has it.
  if (h && h->due) return clock_.SteadyNow() > *h->due;
  if (r.State == model::TaskStaCompleted) return true;
  if (r.NextRetryTime.IsZero()) return true;
  const auto now = clock_.Now();
  const auto at = base::ToSysTime(r.NextRetryTime.instant);
  if (!at || *at < now) return true;  // beyond what the clock can hold: not a time to wait for
  // Further ahead than the delay that set it: written before the clock was set back.
  return *at - now > retryDelay_(std::max<int64_t>(r.RetriedCount - 1, 0));
}

void RowStates::Overlay(model::TransferTask& row) const {
  std::lock_guard lock(mu_);
  overlayLocked(row);
}

void RowStates::overlayLocked(model::TransferTask& row) const {
  const auto it = held_.find(row.TaskID);
  if (it == held_.end()) return;
  for (const dao::UpdateTaskOption& w : it->second.writes) {
    if (dao::MeetsConditions(w, row)) dao::ApplyUpdate(w, row);
  }
}

base::Error RowStates::Write(const base::Context& ctx, dao::FileTransferTaskDao& store,
                             const std::string& taskID, const dao::UpdateTaskOption& update,
                             std::optional<std::chrono::milliseconds> dueIn) {
  std::lock_guard lock(mu_);
  bool gone = false;
  base::Error err = writeLocked(ctx, store, taskID, update, true, gone);
  if (gone) return err;  // nothing is held for a row that is gone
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
  bool gone = false;
  return writeLocked(ctx, store, taskID, update, false, gone);
}

base::Error RowStates::writeLocked(const base::Context& ctx, dao::FileTransferTaskDao& store,
                                   const std::string& taskID, const dao::UpdateTaskOption& update,
                                   bool hold, bool& gone) {
  Held& h = held_[taskID];
  if (!h.writes.empty()) {
    Writes all = h.writes;
    all.push_back(update);
    auto together = store.UpdateTaskInOrder(dao::kDirectRowWrite, ctx, taskID, all);
    if (together) {
      h.writes.clear();
      tidyLocked(taskID);
      return together->back() ? base::Error() : dao::ErrorTaskNotFound;
    }
    if (base::Is(together.error(), dao::ErrorTaskNotFound)) {
      gone = true;
      held_.erase(taskID);
      return together.error();
    }
    // Refused together (the store refuses what is held, or the update): the update goes alone.
  }
  base::Error err = store.UpdateTask(dao::kDirectRowWrite, ctx, taskID, update);
  if (!err) {
    dropWritten(h.writes, update);  // its values are the row's latest
  } else if (base::Is(err, dao::ErrorTaskNotFound)) {
    // A condition of the update that does not hold leaves what was held; a row that is gone
    // needs nothing.
    if (update.conditionMap().empty()) {
      gone = true;
      held_.erase(taskID);
      return err;
    }
  } else if (hold) {
    holdWrite(h.writes, update);
  }
  tidyLocked(taskID);
  return err;
}

void RowStates::HoldOff(const std::string& taskID) {
  std::lock_guard lock(mu_);
  held_[taskID].due = clock_.SteadyNow() + recordAgainAfter_;
}

void RowStates::HoldRecord(const std::string& taskID, model::HistoryEntry entry) {
  std::lock_guard lock(mu_);
  Held& h = held_[taskID];
  h.due = clock_.SteadyNow() + recordAgainAfter_;
  h.entry = std::move(entry);
}

std::optional<model::HistoryEntry> RowStates::HeldEntry(const std::string& taskID) const {
  std::lock_guard lock(mu_);
  const auto it = held_.find(taskID);
  if (it == held_.end()) return std::nullopt;
  return it->second.entry;
}

void RowStates::Flush(const base::Context& ctx, dao::FileTransferTaskDao& store) {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(held_.size());
  for (const auto& [id, h] : held_) ids.push_back(id);
  for (const std::string& id : ids) (void)flushLocked(ctx, store, id);  // refused: held on
}

void RowStates::releaseLocked(const std::string& taskID) {
  const auto it = held_.find(taskID);
  if (it == held_.end()) return;
  Held& h = it->second;
  h.due.reset();
  if (!finishes(h.writes)) h.writes.clear();
  tidyLocked(taskID);
}

base::Error RowStates::Pause(const base::Context& ctx, dao::FileTransferTaskDao& store,
                             const model::TransferTask& row) {
  std::lock_guard lock(mu_);
  model::TransferTask now = row;
  overlayLocked(now);
  if (KindOf(now) == RowKind::Finished) return {};  // only its record is left to write
  dao::UpdateTaskOption pause;
  pause.SetIsPaused(true);
  bool gone = false;
  return writeLocked(ctx, store, row.TaskID, pause, false, gone);
}

base::Error RowStates::PauseAll(const base::Context& ctx, dao::FileTransferTaskDao& store,
                                std::optional<model::TransferAction> action) {
  std::lock_guard lock(mu_);
  std::vector<std::string> finished;
  for (const auto& [id, h] : held_) {
    if (finishes(h.writes)) finished.push_back(id);
  }
  // A held Processing mark of a row paused now is left out by its own condition.
  return store.PauseAll(dao::kDirectRowWrite, ctx, action, finished);
}

base::Error RowStates::Resume(const base::Context& ctx, dao::FileTransferTaskDao& store,
                              const model::TransferTask& row) {
  std::lock_guard lock(mu_);
  // A pause is never held: the store's flag is the row's. A row that is not paused keeps what
  // it is, and what is held for it.
  bool resumed = false;
  if (base::Error err = store.ResumeTask(dao::kDirectRowWrite, ctx, row, &resumed)) return err;
  if (resumed) releaseLocked(row.TaskID);
  return {};
}

base::Error RowStates::Resolve(const base::Context& ctx, dao::FileTransferTaskDao& store,
                               model::TransferTask& row) {
  std::lock_guard lock(mu_);
  model::TransferTask now = row;
  overlayLocked(now);
  // Only a failed row is resolved: one that runs, waits its retry or is finished keeps its
  // state, and what is held for it.
  if (now.GetState() != model::TaskStateFail) return {};
  return resolveLocked(ctx, store, row);
}

base::Error RowStates::resolveLocked(const base::Context& ctx, dao::FileTransferTaskDao& store,
                                     model::TransferTask& row) {
  // A failure the store has not taken goes first, so that the store's resolve finds the row
  // failed; refused, nothing changes.
  if (base::Error err = flushLocked(ctx, store, row.TaskID)) return err;
  bool resolved = false;
  if (base::Error err = store.ResolveFailedTask(dao::kDirectRowWrite, ctx, row, &resolved)) {
    return err;
  }
  if (resolved) releaseLocked(row.TaskID);
  return {};
}

base::Error RowStates::flushLocked(const base::Context& ctx, dao::FileTransferTaskDao& store,
                                   const std::string& taskID) {
  const auto it = held_.find(taskID);
  if (it == held_.end()) return {};
  if (!it->second.writes.empty()) {
    // Each with its own conditions: a write whose conditions the row no longer meets is left
    // out, and the others go.
    auto written = store.UpdateTaskInOrder(dao::kDirectRowWrite, ctx, taskID, it->second.writes);
    if (!written) {
      if (base::Is(written.error(), dao::ErrorTaskNotFound)) held_.erase(it);  // the row is gone
      return written.error();
    }
    it->second.writes.clear();
  }
  tidyLocked(taskID);
  return {};
}

base::Error RowStates::ResumeAll(const base::Context& ctx, dao::FileTransferTaskDao& store,
                                 std::optional<model::TransferAction> action) {
  std::lock_guard lock(mu_);
  std::vector<std::string> resumed;
  if (base::Error err = store.ResumeAll(dao::kDirectRowWrite, ctx, action, &resumed)) return err;
  for (const std::string& id : resumed) releaseLocked(id);
  return {};
}

base::Error RowStates::ResolveAll(const base::Context& ctx, dao::FileTransferTaskDao& store) {
  std::lock_guard lock(mu_);
  std::vector<std::string> resolved;
  if (base::Error err = store.ResolveAllFailedTask(dao::kDirectRowWrite, ctx, &resolved)) {
    return err;
  }
  for (const std::string& id : resolved) releaseLocked(id);
  // Rows failed for good whose failure the store did not take are failed rows all the same.
  std::vector<std::string> failed;
  for (const auto& [id, h] : held_) {
    if (heldState(h.writes) == model::TaskStateFail) failed.push_back(id);
  }
  base::Error first;
  for (const std::string& id : failed) {
    auto row = store.GetTransferTask(ctx, id);
    base::Error err = row ? resolveLocked(ctx, store, *row) : row.error();
    if (base::Is(err, dao::ErrorTaskNotFound)) {
      held_.erase(id);  // the row is gone
    } else if (err && !first) {
      first = err;  // the held failure stays
    }
  }
  return first;
}

base::Error RowStates::DeleteAll(const base::Context& ctx, dao::FileTransferTaskDao& store,
                                 std::vector<dao::DeletedTask>* removed) {
  std::lock_guard lock(mu_);
  if (base::Error err = store.DeleteAll(dao::kDirectRowWrite, ctx, removed)) return err;
  held_.clear();
  return {};
}

void RowStates::Forget(const std::string& taskID) {
  std::lock_guard lock(mu_);
  held_.erase(taskID);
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
  if (it != held_.end() && holdsNothing(it->second)) held_.erase(it);
}

}  // namespace datatransfer::taskmanager::worker
