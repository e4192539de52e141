// The worker base: one restartable thread that takes tasks one at a time from its pool's
// hand-over queue and runs the processing of its kind.
//
// The four kinds (file upload, file download, upload scan, download scan) are Workers made
// with their own processing function. The thread catches any fault of the processing: the
// fault ends the thread (the pool then makes a new worker), never the process.
//
// A Worker is owned by its pool. Its thread is joined by Join or the destructor, never by the
// thread itself; Stop only cancels the worker's context and does not wait.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/logger.h"
#include "base/sync/channel.h"
#include "datatransfer/taskmanager/worker/task.h"

namespace zel {
class Zel;
}
namespace platform::eventbus {
class EventBus;
}

namespace datatransfer::taskmanager::worker {

// The topic of the errors the user should see; the payload is one base::Error.
inline constexpr std::string_view kErrorNotifyTopic = "ErrorNotify";

// Made afresh for each report, as the workers publish them.
base::Error NewLocalFileNoPermission();
base::Error NewLocalFileNoExisted();

using TaskChan = base::Channel<Task>;
using TaskChanPtr = std::shared_ptr<TaskChan>;

class Worker;
using WorkerPtr = std::shared_ptr<Worker>;
using TaskCallback = std::function<void(const Task&, Worker*)>;
using ExitCallback = std::function<void(Worker*)>;

// What the processing of a kind needs of the worker besides the task.
class Worker {
 public:
  using ProcessFunc = std::function<void(Worker& self, const Task& task)>;

  Worker(const base::Context& parent, std::shared_ptr<zel::Zel> zel, TaskChanPtr taskChan,
         ProcessFunc process, std::shared_ptr<platform::eventbus::EventBus> bus,
         std::string workerType);
  // Stops and joins the thread.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The run state is 0: never started, or stopped.
  bool IsStopped() const { return state_.load() == 0; }
  void SetExitCallback(ExitCallback callback);
  void SetTaskCompleteCallback(TaskCallback f);
  void SetTaskStartCallback(TaskCallback f);
  void SetLogger(base::log::LoggerPtr logger);
  // Starts the thread once (run state 0 to 1); later calls do nothing.
  void Start();
  // Cancels the worker's context and sets the run state to 0; does not wait.
  void Stop();
  // True once the thread has ended; Join then returns at once.
  bool Exited() const { return exited_.load(); }
  // Waits for the thread to end. Must not be called from the worker's own thread.
  void Join();

  const base::Context& Context() const { return ctx_; }
  const std::shared_ptr<zel::Zel>& Zel() const { return zel_; }
  base::log::LoggerPtr Logger() const;
  const std::string& WorkerType() const { return workerType_; }
  platform::eventbus::EventBus* Bus() const { return bus_.get(); }

  // Publishes on "ErrorNotify" the errors the user should see: quota exhausted and network
  // failures as they are, a denied or missing local file as "LocalFileNoPermission" or
  // "LocalFileNoExisted". Anything else publishes nothing.
  void processErrr(const base::Error& err);

 private:
  void run();
  // Runs one task: start callback, processing, complete callback (on every way out).
  void runTask(const Task& task);

  base::Context ctx_;
  base::Context::CancelFunc cancel_;
  std::shared_ptr<zel::Zel> zel_;
  TaskChanPtr taskChan_;
  ProcessFunc process_;
  std::shared_ptr<platform::eventbus::EventBus> bus_;
  std::string workerType_;
  std::atomic<int32_t> state_{0};
  std::atomic<bool> exited_{false};

  // Guards the callbacks and the logger, which are set before Start and read by the thread.
  mutable std::mutex mu_;
  TaskCallback taskStartCallback_;
  TaskCallback taskCompleteCallback_;
  ExitCallback exitCallback_;
  base::log::LoggerPtr logger_;

  std::once_flag started_;
  std::thread thread_;  // joined by Join or the destructor
};

}  // namespace datatransfer::taskmanager::worker
