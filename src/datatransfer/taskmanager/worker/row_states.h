// What one side of a user's task manager knows of its task rows beyond what its store holds,
// and the one place that tells what a row is and when it may run.
//
// The store can refuse a write (a full disk, an I/O error), and what the refused write would
// have said still rules what happens to the row next: a failed attempt waits its retry delay,
// a task failed for good is not run again, a finished transfer is only recorded and never
// transferred again. RowStates holds such outcomes until the store takes them (each later
// write of the row carries them, and every pass tries them again), and puts them on the row
// wherever the row is read: the schedulers' passes ask it whether a listed row is due, the file
// workers ask it what a row is before they run it, the side writes the outcome of every attempt
// through it, and the listings shown to the app see the row as it is.
//
// It is the one way task rows are written: the Processing mark, an upload's new IDs, a
// download's new cloud record, the pause, the resume, the resolve and the outcome of one row, and
// the pause, resume, resolve and delete of every row at once. So what it holds of a row goes out
// with the row's next write, the later value of each field winning, and never after it (the
// store's direct writes name dao::DirectRowWrite). Only outcomes are held: what begins work (a
// Processing mark, an upload's new IDs) is written or refused, never held, for nothing is begun
// that the store does not know of. Each held write keeps its own conditions, and they guard only
// the values written with it: a later write of those values leaves the condition behind, and an
// outcome is never dropped because an earlier write's condition no longer holds. A finished row
// (held or stored Completed) stays finished: a pause, of the row or of every row, leaves it to be
// recorded, and a resume or resolve keeps its Completed; its history entry waits here until the
// row's Completed is stored. What the store refuses of a pause, resume, resolve or delete changes
// nothing that is held.
//
// A retry's due time is kept on the steady clock. A row of an earlier run has only the wall
// clock's time stored; one that lies further ahead than the row's own retry delay was written
// before the clock was set back, and is due now. So no clock step holds a retry longer than
// its delay.
//
// Safe to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "datatransfer/dao/options.h"
#include "datatransfer/model/history_entry.h"
#include "datatransfer/model/transfer_task.h"

namespace datatransfer::dao {
class FileTransferTaskDao;
struct DeletedTask;
}  // namespace datatransfer::dao

namespace datatransfer::taskmanager::worker {

// What a row is, for what may be done with it next.
enum class RowKind {
  Transfer,  // to transfer: waiting, running, or due again after a failed attempt
  Finished,  // its file is transferred (state Completed): only its record is left to write
  Failed,    // failed for good; a resolve gives it new attempts
  // A child that a folder scan could not take, with the reason as its fail reason. Made
  // runnable again (a resolve, a resume), it runs only when what refused it holds no longer
  // (Recheck); otherwise it fails again at once, with the reason as it is now and nothing
  // transferred.
  Refused,
  // Stands for a folder that a scan could not take: a download's folder whose listing went
  // round, a folder that its own scan could not open or read (what stands on the way is not a
  // folder, or the system refused it), and a download's folder at whose name its parent's scan
  // found something other than a folder. Made runnable again (a resolve, a resume), the folder
  // is scanned anew, once, in the row's place (ReopenFolder): the scan takes it as it stands
  // now, or refuses it again with the reason it gives now. It never runs as a file.
  FolderStandIn,
};

class RowStates {
 public:
  using RetryDelay = std::chrono::seconds (*)(int64_t retried);

  // `retryDelay`: the delay after the attempt that made the retried count what it is, minus
  // one. `recordAgainAfter`: how long a finished row whose record could not be written waits
  // before the next try.
  RowStates(const base::Clock& clock, RetryDelay retryDelay,
            std::chrono::milliseconds recordAgainAfter);

  // The row's kind, from what it holds (put Overlay on a row read from the store first).
  static RowKind KindOf(const model::TransferTask& row);
  // Whether a row with this fail reason is a child a folder scan refused (RowKind::Refused). It
  // has never run since: a download of it holds no temporary file, and the name one would have
  // may be another's, a sibling's finished file named so.
  static bool RefusedFor(const std::string& failReason);
  // Whether a refused child, made runnable again, is still refused, and for what: what refused
  // it is looked at again. An upload's local entry is examined as its folder scan examines it
  // (ExamineUploadEntry, scan_child.h): a regular file may go now, and its current size and
  // modification time (and where a shortcut leads) are put on `row` and into `entry`, for the
  // row's next write to store before anything is planned; a folder stays refused with a
  // reason that says it is one now (FolderNow); anything else stays refused with the reason it
  // has now. A download's local name is looked at by the rule its folder scan refused it by
  // (TakenLocally, scan_child.h): a free name, or what the child may replace or leave beside
  // there, lets it go; a kind the scan refuses stays refused with the reason of what stands
  // there now, and so does a link, or anything but a folder, on the way. A name another cloud
  // file of the folder holds stays refused unless the folder takes the next free name; any
  // other refusal stays as it is. Empty: the child may go.
  static base::Error Recheck(model::TransferTask& row, dao::UpdateTaskOption& entry);

  // Whether a pass hands the listed row over now.
  bool Due(const model::TransferTask& row) const;
  // Puts on a row read from the store what is held for it.
  void Overlay(model::TransferTask& row) const;

  // Writes `update` on the row `taskID` after whatever the store refused of the row before, all
  // in one transaction, each write where the row meets its own conditions. When the store
  // refuses them together, `update` goes alone; taken, its values are the row's latest and the
  // held writes keep only the others. What the store refuses of `update` is held, with its own
  // conditions, and put on the row from then on. With `dueIn`, the row is not due again before
  // that long from now, whatever the store took. A write whose conditions the row does not meet
  // gives ErrorTaskNotFound.
  base::Error Write(const base::Context& ctx, dao::FileTransferTaskDao& store,
                    const std::string& taskID, const dao::UpdateTaskOption& update,
                    std::optional<std::chrono::milliseconds> dueIn = std::nullopt);
  // Writes `update` as Write does, except that the store's refusal of it is only given back
  // (what was held stays held): for a write whose caller acts on the refusal, as an upload
  // whose new IDs could not be stored is dropped.
  base::Error TryWrite(const base::Context& ctx, dao::FileTransferTaskDao& store,
                       const std::string& taskID, const dao::UpdateTaskOption& update);
  // The row waits before its next try: the store refused a write that its next step needs (an
  // attempt's Processing mark, a finished row's record).
  void HoldOff(const std::string& taskID);
  // A finished row whose record could not be written waits as HoldOff has it, and keeps the
  // history entry made from its finished transfer until the row goes: the entry says what
  // happened (the cloud's name of the file, a rapid upload) whatever the store has taken.
  void HoldRecord(const std::string& taskID, model::HistoryEntry entry);
  // The history entry held for the row, if any.
  std::optional<model::HistoryEntry> HeldEntry(const std::string& taskID) const;
  // Tries the writes the store refused once more.
  void Flush(const base::Context& ctx, dao::FileTransferTaskDao& store);

  // A user's pause of `row` (as the store has it): written as TryWrite writes, so that a pause
  // the store refuses is told. A finished row is not paused, only recorded.
  base::Error Pause(const base::Context& ctx, dao::FileTransferTaskDao& store,
                    const model::TransferTask& row);
  // Pauses every row of the store (of `action`, when given) but the finished ones, and the rows
  // stored until ResumeAll.
  base::Error PauseAll(const base::Context& ctx, dao::FileTransferTaskDao& store,
                       std::optional<model::TransferAction> action);
  // A user's resume of a paused row, or resolve of a failed one (stored failed, or held failed
  // because the store refused the failure), gives the store's row the word again: the store
  // resumes or resolves the row (its ResumeTask, ResolveFailedTask), and once it has, the hold
  // and the held outcome go, except that a finished transfer stays finished. A row that is not
  // paused, or not failed, keeps its state and what is held for it: a call meant for a row that
  // runs never erases what its attempt did. Refused by the store, they change nothing.
  base::Error Resume(const base::Context& ctx, dao::FileTransferTaskDao& store,
                     const model::TransferTask& row);
  base::Error Resolve(const base::Context& ctx, dao::FileTransferTaskDao& store,
                      model::TransferTask& row);
  // Resumes every paused row as Resume does (the store's ResumeAll).
  base::Error ResumeAll(const base::Context& ctx, dao::FileTransferTaskDao& store,
                        std::optional<model::TransferAction> action);
  // Resolves every failed row of the store, and the rows held as failed for good, which the
  // store may not say, as Resolve does; the store's first error.
  base::Error ResolveAll(const base::Context& ctx, dao::FileTransferTaskDao& store);
  // Deletes every row of the store (its DeleteAll, with `removed`); then nothing is held.
  base::Error DeleteAll(const base::Context& ctx, dao::FileTransferTaskDao& store,
                        std::vector<dao::DeletedTask>* removed);
  // The row is gone: nothing is held for it.
  void Forget(const std::string& taskID);

  // Scans again the folder a stand-in row stands for; set by the side that has the folder
  // scans. Without it, a stand-in fails again.
  using ReopenFolderFunc =
      std::function<base::Error(const base::Context& ctx, const model::TransferTask& standIn)>;
  void SetReopenFolder(ReopenFolderFunc f);
  base::Error ReopenFolder(const base::Context& ctx, const model::TransferTask& standIn) const;

 private:
  struct Held {
    // What the store refused of the row, in the order it was written, each write with its own
    // conditions. A later write without conditions takes its values out of the earlier ones; a
    // write that is left without values goes, and its conditions with it. A write with
    // conditions follows the earlier ones, to be written after them where the row meets them.
    std::vector<dao::UpdateTaskOption> writes;
    std::optional<base::Clock::SteadyTime> due;  // not due before
    std::optional<model::HistoryEntry> entry;    // of a finished row not yet recorded
  };

  // Write and TryWrite; `hold`: what the store refuses is held. `gone` is set when the row is
  // not in the store.
  base::Error writeLocked(const base::Context& ctx, dao::FileTransferTaskDao& store,
                          const std::string& taskID, const dao::UpdateTaskOption& update, bool hold,
                          bool& gone);
  // Puts on `row` what is held for it: each held write in order, where the row meets its
  // conditions.
  void overlayLocked(model::TransferTask& row) const;
  // The hold and the held outcome go, unless the row is finished.
  void releaseLocked(const std::string& taskID);
  // Resolves the failed `row`: what is held of it is written first, then the store's resolve.
  base::Error resolveLocked(const base::Context& ctx, dao::FileTransferTaskDao& store,
                            model::TransferTask& row);
  // Writes what is held of the row, each write with its own conditions; ErrorTaskNotFound (and
  // nothing held any more) when the row is gone.
  base::Error flushLocked(const base::Context& ctx, dao::FileTransferTaskDao& store,
                          const std::string& taskID);
  // Drops the entry when it holds nothing.
  void tidyLocked(const std::string& taskID);
  static bool holdsNothing(const Held& h) { return h.writes.empty() && !h.due && !h.entry; }

  const base::Clock& clock_;
  RetryDelay retryDelay_;
  std::chrono::milliseconds recordAgainAfter_;

  mutable std::mutex mu_;  // guards held_ and reopenFolder_; held across the store's writes
  std::unordered_map<std::string, Held> held_;
  ReopenFolderFunc reopenFolder_;
};

using RowStatesPtr = std::shared_ptr<RowStates>;

}  // namespace datatransfer::taskmanager::worker
