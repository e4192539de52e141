// The pull schedulers: each reads rows of one kind from a user's task store page by page and
// hands them to its worker pool. Callers never hand it a task; they store a row and signal.
//
// A pass runs when the scheduler starts, every tick (20 s) while it is not paused, and after
// a signal. Signals are coalesced: one pending signal stands for all that come before the pass
// that consumes it starts, because that pass reads every row stored before it. So a folder
// scan that stores 100,000 children costs a handful of passes, not one per child.
//
// The scheduler owns one thread (the pull thread, which also keeps the tick) and its pool;
// Stop (or the destructor) stops and joins both.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "datatransfer/dao/options.h"
#include "datatransfer/model/task_state.h"
#include "datatransfer/taskmanager/worker/task.h"
#include "datatransfer/taskmanager/worker/worker_pool.h"

namespace datatransfer::taskmanager::taskscheduler {

using worker::Task;

inline constexpr std::chrono::seconds kPullPeriod{20};
inline constexpr int64_t kPageSize = 50;

// The seam the task managers hold.
class TaskScheduler {
 public:
  virtual ~TaskScheduler() = default;
  virtual base::Error PauseAll(const base::Context& ctx) = 0;
  virtual void PushTask(const Task& task) = 0;
  virtual base::Error ResumeAll(const base::Context& ctx) = 0;
  virtual base::Error ResumeTask(const base::Context& ctx, const std::string& taskID) = 0;
  virtual void SetRoutineCount(int64_t routineCount) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual base::Error StopTask(const base::Context& ctx, const std::string& taskID) = 0;
};
using TaskSchedulerPtr = std::shared_ptr<TaskScheduler>;

// Reads one page of rows.
using ListTaskFunc = std::function<base::Result<std::vector<Task>>(const base::Context&,
                                                                   const dao::ListTaskOption&)>;

// What tests replace.
struct SchedulerHooks {
  const base::Clock* clock = nullptr;  // none: the real clock (for the next-retry filter)
  std::chrono::milliseconds pullPeriod = kPullPeriod;
  // Seams for tests of what races the pull thread, each given the scheduler that runs it: on
  // the pull thread just before a row is handed to the pool, and at the end of PauseAll and
  // StopTask, once the workers concerned are stopped.
  std::function<void(const TaskScheduler& scheduler, const Task& task)> beforeHandOver;
  std::function<void(const TaskScheduler& scheduler)> afterStop;
};

// What a file scheduler asks of its rows beyond the store's filters.
struct PullRules {
  // Whether a listed row is handed over now. Given, it takes the place of the store's filter
  // on the next retry time; a row that is not due stays in its state and holds its place in
  // the listing.
  std::function<bool(const Task& task)> due;
  // Runs at the start of every pass.
  std::function<void()> beforePass;
};

// The pause state of a scheduler. A resume reaches a thread that is about to wait for it.
class Pausable {
 public:
  bool IsPaused() const { return isPaused_.load() == 1; }
  // 0 to 1; false when it was paused already.
  bool Pause();
  // 1 to 0, waking the waiter; false when it was not paused.
  bool Resume();
  // Waits while paused, until resumed, released or `ctx` ends; false when it was not paused.
  bool WaitResume(const base::Context& ctx);
  // From now on WaitResume returns at once.
  void Release();

 private:
  std::atomic<int32_t> isPaused_{0};
  std::mutex mu_;  // guards released_; pairs with cv_
  std::condition_variable_any cv_;
  bool released_ = false;
};

class BaseTaskScheduler : public TaskScheduler {
 public:
  BaseTaskScheduler(const base::Context& ctx, worker::NewWorkerFunc newWorker, int64_t maxCount,
                    ListTaskFunc listTask, std::vector<model::TaskState> stateToPull,
                    SchedulerHooks hooks = {}, PullRules rules = {});
  ~BaseTaskScheduler() override;

  base::Error PauseAll(const base::Context& ctx) override;
  // Signals a pull; the task is not looked at.
  void PushTask(const Task& task) override;
  base::Error ResumeAll(const base::Context& ctx) override;
  base::Error ResumeTask(const base::Context& ctx, const std::string& taskID) override;
  void SetRoutineCount(int64_t routineCount) override;
  void Start() override;
  void Stop() override;
  base::Error StopTask(const base::Context& ctx, const std::string& taskID) override;

  Pausable& pausable() { return pausable_; }
  worker::WorkerPool& pool() { return *workerPool_; }
  // Puts one pull request in; a pending one already stands for it.
  void signalPull();

 protected:
  const base::Context& context() const { return ctx_; }

 private:
  void pullLoop();
  // One pass over the states; the first failure of a list call.
  base::Error pullTask();
  // Waits for a signal, the tick or the end; true when a pass should run.
  bool waitForPull();

  base::Context ctx_;
  base::Context::CancelFunc cancelFunc_;
  Pausable pausable_;
  std::unique_ptr<worker::WorkerPool> workerPool_;
  ListTaskFunc listTask_;
  std::vector<model::TaskState> stateToPull_;
  SchedulerHooks hooks_;
  PullRules rules_;

  std::mutex signalMu_;  // guards pending_ and closed_
  std::condition_variable_any signalCv_;
  bool pending_ = false;
  bool closed_ = false;

  std::once_flag started_;
  std::mutex threadMu_;  // guards thread_ between Start and Stop
  std::thread thread_;
};

}  // namespace datatransfer::taskmanager::taskscheduler
