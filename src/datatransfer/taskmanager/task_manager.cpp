/*
 * Joins the upload and download sides of one user behind a single manager, and keeps one manager
 * for each pair of domain and user ID in a process-wide factory. A manager is built in steps: the
 * IDs are checked, the shared option (context, logger, zel, connection pool, clock) is filled, the
 * history store is opened, then the download side and after it the upload side is made. Both sides
 * hold the same option and history store. Calls that carry an action are routed to one side by two
 * helpers that differ in how they treat an unknown action, while event registrations go to the
 * buses of both sides under one ID. Stopping, whether asked for or on destruction, goes through
 * the same method and copes with a manager that is only half built.
 */
#include "datatransfer/taskmanager/task_manager.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "datatransfer/config/config.h"
#include "datatransfer/dao/history_dao.h"
#include "datatransfer/log/log_worker.h"
#include "datatransfer/singlefiletransfer/connpool/conn_pool.h"
#include "datatransfer/taskmanager/download_task_manager.h"
#include "datatransfer/taskmanager/policy/policy.h"
#include "datatransfer/taskmanager/upload_task_manager.h"
#include "platform/eventbus/eventbus.h"
#include "zel/zel.h"

namespace datatransfer::taskmanager {
namespace {

// An ID that is one folder name: not empty, not points only, no path separator and no NUL.
bool isFolderName(std::string_view id) {
  // The second test catches names such as "." and "..", which hold nothing but points and would
  // lead the database folder out of its place; "a.b" passes.
  if (id.empty() || id.find_first_not_of('.') == std::string_view::npos) return false;
  return id.find('/') == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

// A single file that is a regular file when its upload is made stays that file: its folder
// becomes the boundary of its later steps, so that a link put at its name is never followed
// (model::TransferTask::LocalRoot). A task made for a link, or for what cannot be looked at,
// keeps its path as the user gave it.
void keepToFolder(model::TransferTask& task) {
  // A file that belongs to a folder task, or that already has a boundary, keeps what it was given.
  if (!task.ParentTaskID.empty() || !task.LocalRootPath.empty()) return;
  struct stat st {};
  // lstat looks at the name itself and does not follow a link, so a link to a regular file fails
  // S_ISREG and the task stays unchanged.
  if (::lstat(task.LocalPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  task.LocalRootPath = base::fs::FolderOf(task.LocalPath);
}

// Each hook that is set takes the place of a default. The order counts: zel receives the logger
// chosen just before it, and the connection pool is built from the option, so the IDs, logger and
// zel are in place by then, while the clock and scheduler hooks are not yet.
base::Result<std::shared_ptr<TaskManagerOption>> newTaskManagerOption(
    const base::Context& ctx, const std::string& domainID, const std::string& userID,
    base::log::LoggerPtr logger, const TaskManagerHooks& hooks) {
  auto option = std::make_shared<TaskManagerOption>();
  option->ctx = ctx;
  option->domainID = domainID;
  option->userID = userID;
  option->logger = logger ? logger : base::log::GetDefaultLogger("");
  option->zel = hooks.newZel ? hooks.newZel(domainID, userID, option->logger)
                             : zel::NewZel(domainID, userID, option->logger);
  auto conn = newTaskManagerConn(*option);
  if (!conn) return base::Fail(conn.error());
  option->conn = std::move(*conn);
  // The option holds a plain pointer and does not own the clock, so a clock given by the hooks has
  // to outlive the manager. The schedulers get the same clock below.
  option->clock = hooks.clock ? hooks.clock : &base::RealClock();
  // A period of zero or less leaves the schedulers' own default in force.
  if (hooks.pullPeriod.count() > 0) option->schedulerHooks.pullPeriod = hooks.pullPeriod;
  option->schedulerHooks.clock = option->clock;
  return option;
}

}  // namespace

// The domain is checked first, so when both IDs are bad the error names the domain. Both become
// folder names in NewTaskManager, which is why this check runs there before anything is opened.
base::Error ValidateIDs(std::string_view domainID, std::string_view userID) {
  if (!isFolderName(domainID)) {
    return base::Errorf("invalid domain ID {}", base::text::QuotePrefix(domainID));
  }
  if (!isFolderName(userID)) {
    return base::Errorf("invalid user ID {}", base::text::QuotePrefix(userID));
  }
  return {};
}

TaskManager::TaskManager() = default;

// Also runs for a manager whose building failed part way; StopProcessTask skips the sides that
// were not made.
TaskManager::~TaskManager() { StopProcessTask(); }

base::Result<TaskManagerPtr> NewTaskManager(const base::Context& ctx, const std::string& domainID,
                                            const std::string& userID, const std::string& dbDirPath,
                                            base::log::LoggerPtr logger, int64_t uploadRoutineCount,
                                            int64_t downloadRoutineCount,
                                            const TaskManagerHooks& hooks) {
  if (base::Error err = ValidateIDs(domainID, userID)) return base::Fail(err);
  // Both sides are built with this context, so it carries the user's two IDs into whatever they do
  // with it.
  const base::Context managerCtx = base::Context::WithValue(
      base::Context::WithValue(ctx, "DomainID", domainID), "UserID", userID);
  auto option = newTaskManagerOption(managerCtx, domainID, userID, logger, hooks);
  if (!option) return base::Fail(option.error());
  auto downloadPolicy = policy::NewFileDownloadPolicy(4 * policy::MB);
  // A threshold of zero or less in the hooks means the default of 1 GB.
  auto uploadPolicy = policy::NewFileUploadPolicy(
      (*option)->zel, 4 * policy::MB,
      hooks.parallelUploadAbove > 0 ? hooks.parallelUploadAbove : 1 * policy::GB);
  // With "/data", "d1" and "u1" this gives "/data/d1/u1". Joining an absolute path would discard
  // what stands before it; the ID check rules that out by refusing any '/'.
  const std::string dir = (std::filesystem::path(dbDirPath) / domainID / userID).string();

  // From here on an early return destroys `m`, which closes what was opened so far.
  TaskManagerPtr m(new TaskManager());
  m->option_ = *option;
  auto history = dao::NewHistoryDao(dir, m->option_->logger);
  if (!history) return base::Fail(history.error());
  m->historyDao_ = std::move(*history);
  auto dtm = newDownloadTaskManager(managerCtx, dir, m->option_, m->historyDao_, downloadPolicy,
                                    downloadRoutineCount);
  if (!dtm) return base::Fail(dtm.error());
  m->dtm_ = std::move(*dtm);
  auto utm = newUploadTaskManager(managerCtx, dir, m->option_, m->historyDao_, uploadPolicy,
                                  uploadRoutineCount);
  if (!utm) {
    // The download side runs already: it is stopped and its databases closed (with `m`) before
    // the error goes back, so that a later attempt does not run a second set of schedulers
    // over the same rows.
    m->StopProcessTask();
    return base::Fail(utm.error());
  }
  m->utm_ = std::move(*utm);
  return m;
}

const std::string& TaskManager::DomainID() const { return option_->domainID; }
const std::string& TaskManager::UserID() const { return option_->userID; }

// The file task is changed in place through its shared pointer, although `task` itself is const,
// so the caller's object gets the boundary too. The boundary is set before the side sees the task.
// A folder row or a null pointer goes to the side as it came.
base::Error TaskManager::CreateUploadTransferTask(const base::Context& ctx, const Task& task) {
  if (auto* file = std::get_if<worker::TransferTaskPtr>(&task); file && *file) {
    keepToFolder(**file);
  }
  return utm_->CreateTransferTask(ctx, task);
}

base::Error TaskManager::CreateDownloadTransferTask(const base::Context& ctx, const Task& task) {
  return dtm_->CreateDownloadTransferTask(ctx, task);
}

namespace {

// Runs `op` on the side whose direction is `action`; any other action does nothing and is no
// error.
template <class Op>
base::Error onSide(uploadTaskManager& up, downloadTaskManager& down, model::TransferAction action,
                   Op op) {
  // The two sides are different types, so `op` is a generic lambda compiled once for each, and
  // both versions have to give something that converts to base::Error.
  if (action == down.direction.action) return op(down);
  if (action == up.direction.action) return op(up);
  return {};
}

// Runs `op` on the upload side for the upload action, on the download side for any other.
template <class Op>
auto onListedSide(uploadTaskManager& up, downloadTaskManager& down, model::TransferAction action,
                  Op op) {
  // The return type is deduced, so `op` must give exactly the same type for both sides; void works
  // as well.
  if (action == up.direction.action) return op(up);
  return op(down);
}

}  // namespace

// Hands the error back unchanged, so a caller can wrap its return expression in this call. Success
// writes nothing.
base::Error TaskManager::logged(const base::Error& err, std::string_view message,
                                const std::string& taskID, bool withUser) const {
  if (!err) return err;
  std::vector<base::log::Field> fields;
  if (withUser) {
    fields.push_back(base::log::String("DomainID", DomainID()));
    fields.push_back(base::log::String("UserID", UserID()));
  }
  fields.push_back(base::log::String("TaskID", taskID));
  fields.push_back(base::log::Error(err));
  base::log::Errorf(base::log::Msg(message), fields);
  return err;
}

base::Error TaskManager::PauseTransferTask(const base::Context& ctx, model::TransferAction action,
                                           const std::string& taskID) {
  return logged(
      onSide(*utm_, *dtm_, action, [&](auto& side) { return side.PauseTransferTask(ctx, taskID); }),
      "CreateUploadTransferTaskFailed", taskID, false);
}

base::Error TaskManager::ResumeTransferTask(const base::Context& ctx, model::TransferAction action,
                                            const std::string& taskID) {
  return logged(onSide(*utm_, *dtm_, action,
                       [&](auto& side) { return side.ResumeTransferTask(ctx, taskID); }),
                "ResumeTransferTaskFailed", taskID, false);
}

base::Error TaskManager::CancelTransferTask(const base::Context& ctx, model::TransferAction action,
                                            const std::string& taskID) {
  return logged(onSide(*utm_, *dtm_, action,
                       [&](auto& side) { return side.CancelTransferTask(ctx, taskID); }),
                "CreateUploadTransferTaskFailed", taskID, true);
}

base::Error TaskManager::ResolveFailedTask(const base::Context& ctx, model::TransferAction action,
                                           const std::string& taskID) {
  return logged(
      onSide(*utm_, *dtm_, action, [&](auto& side) { return side.ResolveFailedTask(ctx, taskID); }),
      "CreateUploadTransferTaskFailed", taskID, true);
}

// The operations on all tasks have no task ID to log and return the side's error directly, without
// passing through `logged`.
base::Error TaskManager::PauseAllTransferTask(const base::Context& ctx,
                                              model::TransferAction action) {
  return onSide(*utm_, *dtm_, action, [&](auto& side) { return side.PauseAllTransferTask(ctx); });
}

base::Error TaskManager::ResumeAllTransferTask(const base::Context& ctx,
                                               model::TransferAction action) {
  return onSide(*utm_, *dtm_, action, [&](auto& side) { return side.ResumeAllTransferTask(ctx); });
}

base::Error TaskManager::CancelAllTransferTask(const base::Context& ctx,
                                               model::TransferAction action) {
  return onSide(*utm_, *dtm_, action, [&](auto& side) { return side.CancelAllTransferTask(ctx); });
}

base::Error TaskManager::ResolveAllFailedTask(const base::Context& ctx,
                                              model::TransferAction action) {
  return onSide(*utm_, *dtm_, action, [&](auto& side) { return side.ResolveAllFailedTask(ctx); });
}

base::Result<TaskManager::ListResult> TaskManager::ListTransferTask(
    const base::Context& ctx, model::TransferAction action, const dao::ListTaskOption& option) {
  // The return type is spelled out because the lambda returns a failure on one path and a
  // ListResult on the other. The list and the totals come from two separate calls, and the totals
  // are not given `option`, so they do not follow the list's filter.
  return onListedSide(*utm_, *dtm_, action, [&](auto& side) -> base::Result<ListResult> {
    auto tasks = side.ListTask(ctx, option);
    if (!tasks) return base::Fail(tasks.error());
    ListResult result;
    result.Tasks = std::move(*tasks);
    result.Stats = side.getStatistics();
    return result;
  });
}

statistics::Statistics TaskManager::GetStatistics(model::TransferAction action) {
  return onListedSide(*utm_, *dtm_, action, [](auto& side) { return side.getStatistics(); });
}

std::vector<model::TaskSnapshot> TaskManager::GetProcessingTaskList(model::TransferAction action) {
  return onListedSide(*utm_, *dtm_, action,
                      [](auto& side) { return side.GetProcessingTaskList(); });
}

// Any action other than upload sets the count of the download side, unlike the two upload-only
// settings below, which ignore it.
void TaskManager::SetTransferRoutineCount(int64_t routineCount, model::TransferAction action) {
  onListedSide(*utm_, *dtm_, action,
               [&](auto& side) { return side.SetTransferRoutineCount(routineCount); });
}

// The size limit applies to uploads only; for another action the call does nothing.
void TaskManager::SetMaxFileSize(int64_t maxFileSize, model::TransferAction action) {
  if (action == utm_->direction.action) utm_->SetMaxFileSize(maxFileSize);
}

// For an action other than upload the expression is not even looked at and no error comes back.
base::Error TaskManager::AllowUploadFileCategoryRegex(const std::string& regexString,
                                                      model::TransferAction action) {
  if (action != utm_->direction.action) return {};
  return utm_->SetAllowUploadFileCategoryRegexp(regexString);
}

void TaskManager::SetTLSInsecureSkipVerify(bool skip) {
  // Both act on the user's one connection pool.
  utm_->SetTLSInsecureSkipVerify(skip);
  dtm_->SetTLSInsecureSkipVerify(skip);
}

void TaskManager::CloseIdleConnections() {
  if (option_->conn) option_->conn->CloseIdleConnections();
}

std::shared_ptr<EventListChan> TaskManager::GetProgressEventChan(model::TransferAction action) {
  return onListedSide(*utm_, *dtm_, action, [](auto& side) { return side.GetProgressEventChan(); });
}

// Subscribes one function on the buses of both sides and returns a single ID for the pair. Nothing
// here orders the calls from the two buses, so `f` must not count on one side's events waiting for
// the other's. An event may reach `f` before the caller has the ID.
RegistrationID TaskManager::registerBoth(bool progress, std::function<void(const std::any&)> f) {
  auto handler = [f](std::span<const std::any> args) {
    // Only the first argument of an event is passed on; an event without arguments is dropped.
    if (!args.empty()) f(args[0]);
  };
  Registration reg;
  reg.progress = progress;
  if (progress) {
    // The upload side's topic name is used on both buses, and unregisterBoth reads it in the same
    // way, so the name has to be the same at both moments.
    const std::string topic = utm_->getProgressEvtTopic();
    reg.upload = utm_->Bus().SubscribeAsync(topic, handler, true).value_or(0);
    reg.download = dtm_->Bus().SubscribeAsync(topic, handler, true).value_or(0);
  } else {
    reg.upload = utm_->Bus().Subscribe(worker::kErrorNotifyTopic, handler).value_or(0);
    reg.download = dtm_->Bus().Subscribe(worker::kErrorNotifyTopic, handler).value_or(0);
  }
  // The lock guards only the table and the counter. It is taken after the subscriptions, so no bus
  // is called while it is held.
  std::lock_guard lock(regMu_);
  const RegistrationID id = ++nextRegistration_;
  registrations_[id] = reg;
  return id;
}

void TaskManager::unregisterBoth(RegistrationID id) {
  Registration reg;
  {
    // The entry is copied and erased under the lock and the buses are called after it is released.
    // Of two calls with the same ID only the first finds the entry; the other, like one with an
    // unknown ID, returns quietly.
    std::lock_guard lock(regMu_);
    auto it = registrations_.find(id);
    if (it == registrations_.end()) return;
    reg = it->second;
    registrations_.erase(it);
  }
  const std::string topic =
      reg.progress ? utm_->getProgressEvtTopic() : std::string(worker::kErrorNotifyTopic);
  // A subscription that is gone already needs no removal.
  (void)utm_->Bus().Unsubscribe(topic, reg.upload);
  (void)dtm_->Bus().Unsubscribe(topic, reg.download);
}

// An empty function is not registered and gives 0. The pointer form of any_cast gives null for a
// value of another type, so such an event is skipped instead of throwing.
RegistrationID TaskManager::RegisterProgressEvent(ProgressFunc f) {
  if (!f) return 0;
  return registerBoth(true, [f](const std::any& v) {
    if (auto* t = std::any_cast<model::TaskSnapshotPtr>(&v)) f(*t);
  });
}

void TaskManager::UnregisterProgressEvent(RegistrationID id) { unregisterBoth(id); }

// Differs from progress events in using the plain Subscribe instead of SubscribeAsync; values that
// are not a base::Error are skipped.
RegistrationID TaskManager::RegisterErrorNotifyFunc(ErrorNotifyFunc f) {
  if (!f) return 0;
  return registerBoth(false, [f](const std::any& v) {
    if (auto* e = std::any_cast<base::Error>(&v)) f(*e);
  });
}

void TaskManager::UnregisterErrorNotifyFunc(RegistrationID id) { unregisterBoth(id); }

std::shared_ptr<dao::HistoryDao> TaskManager::GetHistoryDao() const { return historyDao_; }

std::shared_ptr<zel::Zel> TaskManager::GetZel() const { return option_->zel; }

void TaskManager::StartProcessTask() {
  if (utm_) utm_->StartProcessTask();
  if (dtm_) dtm_->StartProcessTask();
}

// The null tests are needed: NewTaskManager calls this when only the download side exists. It can
// also run twice on one manager, first by an explicit call and then from the destructor, so each
// side's stop has to bear being repeated.
void TaskManager::StopProcessTask() {
  if (utm_) utm_->StopProcessTask();
  if (dtm_) dtm_->StopProcessTask();
}

TaskMangerFactory::~TaskMangerFactory() { stopAllTaskManager(); }

// The settings are read when a manager is built, so managers already in the map keep what they
// were made with. Call this before the first getTaskManager for the settings to reach them all.
void TaskMangerFactory::SetHooks(TaskManagerHooks hooks, base::log::LoggerPtr logger,
                                 std::string dataPath) {
  std::unique_lock lock(factoryLock_);
  hooks_ = std::move(hooks);
  logger_ = std::move(logger);
  dataPath_ = std::move(dataPath);
}

base::Result<TaskManagerPtr> TaskMangerFactory::getTaskManager(const std::string& domainID,
                                                               const std::string& userID) {
  // The exclusive lock is held from the lookup until the new manager is stored. Otherwise two
  // callers with the same IDs could both miss the entry and run two sets of schedulers over the
  // same databases. Other lookups wait meanwhile.
  std::unique_lock lock(factoryLock_);
  const std::pair<std::string, std::string> key{domainID, userID};
  if (auto it = managerMap_.find(key); it != managerMap_.end()) return it->second;
  const int64_t up = config::GetUploadSystemMaxCurrency(domainID, userID);
  const int64_t down = config::GetDownloadSystemMaxCurrency(domainID, userID);
  const std::string dataPath = dataPath_.empty() ? config::GetDataPath() : dataPath_;
  // Every task manager logs through the logger factory's unnamed logger: its own file beside
  // the main log, shared by all users.
  auto logger = logger_ ? logger_ : log::GetLogger("");
  // The manager is kept for later callers, so it gets a background context and not one tied to a
  // single request.
  auto m = NewTaskManager(base::Context::Background(), domainID, userID, dataPath, logger, up, down,
                          hooks_);
  // A failure is not stored, so the next call for the same IDs tries again.
  if (!m) return base::Fail(m.error());
  managerMap_[key] = *m;
  return *m;
}

// Looks up under the shared lock and does not build anything; null means that no manager has been
// made for these IDs.
TaskManagerPtr TaskMangerFactory::findTaskManager(const std::string& domainID,
                                                  const std::string& userID) {
  std::shared_lock lock(factoryLock_);
  auto it = managerMap_.find({domainID, userID});
  return it == managerMap_.end() ? nullptr : it->second;
}

// Stopped managers stay in the map, and lookups wait on the lock until the last one has stopped.
void TaskMangerFactory::stopAllTaskManager() {
  std::unique_lock lock(factoryLock_);
  for (auto& [key, m] : managerMap_) m->StopProcessTask();
}

TaskMangerFactory& Factory() {
  // The object is never deleted, so its destructor does not run at process exit; StopAllManager is
  // the way to stop its managers.
  static TaskMangerFactory* factory = new TaskMangerFactory();  // lives as long as the process
  return *factory;
}

base::Result<TaskManagerPtr> GetTaskManager(const std::string& domainID,
                                            const std::string& userID) {
  return Factory().getTaskManager(domainID, userID);
}

TaskManagerPtr FindTaskManager(const std::string& domainID, const std::string& userID) {
  return Factory().findTaskManager(domainID, userID);
}

void StopAllManager() { Factory().stopAllTaskManager(); }

}  // namespace datatransfer::taskmanager
