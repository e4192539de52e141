/*
 * Hands tasks to worker threads and tracks each task ID from the offer to the end of its run. An
 * offer reserves the ID under poolLock_ and then waits in Send without the lock; the worker's
 * start callback turns the reservation into a running entry, and its complete callback clears it.
 * Stopped or exited workers move from owned_ to retired_, which keeps them alive until a later
 * call, or Stop, joins them. Methods ending in Locked expect the caller to hold poolLock_.
 */
#include "datatransfer/taskmanager/worker/worker_pool.h"

#include <algorithm>

#include "base/log/log.h"

namespace datatransfer::taskmanager::worker {
namespace {

// The minimum is taken in 64 bits before narrowing, so 4294967297 gives 1024 and not 1; 0 and -5
// both give 2.
int32_t clampCount(int64_t n) {
  if (n <= 0) return kDefaultWorkerCount;
  return int32_t(std::min<int64_t>(n, kMaxWorkerCount));
}

}  // namespace

WorkerPool::WorkerPool(const base::Context& parent, NewWorkerFunc newWorker, int64_t maxCount)
    : newWorker_(std::move(newWorker)),
      taskChan_(std::make_shared<TaskChan>(0)),
      maxWorkerCount_(clampCount(maxCount)) {
  std::tie(ctx_, cancel_) = base::Context::WithCancel(parent);
}

WorkerPool::~WorkerPool() { Stop(); }

// Retired workers are not counted, though their threads may still be finishing a task.
size_t WorkerPool::WorkerCount() const {
  std::lock_guard lock(poolLock_);
  return owned_.size();
}

size_t WorkerPool::BusyCount() const {
  std::lock_guard lock(poolLock_);
  return workerMap_.size();
}

void WorkerPool::retireLocked(WorkerPtr worker) {
  if (worker) retired_.push_back(std::move(worker));
}

// Joining under the lock is possible here because Exited turns true only after the thread's last
// callback, so the thread no longer needs poolLock_.
void WorkerPool::reapLocked() {
  // A retired worker whose thread has ended joins at once; the others wait for a later call.
  std::erase_if(retired_, [](const WorkerPtr& w) {
    if (!w->Exited()) return false;
    w->Join();
    return true;
  });
}

// Returns null for a worker that has already left, which lets a stop and the later exit callback
// both retire it without a double entry. workerMap_ is left to the caller.
WorkerPtr WorkerPool::takeLocked(Worker* worker) {
  auto it = owned_.find(worker);
  if (it == owned_.end()) return nullptr;
  WorkerPtr w = std::move(it->second);
  owned_.erase(it);
  idleWorkerSet_.erase(worker);
  return w;
}

// Leaves workerMap_ untouched because StopAllWorker calls this while iterating over it. The raw
// pointer in stopping_ stays valid since retired_ now owns the worker.
void WorkerPool::stopTaskLocked(const std::string& taskID, Worker* worker) {
  worker->Stop();
  stopping_[taskID] = worker;
  retireLocked(takeLocked(worker));
}

void WorkerPool::addWorkerLocked() {
  if (stopped_) return;
  if (owned_.size() >= size_t(maxWorkerCount_.load())) return;
  WorkerPtr w = newWorker_(ctx_, taskChan_);
  if (!w) return;
  // The callbacks capture the pool, so it must outlive the worker threads; Stop joins them before
  // the pool is destroyed.
  w->SetTaskStartCallback([this](const Task& t, Worker* self) { TaskStartCallback(t, self); });
  w->SetTaskCompleteCallback(
      [this](const Task& t, Worker* self) { TaskCompleteCallback(t, self); });
  w->SetExitCallback([this](Worker* self) { ExitCallBack(self); });
  Worker* raw = w.get();
  owned_[raw] = std::move(w);
  idleWorkerSet_.insert(raw);
  raw->Start();
}

// With 4 workers, 3 of them busy, and a new maximum of 2, the idle one goes now and 3 remain; the
// next to finish its task brings the count down to 2.
void WorkerPool::removeSurplusLocked() {
  const size_t max = size_t(maxWorkerCount_.load());
  while (owned_.size() > max && !idleWorkerSet_.empty()) {
    Worker* w = *idleWorkerSet_.begin();
    w->Stop();
    retireLocked(takeLocked(w));
  }
}

base::Result<bool> WorkerPool::Push(const Task& task) {
  auto offered = offer(task, /*listed=*/false);
  if (!offered) return base::Fail(offered.error());
  return *offered == Offer::Handed;
}

// Clearing after the read instead would forget runs that ended during it, and their stale rows
// would be handed over again.
void WorkerPool::MarkListing() {
  std::lock_guard lock(poolLock_);
  endedSinceListing_.clear();
}

base::Result<WorkerPool::Offer> WorkerPool::OfferListed(const Task& task) {
  return offer(task, /*listed=*/true);
}

base::Result<WorkerPool::Offer> WorkerPool::offer(const Task& task, bool listed) {
  const std::string id = GetTaskID(task);
  {
    std::lock_guard lock(poolLock_);
    if (stopped_) return base::Fail(base::ErrChannelClosed);
    reapLocked();
    if (!id.empty()) {
      // A task that runs, or that was handed over and has not started yet, is not handed over
      // a second time.
      if (workerMap_.contains(id) || handingOver_.contains(id) || stopping_.contains(id)) {
        return Offer::Running;
      }
      if (listed && endedSinceListing_.contains(id)) return Offer::Ended;
      handingOver_.insert(id);
    }
    addWorkerLocked();
  }
  // Sent without the lock: the receiving worker needs it for its start callback, which also
  // removes the ID from handingOver_. Only a failed send removes it here.
  base::Error err = taskChan_->Send(ctx_, task);
  if (err) {
    std::lock_guard lock(poolLock_);
    if (!id.empty()) handingOver_.erase(id);
    return base::Fail(err);
  }
  return Offer::Handed;
}

void WorkerPool::TryAddWorker() {
  std::lock_guard lock(poolLock_);
  reapLocked();
  addWorkerLocked();
}

// Raising the maximum starts no worker by itself; later offers or TryAddWorker do.
void WorkerPool::SetMaxWorkerCount(int64_t maxCount) {
  std::lock_guard lock(poolLock_);
  maxWorkerCount_.store(clampCount(maxCount));
  removeSurplusLocked();
  reapLocked();
}

bool WorkerPool::StopWorker(const std::string& taskID) {
  std::lock_guard lock(poolLock_);
  base::log::Infof("TryToStopWorker", {base::log::String("TaskID", taskID)});
  // Only started tasks are found; one still being handed over gives false.
  auto it = workerMap_.find(taskID);
  if (it == workerMap_.end()) return false;
  base::log::Infof("BeginStopWorker", {base::log::String("TaskID", taskID)});
  Worker* w = it->second;
  workerMap_.erase(it);
  stopTaskLocked(taskID, w);
  // The stopped worker no longer counts towards the maximum, so a replacement can start before the
  // old run has ended.
  addWorkerLocked();
  base::log::Infof("EndStopWorker", {base::log::String("TaskID", taskID)});
  return true;
}

std::vector<std::string> WorkerPool::StopAllWorker() {
  std::lock_guard lock(poolLock_);
  std::vector<std::string> ids;
  for (auto& [id, w] : workerMap_) {
    ids.push_back(id);
    stopTaskLocked(id, w);
  }
  workerMap_.clear();
  // Iterates over a copy, because takeLocked erases from the set. The pool itself stays open, and
  // a later offer makes new workers.
  for (Worker* w : std::vector<Worker*>(idleWorkerSet_.begin(), idleWorkerSet_.end())) {
    w->Stop();
    retireLocked(takeLocked(w));
  }
  reapLocked();
  return ids;
}

void WorkerPool::Stop() {
  std::vector<WorkerPtr> all;
  {
    std::lock_guard lock(poolLock_);
    stopped_ = true;
    // These copies keep the workers alive while their exit callbacks move them between owned_ and
    // retired_ during the joins.
    for (auto& [raw, w] : owned_) all.push_back(w);
    all.insert(all.end(), retired_.begin(), retired_.end());
  }
  cancel_();
  taskChan_->Close();
  // Joined without the lock: a stopping worker takes it for its callbacks.
  for (auto& w : all) {
    w->Stop();
    w->Join();
  }
  std::lock_guard lock(poolLock_);
  workerMap_.clear();
  idleWorkerSet_.clear();
  handingOver_.clear();
  stopping_.clear();
  endedSinceListing_.clear();
  owned_.clear();
  retired_.clear();
}

void WorkerPool::TaskStartCallback(const Task& task, Worker* worker) {
  const std::string id = GetTaskID(task);
  std::lock_guard lock(poolLock_);
  base::log::Infof("TryToStartWorker", {base::log::String("TaskID", id)});
  handingOver_.erase(id);
  // A worker stopped between taking the task and starting it has left the pool already.
  if (!owned_.contains(worker)) return;
  workerMap_[id] = worker;
  idleWorkerSet_.erase(worker);
}

void WorkerPool::TaskCompleteCallback(const Task& task, Worker* worker) {
  const std::string id = GetTaskID(task);
  bool stoppedRunEnded = false;
  {
    std::lock_guard lock(poolLock_);
    base::log::Infof("workerTaskComplete", {base::log::String("TaskID", id)});
    handingOver_.erase(id);
    if (!id.empty()) endedSinceListing_.insert(id);
    auto it = workerMap_.find(id);
    if (it != workerMap_.end() && it->second == worker) workerMap_.erase(it);
    if (auto s = stopping_.find(id); s != stopping_.end() && s->second == worker) {
      stopping_.erase(s);
      stoppedRunEnded = true;
    }
    // A worker whose processing threw also becomes idle here for a moment; its exit callback then
    // takes it out.
    if (!worker->IsStopped() && owned_.contains(worker)) {
      idleWorkerSet_.insert(worker);
      removeSurplusLocked();
    }
  }
  // The ID has left stopping_ and the lock is released, so the callback can call back into the
  // pool. OfferListed still answers Ended for this ID until the next MarkListing.
  if (stoppedRunEnded && runEnded_) runEnded_();
}

void WorkerPool::ExitCallBack(Worker* worker) {
  std::lock_guard lock(poolLock_);
  if (!idleWorkerSet_.contains(worker)) {
    std::erase_if(workerMap_, [&](const auto& e) { return e.second == worker; });
  }
  // A run cut short by a fault has ended too (its complete callback ran on the way out).
  std::erase_if(stopping_, [&](const auto& e) { return e.second == worker; });
  // The pointer is kept in retired_ rather than dropped, since destroying the worker on its own
  // thread would leave that thread unjoined and end the process.
  retireLocked(takeLocked(worker));
}

}  // namespace datatransfer::taskmanager::worker
