/*
 * Turns control-API requests into calls on one user's task manager and packs the outcome into
 * protocol answers. Each handler opens a tracing span and fetches the manager for the request's
 * domain and user IDs; without one the whole call fails. The create calls then build a task per
 * item, a file task or a folder scan, hand it to the manager and describe it back, and an item
 * that fails carries its error in its own entry while the others go on. Pause, resume, cancel and
 * resolve share one template for the all-tasks and listed forms. Nothing is kept here between
 * calls.
 */
#include "engine/gprccontroller/task_controller.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "base/error/system_error.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "datatransfer/model/task_state.h"
#include "datatransfer/taskmanager/task_manager.h"
#include "datatransfer/taskmanager/util/util.h"
#include "datatransfer/taskmanager/worker/scan_child.h"
#include "datatransfer/utils/utils.h"
#include "hosting-sdk/client/models.h"
#include "zel-sdk/client/client.h"
#include "zel/zel.h"

namespace engine::gprccontroller {
namespace {

namespace model = datatransfer::model;
namespace tm = datatransfer::taskmanager;
using tm::worker::Task;

// What building an upload task needs from stat: the kind of item, which decides between a scan and
// a file task, and the size and modification time to record.
struct fileInfo {
  bool isDir = false;
  int64_t size = 0;
  model::Time modifyAt;
};

// What an upload item names, following symbolic links: a folder or a regular file. Anything
// else (a named pipe, a device, a socket) is refused here: its bytes may never end.
base::Result<fileInfo> statFollowing(const std::string& path) {
  struct stat st {};
  // stat looks at what a link leads to, so a dangling link fails here with ENOENT.
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::NewSystemError("stat", path, errno));
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    return base::Fail(base::fs::NotRegularFile(path, st.st_mode));
  }
  fileInfo info;
  info.isDir = S_ISDIR(st.st_mode);
  info.size = st.st_size;
  // The nanoseconds are kept; they fit 32 bits because tv_nsec stays below 1,000,000,000.
  info.modifyAt = model::Time::Local(
      base::UnixTime{st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)});
  return info;
}

// The last element of the cleaned path. Cleaning first means that a trailing separator does not
// give an empty name: "/a/b/" becomes "/a/b" and gives "b". The root "/" gives an empty name,
// since nothing follows its slash.
std::string baseName(const std::string& path) {
  const std::string clean = cleanPath(path);
  const auto slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// A local path the application names, or a shortcut leads to: absolute, since a relative one
// would be taken against the engine's own working folder (its settings file and databases
// among what it reaches); free of NUL, which would cut it short at the file system; and valid
// UTF-8, since it travels back to the application in protocol text fields that strict readers
// refuse otherwise (the error a folder scan gives such a name). The error quotes a short prefix.
base::Error checkLocalPath(std::string_view path) {
  const std::string quoted = base::text::QuotePrefix(path);
  // An empty path is refused by this test too, so code behind the check can count on at least the
  // leading slash.
  if (!path.starts_with('/')) {
    return base::WithText(ErrLocalPathNotAbsolute,
                          fmt::format("LocalPathNotAbsolute: {} is not an absolute path", quoted));
  }
  if (path.find('\0') != std::string_view::npos) {
    return base::WithText(ErrLocalPathHasNUL,
                          fmt::format("LocalPathHasNUL: {} holds a NUL byte", quoted));
  }
  if (!base::text::ValidUTF8(path)) {
    return base::WithText(tm::worker::ErrLocalFileNameNotUTF8,
                          fmt::format("LocalFileNameNotUTF8: {} is not valid UTF-8", quoted));
  }
  return {};
}

// Just the exact text "hosting" selects the hosting mode; an empty, unknown or differently cased
// value gives the standard mode without an error.
int64_t domainMode(const std::string& text) {
  return text == "hosting" ? model::DomainModeHosting : model::DomainModeStandard;
}

// The cause of a failed lookup, or an empty error when it succeeded; the handlers call it after
// they have seen the lookup fail.
base::Error errorOf(base::Result<tm::TaskManagerPtr>& manager) {
  return manager ? base::Error() : manager.error();
}

// Flattens a request's list into (task ID, action) pairs, in request order and with duplicates
// kept, so that forEachTask does not depend on the request's type. The strings are copied, so the
// pairs do not borrow from the request.
template <typename Req>
std::vector<std::pair<std::string, std::string>> items(const Req& req) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& item : req.tasklist()) out.emplace_back(item.taskid(), item.action());
  return out;
}

// Pause, resume, cancel and resolve: the form for all tasks of a direction, or one call per
// listed task with its outcome in the answer's item.
template <typename Resp>
base::Result<Resp> forEachTask(
    bool all, const std::string& allAction,
    const std::vector<std::pair<std::string, std::string>>& taskItems,
    const std::function<base::Error(model::TransferAction)>& onAll,
    const std::function<base::Error(model::TransferAction, const std::string&)>& onOne,
    const std::function<void(Resp&)>& answerAll) {
  Resp resp;
  // The all form wins over the list: a request that sets both runs onAll and ignores its items. A
  // failure here fails the whole call, as there is no item to attach it to.
  if (all) {
    if (base::Error err = onAll(model::GetTransferAction(allAction))) return base::Fail(err);
    answerAll(resp);
    return resp;
  }
  // A failing item does not stop the loop. With tasks a, b and c where b fails, the answer has
  // three entries in that order and an error on the second alone. An ID listed twice is acted on
  // twice.
  for (const auto& [taskID, action] : taskItems) {
    ::proto::TaskInfo* info = resp.add_tasklist();
    info->set_taskid(taskID);
    if (base::Error err = onOne(model::GetTransferAction(action), taskID)) {
      info->set_error(err.Text());
    }
  }
  return resp;
}

}  // namespace

std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  // Works on the text alone, without looking at the disk, so ".." behind a symbolic link removes
  // the link's name rather than leading to the parent of its target. "/a//b/../c/" becomes
  // "/a/c/", and the loop below cuts that to "/a/c"; its size test keeps the root "/" whole.
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

// Goes in three steps: check and stat the named path, move on to the target when the path is a
// shortcut, then build the task from whatever was examined last. Nothing is handed to the task
// manager here; the caller does that.
base::Result<Task> getUploadTask(const ::proto::UploadTaskReqItem& item) {
  const std::string& localPath = item.localabspath();
  if (base::Error err = checkLocalPath(localPath)) return base::Fail(err);
  auto info = statFollowing(localPath);
  if (!info) return base::Fail(info.error());
  // The path whose bytes or entries are transferred: a shortcut's target, else the path.
  std::string examined = localPath;
  // The named path has passed statFollowing by now, so a pipe or device that is merely named like
  // a shortcut is refused before anything tries to read a target from it.
  if (tm::util::IsLnkFile(baseName(localPath))) {
    auto target = tm::util::GetLinkFileTargetPath(localPath);
    if (!target) return base::Fail(target.error());
    // The target comes from a file's content and has not been through the checks the request's
    // path passed, so both the path and the file type are checked again. From here on info
    // describes the target, and it decides between folder and file below.
    if (base::Error err = checkLocalPath(*target)) return base::Fail(err);
    info = statFollowing(*target);
    if (!info) return base::Fail(info.error());
    examined = *target;
  }

  if (info->isDir) {
    auto scan = std::make_shared<model::UploadScanTask>();
    scan->LocalPath = examined;
    scan->CloudDriveID = item.clouddriveid();
    scan->CloudShareID = item.cloudshareid();
    scan->CloudParentFileID = item.cloudparentfileid();
    scan->CloudFileID = item.cloudfileid();
    scan->CloudFileName = baseName(localPath);
    scan->LocalModifyAt = info->modifyAt;
    scan->MaxSpeed = item.maxspeed();
    scan->MaxCurrency = item.maxcurrency();
    scan->CheckNameMode = item.checknamemode();
    scan->DomainMode = domainMode(item.domainmode());
    // The kind of pointer put in the variant is what getListRespItem later goes by to answer
    // "folder" or "file".
    return Task(scan);
  }
  auto task = std::make_shared<model::TransferTask>();
  task->LocalPath = examined;
  task->Action = model::ActionUpload;
  task->CloudDriveID = item.clouddriveid();
  task->CloudShareID = item.cloudshareid();
  task->CloudParentFileID = item.cloudparentfileid();
  task->CloudFileID = item.cloudfileid();
  task->CloudFileName = baseName(examined);
  // Time and size are a snapshot taken during this call; the file can still change before its
  // bytes are read.
  task->LocalModifyAt = info->modifyAt;
  task->Size = info->size;
  task->MaxSpeed = item.maxspeed();
  task->MaxCurrency = item.maxcurrency();
  task->CheckNameMode = item.checknamemode();
  task->DomainMode = domainMode(item.domainmode());
  task->IgnoreRapidUpload = item.ignorerapidupload();
  return Task(task);
}

// The order of steps matters: path checks, then the cloud lookup, and folders only after the
// lookup has succeeded. A refused path or a failed lookup therefore leaves nothing behind on the
// local disk.
base::Result<Task> getDownloadTask(const base::Context& ctx, const zel::Zel& zel,
                                   const ::proto::DownloadTaskReqItem& item) {
  if (base::Error err = checkLocalPath(item.localpath())) return base::Fail(err);
  // A path that ends with a separator names the folder itself.
  const std::string localPath = cleanPath(item.localpath());
  // The path passed checkLocalPath and so still starts with a slash after cleaning: "/a/b.txt" is
  // logged as Dir "/a/" and FileName "b.txt".
  const auto slash = localPath.rfind('/');
  base::log::Infof(
      "NormalizeLocalPath",
      {base::log::String(
           "Dir", slash == std::string::npos ? std::string() : localPath.substr(0, slash + 1)),
       base::log::String("FileName",
                         slash == std::string::npos ? localPath : localPath.substr(slash + 1))});

  // This one flag selects the service call, the mode stored in the task, and whether the revision
  // ID or the name is carried over.
  const bool hosting = item.domainmode() == "hosting";
  // The two lookups answer with their own response types, so each branch copies what is needed
  // into these locals and the rest of the function is written once.
  std::string type, name, contentHash, crc64;
  int64_t size = 0;
  base::Error err;
  if (hosting) {
    auto r =
        zel.HostingGetFile(ctx, item.clouddriveid(), item.cloudshareid(), item.cloudfileid(), "");
    err = r.Err;
    // Fields the service left out read as empty or zero. An answer without a type is then handled
    // as a file, since only "folder" leads to a scan.
    if (r.Body) {
      type = r.Body->Type.value_or("");
      name = r.Body->Name.value_or("");
      size = r.Body->Size.value_or(0);
      contentHash = r.Body->ContentHash.value_or("");
      crc64 = r.Body->Crc64Hash.value_or("");
    }
  } else {
    // This lookup takes the item's revision ID. The name is not copied here, because it is used
    // further down in hosting mode only.
    auto r = zel.GetFile(ctx, item.clouddriveid(), item.cloudshareid(), item.cloudfileid(),
                         item.cloudrevisionid());
    err = r.Err;
    if (r.Body) {
      type = r.Body->Type.value_or("");
      size = r.Body->Size.value_or(0);
      contentHash = r.Body->ContentHash.value_or("");
      crc64 = r.Body->Crc64Hash.value_or("");
    }
  }
  if (err) {
    // The log gets the whole item along with the error, while the caller passes on just the
    // error's text.
    base::log::Errorf("CreateDownloadTransferTask",
                      {base::log::String("Item", item.ShortDebugString()), base::log::Error(err)});
    return base::Fail(err);
  }

  const int64_t mode = hosting ? model::DomainModeHosting : model::DomainModeStandard;
  if (type == "folder") {
    // The folder the user chose to download into is made as named; the folder the download
    // makes inside it is made from the chosen folder's descriptor, as its scan reaches it, so
    // that a link at its name is refused, never followed.
    const std::string into = base::fs::FolderOf(localPath);
    // With an error_code the call reports failure through ec instead of throwing, and folders that
    // exist already are not a failure. The missing parents are made along with the last one.
    std::error_code ec;
    std::filesystem::create_directories(into, ec);
    if (ec) return base::Fail(base::Errorf("mkdir {}: {}", into, ec.message()));
    auto made = base::fs::OpenFolderBeneath(into, localPath, 0777);
    // What was opened is tested for failure and then dropped at the end of this branch; the scan
    // task is given the path, not the open folder.
    if (!made) return base::Fail(made.error());
    auto scan = std::make_shared<model::DownloadScanTask>();
    scan->LocalPath = localPath;
    scan->CloudDriveID = item.clouddriveid();
    scan->CloudShareID = item.cloudshareid();
    scan->CloudFileID = item.cloudfileid();
    // Revision and name follow the lookup above: the revision was sent in standard mode only, and
    // the name was read in hosting mode only.
    if (!hosting) scan->CloudRevisionID = item.cloudrevisionid();
    if (hosting) scan->CloudFileName = name;
    scan->State = model::TaskStateNew;
    scan->MaxSpeed = item.maxspeed();
    scan->MaxCurrency = item.maxcurrency();
    scan->CheckNameMode = item.checknamemode();
    scan->DomainMode = mode;
    return Task(scan);
  }
  // For a file nothing is made on the local disk at this point; the path is just recorded in the
  // task.
  auto task = std::make_shared<model::TransferTask>();
  task->LocalPath = localPath;
  task->Action = model::ActionDownload;
  task->CloudDriveID = item.clouddriveid();
  task->CloudShareID = item.cloudshareid();
  task->CloudFileID = item.cloudfileid();
  if (!hosting) task->CloudRevisionID = item.cloudrevisionid();
  // Both sizes start out as the one the cloud reported.
  task->Size = size;
  task->CloudFileSize = size;
  // Hash and checksum are stored as the service gave them, and are empty when it gave none.
  task->CloudSha1 = contentHash;
  task->CloudCrc64 = crc64;
  task->State = model::TaskStateNew;
  task->MaxSpeed = item.maxspeed();
  task->MaxCurrency = item.maxcurrency();
  task->CheckNameMode = item.checknamemode();
  task->DomainMode = mode;
  return Task(task);
}

::proto::TaskInfo getListRespItem(const Task& task) {
  ::proto::TaskInfo info;
  // A generic lambda, compiled once for each of the three task structs, which therefore have to
  // keep these field names in common. Task IDs are set outside it, because one of the structs
  // hands its ID out through a method.
  auto common = [&info](const auto& t) {
    info.set_localpath(t.LocalPath);
    info.set_clouddriveid(t.CloudDriveID);
    info.set_cloudshareid(t.CloudShareID);
    info.set_cloudparentfileid(t.CloudParentFileID);
    info.set_cloudfileid(t.CloudFileID);
    info.set_cloudrevisionid(t.CloudRevisionID);
    info.set_cloudfilename(t.CloudFileName);
    info.set_state(std::string(model::String(t.State)));
  };
  // The variant's alternative decides the shape of the answer. The second test in each condition
  // keeps a null pointer from being dereferenced; such a task gives a blank TaskInfo.
  if (auto* file = std::get_if<tm::worker::TransferTaskPtr>(&task); file && *file) {
    const model::TransferTask& t = **file;
    common(t);
    info.set_taskid(t.TaskID);
    info.set_actionid(t.ActionID);
    info.set_filetype("file");
    info.set_filesize(t.Size);
    info.set_error(t.FailReason);
    // A Paused value above zero counts as paused.
    info.set_ispaused(t.Paused > 0);
  } else if (auto* up = std::get_if<tm::worker::UploadScanTaskPtr>(&task); up && *up) {
    common(**up);
    info.set_taskid((*up)->TaskID);
    info.set_action("upload");
    info.set_filetype("folder");
  } else if (auto* down = std::get_if<tm::worker::DownloadScanTaskPtr>(&task); down && *down) {
    common(**down);
    info.set_taskid((*down)->GetTaskID());
    info.set_action("download");
    info.set_filetype("folder");
  }
  return info;
}

base::Result<::proto::CreateUploadTransferTaskResponse> TaskController::CreateUploadTransferTask(
    const base::Context& ctx, const ::proto::CreateUploadTransferTaskRequest& req) {
  datatransfer::utils::SpanScope span(ctx, "CreateUploadTransferTask");
  // The limit is inclusive: 100 items pass, while 101 fail the call before a manager is fetched or
  // a task is made.
  if (req.tasklist_size() > kMaxTaskItems) return base::Fail(base::NewError("ErrTooManyTaskItems"));
  auto manager = tm::GetTaskManager(req.domainid(), req.userid());
  if (!manager) return base::Fail(errorOf(manager));

  ::proto::CreateUploadTransferTaskResponse resp;
  resp.set_domainid(req.domainid());
  resp.set_userid(req.userid());
  for (const auto& item : req.tasklist()) {
    ::proto::TaskInfo* info = resp.add_tasklist();
    auto task = getUploadTask(item);
    if (!task) {
      // The entry has been added already, so position n of the answer still belongs to item n of
      // the request.
      info->set_error(task.error().Text());
    } else {
      base::Error err = (*manager)->CreateUploadTransferTask(ctx, *task);
      *info = getListRespItem(*task);
      // Set after the copy above, which replaces the whole entry and would wipe an error written
      // earlier. A task the manager refused is thus still described, with the error added.
      if (err) info->set_error(err.Text());
    }
    // Last for the same reason, and outside the branches so that failed items carry the action
    // too.
    info->set_action("upload");
  }
  // Logged once per call, whatever became of the single items.
  base::log::Infof("CreateUploadTask", {base::log::String("DomainID", req.domainid()),
                                        base::log::String("UserID", req.userid())});
  return resp;
}

base::Result<::proto::CreateDownloadTransferTaskResponse>
TaskController::CreateDownloadTransferTask(const base::Context& ctx,
                                           const ::proto::CreateDownloadTransferTaskRequest& req) {
  datatransfer::utils::SpanScope span(ctx, "CreateDownloadTransferTask");
  auto manager = tm::GetTaskManager(req.domainid(), req.userid());
  if (!manager) return base::Fail(errorOf(manager));
  // The count is checked after the lookup here, so a request that fails on both gets the manager's
  // error.
  if (req.tasklist_size() > kMaxTaskItems) return base::Fail(base::NewError("ErrTooManyTaskItems"));

  // Fetched once for the whole call. The items are looked up one after another through it, so the
  // call takes longer with each item that passes its path check.
  auto zel = (*manager)->GetZel();
  ::proto::CreateDownloadTransferTaskResponse resp;
  resp.set_domainid(req.domainid());
  resp.set_userid(req.userid());
  for (const auto& item : req.tasklist()) {
    ::proto::TaskInfo* info = resp.add_tasklist();
    auto task = getDownloadTask(ctx, *zel, item);
    if (!task) {
      info->set_error(task.error().Text());
      // No task exists to describe, so the entry holds the error alone and the next item is tried.
      continue;
    }
    // Filled after the creation, so that a file item carries the ID it was stored under.
    base::Error err = (*manager)->CreateDownloadTransferTask(ctx, *task);
    *info = getListRespItem(*task);
    if (err) info->set_error(err.Text());
  }
  return resp;
}

base::Result<::proto::PauseTransferTaskResponse> TaskController::PauseTransferTask(
    const base::Context& ctx, const ::proto::PauseTransferTaskRequest& req) {
  datatransfer::utils::SpanScope span(ctx, "PauseTransferTask");
  auto manager = tm::GetTaskManager(req.domainid(), req.userid());
  if (!manager) return base::Fail(errorOf(manager));
  // The lambdas below borrow the manager by reference. That holds because forEachTask runs them
  // before it returns, while the local result still keeps the manager.
  tm::TaskManager& m = **manager;
  return forEachTask<::proto::PauseTransferTaskResponse>(
      req.pauseall(), req.pauseallaction(), items(req),
      [&](model::TransferAction a) { return m.PauseAllTransferTask(ctx, a); },
      [&](model::TransferAction a, const std::string& id) {
        return m.PauseTransferTask(ctx, a, id);
      },
      [](auto& resp) { resp.set_pauseall(true); });
}

base::Result<::proto::ResumeTransferTaskResponse> TaskController::ResumeTransferTask(
    const base::Context& ctx, const ::proto::ResumeTransferTaskRequest& req) {
  datatransfer::utils::SpanScope span(ctx, "ResumeTransferTask");
  auto manager = tm::GetTaskManager(req.domainid(), req.userid());
  if (!manager) return base::Fail(errorOf(manager));
  tm::TaskManager& m = **manager;
  // Takes the same route as pause; the answer to the all form confirms resumeall and does not
  // repeat the action.
  return forEachTask<::proto::ResumeTransferTaskResponse>(
      req.resumeall(), req.resumeallaction(), items(req),
      [&](model::TransferAction a) { return m.ResumeAllTransferTask(ctx, a); },
      [&](model::TransferAction a, const std::string& id) {
        return m.ResumeTransferTask(ctx, a, id);
      },
      [](auto& resp) { resp.set_resumeall(true); });
}

base::Result<::proto::CancelTransferTaskResponse> TaskController::CancelTransferTask(
    const base::Context& ctx, const ::proto::CancelTransferTaskRequest& req) {
  datatransfer::utils::SpanScope span(ctx, "CancelTransferTask");
  auto manager = tm::GetTaskManager(req.domainid(), req.userid());
  if (!manager) return base::Fail(errorOf(manager));
  tm::TaskManager& m = **manager;
  return forEachTask<::proto::CancelTransferTaskResponse>(
      req.cancelall(), req.cancelallaction(), items(req),
      [&](model::TransferAction a) { return m.CancelAllTransferTask(ctx, a); },
      [&](model::TransferAction a, const std::string& id) {
        return m.CancelTransferTask(ctx, a, id);
      },
      [&req](auto& resp) {
        // Unlike pause and resume, the answer to the all form also repeats the action, as the text
        // the request gave and not as the parsed value.
        resp.set_cancelall(true);
        resp.set_cancelallaction(req.cancelallaction());
      });
}

base::Result<::proto::ResolveFailedTaskResponse> TaskController::ResolveFailedTask(
    const base::Context& ctx, const ::proto::ResolveFailedTaskRequest& req) {
  datatransfer::utils::SpanScope span(ctx, "ResolveFailedTask");
  auto manager = tm::GetTaskManager(req.domainid(), req.userid());
  if (!manager) return base::Fail(errorOf(manager));
  tm::TaskManager& m = **manager;
  // A listed task that cannot be resolved reports that in its own entry; in the all form the error
  // becomes the result of the call.
  return forEachTask<::proto::ResolveFailedTaskResponse>(
      req.resolveall(), req.resolveallaction(), items(req),
      [&](model::TransferAction a) { return m.ResolveAllFailedTask(ctx, a); },
      [&](model::TransferAction a, const std::string& id) {
        return m.ResolveFailedTask(ctx, a, id);
      },
      [&req](auto& resp) {
        // The action text is echoed as for cancel, which is why this lambda captures the request.
        resp.set_resolveall(true);
        resp.set_resolveallaction(req.resolveallaction());
      });
}

base::Result<::proto::ListTransferTaskResponse> TaskController::ListTransferTask(
    const base::Context& ctx, const ::proto::ListTransferTaskRequest& req) {
  datatransfer::utils::SpanScope span(ctx, "ListTransferTask");
  auto manager = tm::GetTaskManager(req.domainid(), req.userid());
  if (!manager) return base::Fail(errorOf(manager));
  // Anything but the exact text "download" lists uploads, an empty action included.
  const model::TransferAction action =
      req.action() == "download" ? model::ActionDownload : model::ActionUpload;
  datatransfer::dao::ListTaskOption option;
  option.Offset = req.offset();
  option.Limit = req.limit();
  // The client's own ordering is not applied: its column names are the protocol's, not the
  // store's.
  if (req.orderby().empty()) option.SetOrderBy("create_time asc");
  auto listed = (*manager)->ListTransferTask(ctx, action, option);
  if (!listed) return base::Fail(listed.error());

  ::proto::ListTransferTaskResponse resp;
  // The rows are moved out, so listed->Tasks must not be read after this loop; Stats is untouched
  // and is used below. Wrapping each row as a Task lets listing and creation share
  // getListRespItem.
  for (auto& t : listed->Tasks) {
    *resp.add_tasklist() =
        getListRespItem(Task(std::make_shared<model::TransferTask>(std::move(t))));
  }
  // The totals come from the manager's statistics, not from counting the entries added above.
  resp.set_totalcount(listed->Stats.TaskCount);
  resp.set_totalprogress(listed->Stats.GetProgress());
  return resp;
}

}  // namespace engine::gprccontroller
