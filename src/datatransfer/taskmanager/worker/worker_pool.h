// A bounded pool of workers fed through a hand-over queue without buffer.
//
// The pool makes workers on demand up to its maximum and remembers which task each busy worker
// runs, so that a task is never handed over while it runs or while it is on its way to a
// worker. Stopping a worker only cancels its context; the task's ID stays taken until the
// stopped run has ended, so that one task never runs twice at once, and the pool keeps every
// worker it made until its thread has ended and joins it then, or at the latest in Stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "datatransfer/taskmanager/worker/task.h"
#include "datatransfer/taskmanager/worker/worker.h"

namespace datatransfer::taskmanager::worker {

// The largest worker count a pool accepts; larger settings are clamped to it.
inline constexpr int32_t kMaxWorkerCount = 1024;
// The count that a maximum of 0 or less is replaced by.
inline constexpr int32_t kDefaultWorkerCount = 2;

// A worker of the pool's kind, made for the pool's context and hand-over queue.
using NewWorkerFunc = std::function<WorkerPtr(const base::Context& ctx, TaskChanPtr taskChan)>;

class WorkerPool {
 public:
  // `maxCount` of 0 or less gives kDefaultWorkerCount; above kMaxWorkerCount, that.
  WorkerPool(const base::Context& parent, NewWorkerFunc newWorker, int64_t maxCount);
  // Stops the pool and joins every worker.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands one task to a worker and waits until a worker has taken it (true). Returns false at
  // once when a task with the same ID runs, is being handed over, or was stopped and its run
  // has not ended yet. Fails when the pool is stopped first.
  base::Result<bool> Push(const Task& task);
  // What became of a task offered from a page of the store.
  enum class Offer {
    Handed,   // a worker has taken it
    Running,  // it runs, is being handed over, or its stopped run has not ended
    Ended,    // a run of it ended after the page was read: the page is stale for it
  };
  // Marks the moment a page of rows is read from the store; call it right before the read.
  void MarkListing();
  // Push for a row of the page read after the last MarkListing. A row whose run ended since
  // then may be finished and gone from the store, or due later, so the page no longer tells
  // whether it should run; it is not handed over, and a later pass reads it afresh.
  base::Result<Offer> OfferListed(const Task& task);
  // Adds one worker when the pool is under its maximum.
  void TryAddWorker();
  // Stores the new maximum (clamped to 1..kMaxWorkerCount) and stops idle workers above it;
  // busy workers above it are stopped as they become idle.
  void SetMaxWorkerCount(int64_t maxCount);
  // Stops the worker that runs the task; true when one did.
  bool StopWorker(const std::string& taskID);
  // Stops every worker; returns the IDs of the tasks that were running.
  std::vector<std::string> StopAllWorker();
  // Cancels the pool's context, closes the hand-over queue and joins every worker. Final.
  void Stop();
  // Called, without the pool's lock, each time the run of a stopped task has ended and its ID
  // may be handed over again. Set before the first Push.
  void SetRunEndedCallback(std::function<void()> f) { runEnded_ = std::move(f); }

  // For tests and statistics.
  int32_t MaxWorkerCount() const { return maxWorkerCount_.load(); }
  size_t WorkerCount() const;
  size_t BusyCount() const;

  // The callbacks the pool gives every worker it makes.
  void TaskStartCallback(const Task& task, Worker* worker);
  void TaskCompleteCallback(const Task& task, Worker* worker);
  void ExitCallBack(Worker* worker);

 private:
  base::Result<Offer> offer(const Task& task, bool listed);
  void addWorkerLocked();
  void removeSurplusLocked();
  void retireLocked(WorkerPtr worker);
  // Joins the retired workers whose thread has ended.
  void reapLocked();
  WorkerPtr takeLocked(Worker* worker);
  // Stops the worker of a running task; its ID stays taken until the run ends.
  void stopTaskLocked(const std::string& taskID, Worker* worker);

  base::Context ctx_;
  base::Context::CancelFunc cancel_;
  NewWorkerFunc newWorker_;
  TaskChanPtr taskChan_;
  std::atomic<int32_t> maxWorkerCount_;
  std::function<void()> runEnded_;

  // Guards every member below.
  mutable std::mutex poolLock_;
  std::map<std::string, Worker*> workerMap_;  // running task ID -> its worker
  std::set<Worker*> idleWorkerSet_;           // started workers that run no task
  std::set<std::string> handingOver_;         // IDs pushed and not yet started
  std::map<std::string, Worker*> stopping_;   // stopped task ID -> its worker, until it ends
  std::set<std::string> endedSinceListing_;   // IDs whose runs ended after MarkListing
  std::map<Worker*, WorkerPtr> owned_;        // every worker in workerMap_ or idleWorkerSet_
  std::vector<WorkerPtr> retired_;            // left the pool; joined once their thread ends
  bool stopped_ = false;
};

}  // namespace datatransfer::taskmanager::worker
