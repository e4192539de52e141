#include "datatransfer/taskmanager/taskscheduler/task_scheduler.h"

#include <unordered_set>

#include "base/log/log.h"
#include "base/time/time.h"
#include "datatransfer/model/time.h"

namespace datatransfer::taskmanager::taskscheduler {

bool Pausable::Pause() {
  int32_t expected = 0;
  return isPaused_.compare_exchange_strong(expected, 1);
}

bool Pausable::Resume() {
  int32_t expected = 1;
  if (!isPaused_.compare_exchange_strong(expected, 0)) return false;
  {
    // Taken so that a waiter between its test of the flag and its wait cannot miss this.
    std::lock_guard lock(mu_);
  }
  cv_.notify_all();
  return true;
}

bool Pausable::WaitResume(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (isPaused_.load() != 1) return false;
  ctx.Wait(cv_, lock, [&] { return released_ || isPaused_.load() != 1; });
  return true;
}

void Pausable::Release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

BaseTaskScheduler::BaseTaskScheduler(const base::Context& ctx, worker::NewWorkerFunc newWorker,
                                     int64_t maxCount, ListTaskFunc listTask,
                                     std::vector<model::TaskState> stateToPull,
                                     SchedulerHooks hooks, PullRules rules)
    : listTask_(std::move(listTask)),
      stateToPull_(std::move(stateToPull)),
      hooks_(std::move(hooks)),
      rules_(std::move(rules)) {
  std::tie(ctx_, cancelFunc_) = base::Context::WithCancel(ctx);
  workerPool_ = std::make_unique<worker::WorkerPool>(ctx_, std::move(newWorker), maxCount);
  // A task that was stopped (paused, cancelled) may be due again, resumed or created anew,
  // while its stopped run still unwinds; its row is taken up as soon as that run has ended.
  workerPool_->SetRunEndedCallback([this] { signalPull(); });
}

BaseTaskScheduler::~BaseTaskScheduler() { Stop(); }

void BaseTaskScheduler::signalPull() {
  {
    std::lock_guard lock(signalMu_);
    if (closed_ || pending_) return;
    pending_ = true;
  }
  signalCv_.notify_all();
}

base::Error BaseTaskScheduler::PauseAll(const base::Context&) {
  (void)pausable_.Pause();  // pausing a paused scheduler changes nothing
  (void)workerPool_->StopAllWorker();
  if (hooks_.afterStop) hooks_.afterStop(*this);
  return {};
}

void BaseTaskScheduler::PushTask(const Task&) { signalPull(); }

base::Error BaseTaskScheduler::ResumeAll(const base::Context&) {
  workerPool_->TryAddWorker();
  (void)pausable_.Resume();  // a scheduler that was not paused just gets the signal
  signalPull();
  return {};
}

base::Error BaseTaskScheduler::ResumeTask(const base::Context&, const std::string&) {
  signalPull();
  return {};
}

void BaseTaskScheduler::SetRoutineCount(int64_t routineCount) {
  workerPool_->SetMaxWorkerCount(routineCount);
}

base::Error BaseTaskScheduler::StopTask(const base::Context&, const std::string& taskID) {
  (void)workerPool_->StopWorker(taskID);  // a task that runs nowhere needs no stopping
  if (hooks_.afterStop) hooks_.afterStop(*this);
  return {};
}

void BaseTaskScheduler::Start() {
  std::call_once(started_, [this] {
    std::lock_guard lock(threadMu_);
    if (ctx_.Done()) return;
    thread_ = std::thread([this] { pullLoop(); });
  });
}

void BaseTaskScheduler::Stop() {
  pausable_.Release();
  {
    std::lock_guard lock(signalMu_);
    closed_ = true;
  }
  signalCv_.notify_all();
  cancelFunc_();
  workerPool_->Stop();
  std::lock_guard lock(threadMu_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool BaseTaskScheduler::waitForPull() {
  std::unique_lock lock(signalMu_);
  auto deadline = std::chrono::steady_clock::now() + hooks_.pullPeriod;
  for (;;) {
    if (closed_ || ctx_.Done()) return false;
    if (pending_) {
      pending_ = false;
      return true;
    }
    if (ctx_.WaitUntil(signalCv_, lock, deadline, [&] { return closed_ || pending_; })) continue;
    if (ctx_.Done()) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      // The tick: a pass, unless the scheduler is paused.
      if (!pausable_.IsPaused()) return true;
      deadline = std::chrono::steady_clock::now() + hooks_.pullPeriod;
    }
  }
}

void BaseTaskScheduler::pullLoop() {
  for (;;) {
    if (ctx_.Done()) return;
    base::Error err = pullTask();
    if (ctx_.Done()) return;
    if (err) {
      base::log::Errorf("PullTaskFailed", {base::log::Error(err)});
      // Once, not in a tight loop: a store that keeps failing is tried again at the next
      // signal or tick rather than spinning the thread.
      if (!waitForPull()) return;
      continue;
    }
    if (!waitForPull()) return;
  }
}

base::Error BaseTaskScheduler::pullTask() {
  const base::Clock& clock = hooks_.clock ? *hooks_.clock : base::RealClock();
  if (rules_.beforePass) rules_.beforePass();
  for (model::TaskState state : stateToPull_) {
    // IDs met in this pass for this state. A row met again is still in the state and holds
    // its place in the listing; a row handed over may have left the state, and the rows
    // behind it moved forward, so the offset counts only the rows known to have stayed.
    std::unordered_set<std::string> seen;
    int64_t offset = 0;
    for (;;) {
      if (ctx_.Done()) return {};
      if (pausable_.WaitResume(ctx_)) {
        offset = 0;
        seen.clear();
        if (ctx_.Done()) return {};
      }
      dao::ListTaskOption option;
      option.SetState(state);
      option.SetPaused(false);
      if (!rules_.due) option.SetNextRetryTime(model::Time::Local(base::FromSysTime(clock.Now())));
      option.Offset = offset;
      option.Limit = kPageSize;
      workerPool_->MarkListing();
      auto page = listTask_(ctx_, option);
      if (!page) return page.error();
      if (page->empty()) break;
      bool pausedMidPage = false;
      for (const Task& task : *page) {
        if (pausable_.IsPaused()) {
          pausedMidPage = true;
          break;
        }
        const std::string id = worker::GetTaskID(task);
        if (!seen.insert(id).second) {
          ++offset;
          continue;
        }
        if (rules_.due && !rules_.due(task)) {
          ++offset;  // not due yet: it stays in its state
          continue;
        }
        if (hooks_.beforeHandOver) hooks_.beforeHandOver(*this, task);
        auto offered = workerPool_->OfferListed(task);
        if (!offered) {
          if (ctx_.Done()) return {};
          return offered.error();
        }
        // A row that runs already stays in its state. A row whose run ended since the page was
        // read is looked at again by a pass that reads it afresh (the pass after this one: its
        // place in this listing is held by `seen`).
        if (*offered == worker::WorkerPool::Offer::Running) ++offset;
        if (*offered == worker::WorkerPool::Offer::Ended) signalPull();
      }
      if (pausedMidPage) continue;  // WaitResume above, then this state from offset 0
    }
  }
  return {};
}

}  // namespace datatransfer::taskmanager::taskscheduler
