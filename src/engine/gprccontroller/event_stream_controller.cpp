#include "engine/gprccontroller/event_stream_controller.h"

#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "datatransfer/model/task_state.h"
#include "datatransfer/singlefiletransfer/zel/download/downloader.h"
#include "datatransfer/singlefiletransfer/zel/upload/uploader.h"
#include "datatransfer/taskmanager/task_manager.h"
#include "engine/grpcmiddleware/interceptor.h"

namespace engine::gprccontroller {
namespace {

constexpr std::chrono::seconds kMinKeepAliveTimeout{60};
constexpr std::chrono::seconds kKeepAliveSendInterval{1};

}  // namespace

// The promises of every open keep-alive stream: each stream's deadline is its last request
// (or its opening) plus that request's timeout. The application is taken for dead, and the
// process ended, only when every open stream has let its deadline pass: a stream the
// application abandoned but left open, or a client that sent once and now only listens, must
// not end the engine while the application keeps another stream. One timer, at the latest
// deadline, on the controller's timer queue.
class keepAliveWatch : public std::enable_shared_from_this<keepAliveWatch> {
 public:
  keepAliveWatch(const base::Clock& clock, base::TimerQueue& timers)
      : clock_(clock), timers_(timers) {}
  ~keepAliveWatch() {
    std::lock_guard lock(mu_);
    if (timer_ != 0) timers_.Cancel(timer_);
  }

  uint64_t Open(std::chrono::seconds timeout) {
    std::lock_guard lock(mu_);
    const uint64_t id = ++lastID_;
    deadlines_[id] = clock_.SteadyNow() + timeout;
    rearmLocked();
    return id;
  }
  void Renew(uint64_t id, std::chrono::seconds timeout) {
    std::lock_guard lock(mu_);
    deadlines_[id] = clock_.SteadyNow() + timeout;
    rearmLocked();
  }
  // A stream that has ended promises nothing; with none left open there is nothing to watch.
  void Close(uint64_t id) {
    std::lock_guard lock(mu_);
    deadlines_.erase(id);
    rearmLocked();
  }

 private:
  // Under mu_.
  void rearmLocked() {
    if (timer_ != 0) timers_.Cancel(timer_);  // a run under way finds the new state itself
    timer_ = 0;
    if (deadlines_.empty()) return;
    auto latest = deadlines_.begin()->second;
    for (const auto& [id, due] : deadlines_) latest = std::max(latest, due);
    timer_ = timers_.Schedule(latest, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->check();
    });
  }
  void check() {
    std::lock_guard lock(mu_);
    if (deadlines_.empty()) return;
    const auto now = clock_.SteadyNow();
    for (const auto& [id, due] : deadlines_) {
      if (due > now) return rearmLocked();
    }
    // The application has stopped talking to the engine: the engine has no one to serve.
    base::log::Fatalf("KeepAliveTimeout");
  }

  const base::Clock& clock_;
  base::TimerQueue& timers_;
  std::mutex mu_;  // guards deadlines_, timer_, lastID_
  std::map<uint64_t, std::chrono::steady_clock::time_point> deadlines_;  // by stream
  base::TimerQueue::TimerId timer_ = 0;
  uint64_t lastID_ = 0;
};

namespace {

namespace model = datatransfer::model;
namespace tm = datatransfer::taskmanager;
using model::TaskSnapshotPtr;

// The tasks published since the last progress message, per direction, by task ID: a later
// publication of a task replaces the earlier one. Written by the task manager's progress
// threads, emptied by the stream's thread.
struct publishedTasks {
  std::mutex mu;  // guards upload, download
  std::unordered_map<std::string, TaskSnapshotPtr> upload;
  std::unordered_map<std::string, TaskSnapshotPtr> download;

  void Add(const TaskSnapshotPtr& task) {
    std::lock_guard lock(mu);
    auto& map = task->Action == model::ActionUpload ? upload : download;
    map[task->TaskID] = task;
  }
  std::vector<TaskSnapshotPtr> Take(model::TransferAction action) {
    std::lock_guard lock(mu);
    auto& map = action == model::ActionUpload ? upload : download;
    std::vector<TaskSnapshotPtr> out;
    out.reserve(map.size());
    for (auto& [id, task] : map) out.push_back(std::move(task));
    map.clear();
    return out;
  }
};

int64_t unixSeconds(const model::Time& t) { return t.instant.seconds; }

void processEventList(publishedTasks& published, proto::NotifyService_TaskProgressServer& stream,
                      tm::TaskManager& manager, model::TransferAction action) {
  const auto live = manager.GetProcessingTaskList(action);
  const auto now = std::chrono::system_clock::now();
  ::proto::TaskProgressResponse resp;
  int64_t totalSpeed = 0;
  for (const auto& task : live) {
    ::proto::EventInfo* ev = resp.add_eventlist();
    *ev = GetEvent(task, now);
    totalSpeed += ev->transspeed();
  }
  for (const auto& task : published.Take(action)) {
    ::proto::EventInfo* ev = resp.add_eventlist();
    *ev = GetEvent(*task, now);
    ev->set_endtime(unixSeconds(task->EndTime));
  }
  if (resp.eventlist_size() == 0) return;
  const auto stats = manager.GetStatistics(action);
  resp.set_totalprogress(stats.GetProgress());
  resp.set_totalcount(stats.TaskCount != 0 ? stats.TaskCount : resp.eventlist_size());
  resp.set_totalspeed(totalSpeed);
  resp.set_action(std::string(model::String(action)));
  // A message that cannot be sent is lost; the stream goes on until its call ends.
  (void)stream.Send(resp);
}

// Waits until `until` or the end of `ctx`; false once the context has ended.
bool sleepUntil(const base::Context& ctx, std::chrono::steady_clock::time_point until) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  ctx.WaitUntil(cv, lock, until, [] { return false; });
  return !ctx.Done();
}

}  // namespace

std::chrono::milliseconds progressTick(uint32_t maxAggDuration) {
  if (maxAggDuration < 100 || maxAggDuration > 60'000) return std::chrono::milliseconds(300);
  return std::chrono::milliseconds(maxAggDuration);
}

::proto::EventInfo GetEvent(const model::TaskSnapshot& task,
                            std::chrono::system_clock::time_point now) {
  ::proto::EventInfo ev;
  ev.set_action(std::string(model::String(task.Action)));
  // A pause that came too late to stop a transfer leaves its flag on a finished task: what
  // finished is Completed.
  const bool shownPaused = task.Paused > 0 && task.State != model::TaskStaCompleted;
  ev.set_state(shownPaused ? std::string("Paused") : std::string(model::String(task.State)));
  ev.set_localabspath(task.LocalPath);
  ev.set_filesize(task.Size);
  ev.set_starttime(unixSeconds(task.StartTime));
  ev.set_endtime(unixSeconds(task.StartTime));
  ev.set_taskid(task.TaskID);
  ev.set_cloudfileid(task.CloudFileID);
  ev.set_clouddriveid(task.CloudDriveID);
  ev.set_cloudparentfileid(task.CloudParentFileID);
  const base::Error err = task.Error;
  if (err && !base::Is(err, datatransfer::singlefiletransfer::zel::upload::ErrUploadStop) &&
      !base::Is(err, datatransfer::singlefiletransfer::zel::download::ErrDownloadStop)) {
    ev.set_error(err.Text());
  }
  const int64_t transferred = task.TransferredSize;
  const auto start = base::ToSysTime(task.StartTime.instant);
  if (start && task.Paused <= 0 && task.State == model::TaskStateProcessing) {
    const double elapsed = std::chrono::duration<double>(now - *start).count();
    if (elapsed > 0) ev.set_transspeed(static_cast<int64_t>(transferred / elapsed));
  }
  ev.set_transmittedsize(task.LastCompletedSize + transferred);
  if (task.Size > 0) ev.set_progress(ev.transmittedsize() * 100 / task.Size);
  ev.set_israpidupload(task.RapidUpload);
  return ev;
}

base::Error EventStreamController::TaskProgress(const ::proto::TaskProgressRequest& req,
                                                proto::NotifyService_TaskProgressServer& stream) {
  const base::Context& ctx = stream.Context();
  // Like the unary calls: no task manager for a user whose token was never taken.
  if (base::Error err = grpcmiddleware::validateRequest(req)) return err;
  auto manager = tm::GetTaskManager(req.domainid(), req.userid());
  if (!manager) return manager.error();
  tm::TaskManager& m = **manager;
  const auto tick = progressTick(req.maxaggduration());

  auto published = std::make_shared<publishedTasks>();
  const auto id = m.RegisterProgressEvent([published](const TaskSnapshotPtr& task) {
    if (task) published->Add(task);
  });
  for (auto next = std::chrono::steady_clock::now() + tick; sleepUntil(ctx, next); next += tick) {
    processEventList(*published, stream, m, model::ActionUpload);
    processEventList(*published, stream, m, model::ActionDownload);
  }
  // Once this returns the callback is not running and never runs again.
  m.UnregisterProgressEvent(id);
  return {};
}

base::Error EventStreamController::ErrorNotify(const ::proto::ErrorEventRequest& req,
                                               proto::NotifyService_ErrorNotifyServer& stream) {
  const base::Context& ctx = stream.Context();
  const std::chrono::seconds every(req.notifyduration() == 0 ? 1 : req.notifyduration());
  if (base::Error err = grpcmiddleware::validateRequest(req)) return err;
  auto manager = tm::GetTaskManager(req.domainid(), req.userid());
  if (!manager) return manager.error();
  tm::TaskManager& m = **manager;

  auto errors = std::make_shared<errorBacklog>();
  const auto id = m.RegisterErrorNotifyFunc([errors](const base::Error& err) {
    ::proto::ErrorEventInfo info;
    info.set_errorcategory("System");
    info.set_errorcode(err.Text());
    errors->Add(std::move(info));
  });
  base::Error result;
  for (auto next = std::chrono::steady_clock::now() + every; sleepUntil(ctx, next); next += every) {
    errorBacklog::Taken batch = errors->Take();
    if (batch.dropped != 0) {
      base::log::Warnf("ErrorNotifyDropped", {base::log::String("DomainID", req.domainid()),
                                              base::log::String("UserID", req.userid()),
                                              base::log::Uint64("Dropped", batch.dropped)});
    }
    if (batch.list.empty()) continue;
    ::proto::ErrorEventResponse resp;
    for (auto& e : batch.list) *resp.add_eventlist() = std::move(e);
    if (base::Error err = stream.Send(resp)) {
      result = err;
      break;
    }
  }
  m.UnregisterErrorNotifyFunc(id);
  return result;
}

void errorBacklog::Add(::proto::ErrorEventInfo info) {
  std::lock_guard lock(mu_);
  // A client that does not read holds the stream's sends up; the newest errors tell the user
  // what holds now, so the oldest make room.
  if (list_.size() >= kMaxPendingErrors) {
    list_.pop_front();
    ++dropped_;
  }
  list_.push_back(std::move(info));
}

errorBacklog::Taken errorBacklog::Take() {
  std::lock_guard lock(mu_);
  Taken out;
  out.list.assign(std::make_move_iterator(list_.begin()), std::make_move_iterator(list_.end()));
  list_.clear();
  out.dropped = std::exchange(dropped_, 0);
  return out;
}

std::chrono::seconds keepAliveTimeout(uint32_t timeoutSeconds) {
  return std::max(std::chrono::seconds(timeoutSeconds), kMinKeepAliveTimeout);
}

EventStreamController::EventStreamController()
    : ownTimers_(std::make_unique<base::TimerQueue>()),
      watch_(std::make_shared<keepAliveWatch>(base::RealClock(), *ownTimers_)) {}

EventStreamController::EventStreamController(const base::Clock& clock, base::TimerQueue& timers)
    : watch_(std::make_shared<keepAliveWatch>(clock, timers)) {}

EventStreamController::~EventStreamController() = default;

base::Error EventStreamController::KeepAlive(proto::NotifyService_KeepAliveServer& stream) {
  const base::Context& ctx = stream.Context();
  // The sender stops with the call, or when this function returns first (a receive failure).
  auto [sendCtx, stopSending] = base::Context::WithCancel(ctx);
  std::jthread sender([&stream, ctx = sendCtx] {
    ::proto::KeepAliveResponse normal;
    normal.set_status("normal");
    std::mutex mu;  // only for the timed wait below
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    while (!ctx.Done()) {
      if (base::Error err = stream.Send(normal)) {
        base::log::Errorf("SendEventInfoListError", {base::log::Error(err)});
      }
      ctx.WaitUntil(cv, lock, std::chrono::steady_clock::now() + kKeepAliveSendInterval,
                    [] { return false; });
    }
  });

  struct stopper {
    base::Context::CancelFunc& stop;
    ~stopper() { stop(); }
  } stopSenderFirst{stopSending};

  // The first request is due within the shortest timeout of the opening.
  const uint64_t id = watch_->Open(kMinKeepAliveTimeout);
  struct closer {
    keepAliveWatch& watch;
    uint64_t id;
    ~closer() { watch.Close(id); }
  } closeWithTheCall{*watch_, id};
  while (true) {
    if (ctx.Done()) return {};
    auto req = stream.Recv();
    if (!req) {
      if (ctx.Done()) return {};
      base::log::Errorf("StreamRecvEOF", {base::log::Error(req.error())});
      return req.error();
    }
    // However late it comes, a request renews its stream's promise.
    watch_->Renew(id, keepAliveTimeout(req->timeout()));
  }
}

}  // namespace engine::gprccontroller
