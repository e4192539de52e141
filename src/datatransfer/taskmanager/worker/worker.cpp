/*
 * Runs a loop on one thread that receives tasks from a shared queue and gives each to the
 * processing function passed at construction, with the start and complete callbacks around it
 * unless the task is absent. The loop ends on cancellation, a closed queue or an exception; the
 * exit callback then runs, and the exited flag is set last. Callbacks have to be set before Start,
 * because a task may arrive at once.
 */
#include "datatransfer/taskmanager/worker/worker.h"

#include <cstdio>
#include <exception>

#include "base/error/system_error.h"
#include "base/log/log.h"
#include "datatransfer/metrics/metrics.h"
#include "platform/eventbus/eventbus.h"
#include "zel/errors.h"

namespace datatransfer::taskmanager::worker {

base::Error NewLocalFileNoPermission() { return base::NewError("LocalFileNoPermission"); }
base::Error NewLocalFileNoExisted() { return base::NewError("LocalFileNoExisted"); }

Worker::Worker(const base::Context& parent, std::shared_ptr<zel::Zel> zel, TaskChanPtr taskChan,
               ProcessFunc process, std::shared_ptr<platform::eventbus::EventBus> bus,
               std::string workerType)
    : zel_(std::move(zel)),
      taskChan_(std::move(taskChan)),
      process_(std::move(process)),
      bus_(std::move(bus)),
      workerType_(std::move(workerType)),
      logger_(base::log::GetDefaultLogger("")) {
  std::tie(ctx_, cancel_) = base::Context::WithCancel(parent);
}

Worker::~Worker() {
  // Cancelling comes first: the thread may be waiting in Receive, and Join would then wait with
  // it.
  Stop();
  Join();
}

void Worker::SetExitCallback(ExitCallback callback) {
  std::lock_guard lock(mu_);
  exitCallback_ = std::move(callback);
}

void Worker::SetTaskCompleteCallback(TaskCallback f) {
  std::lock_guard lock(mu_);
  taskCompleteCallback_ = std::move(f);
}

void Worker::SetTaskStartCallback(TaskCallback f) {
  std::lock_guard lock(mu_);
  taskStartCallback_ = std::move(f);
}

void Worker::SetLogger(base::log::LoggerPtr logger) {
  std::lock_guard lock(mu_);
  logger_ = std::move(logger);
}

base::log::LoggerPtr Worker::Logger() const {
  std::lock_guard lock(mu_);
  return logger_;
}

void Worker::Start() {
  int32_t expected = 0;
  if (!state_.compare_exchange_strong(expected, 1)) return;
  // A worker runs one thread in its life: a stopped worker is replaced, not restarted.
  std::call_once(started_, [this] { thread_ = std::thread([this] { run(); }); });
}

void Worker::Stop() {
  cancel_();
  int32_t expected = 1;
  (void)state_.compare_exchange_strong(expected, 0);  // already 0: nothing to change
}

void Worker::Join() {
  // A thread cannot join itself, so a call from the worker's own thread returns without waiting,
  // as does one on a worker that was never started.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Worker::runTask(const Task& task) {
  if (IsAbsent(task)) {
    process_(*this, task);
    return;
  }
  TaskCallback start, complete;
  {
    // Copied so that mu_ is free during the calls, and so that the reference held by completer
    // stays valid until the task is over.
    std::lock_guard lock(mu_);
    start = taskStartCallback_;
    complete = taskCompleteCallback_;
  }
  if (start) start(task, this);
  // The complete callback runs on every way out, a fault of the processing included.
  struct Completer {
    const TaskCallback& f;
    const Task& task;
    Worker* self;
    // A destructor is noexcept by default, so an exception leaving this callback would end the
    // process instead of reaching the handlers in run.
    ~Completer() {
      if (f) f(task, self);
    }
  } completer{complete, task, this};
  process_(*this, task);
}

void Worker::run() {
  metrics::AddWorkerCount(ctx_, workerType_, 1);
  std::string fault;
  try {
    for (;;) {
      // A stopped worker takes no further task: one on offer goes to a running worker.
      if (ctx_.Done()) break;
      std::optional<Task> task = taskChan_->Receive(ctx_);
      if (!task) break;  // the worker's context ended or the pool closed its queue
      runTask(*task);
    }
  } catch (const std::exception& e) {
    fault = std::string("panic: ") + e.what();
  } catch (...) {
    fault = "panic: unknown fault";
  }
  if (!fault.empty()) {
    // Only the faulting thread's stack can be taken here; it is the one that matters.
    const std::string stack = base::log::Stack("stack").text;
    std::fprintf(stdout, "%s\n%s\n", fault.c_str(), stack.c_str());
    std::fflush(stdout);
  }
  ExitCallback onExit;
  {
    std::lock_guard lock(mu_);
    onExit = exitCallback_;
  }
  if (onExit) {
    // After a fault with no Stop before it, this logs false.
    Logger()->Infof("WorkerExit", {base::log::Bool("IsStopped", IsStopped())});
    onExit(this);
  }
  metrics::AddWorkerCount(ctx_, workerType_, -1);
  // Set after the exit callback, so that a pool seeing it can join while holding the lock which
  // that callback needs.
  exited_.store(true);
}

void Worker::processErrr(const base::Error& err) {
  if (!err || bus_ == nullptr) return;
  // The tests are independent, so an error that matches two of them is published twice.
  if (base::Is(err, zel::ErrQuotaExhausted)) bus_->Publish(kErrorNotifyTopic, err);
  if (base::Is(err, zel::ErrNetworkFailed)) bus_->Publish(kErrorNotifyTopic, err);
  if (base::IsPermission(err)) bus_->Publish(kErrorNotifyTopic, NewLocalFileNoPermission());
  if (base::IsNotExist(err)) bus_->Publish(kErrorNotifyTopic, NewLocalFileNoExisted());
}

}  // namespace datatransfer::taskmanager::worker
