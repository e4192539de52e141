// TransferTaskService: turns the application's create requests into a user's upload and
// download tasks, forwards pause, resume, cancel and resolve, and lists a user's file tasks.
#pragma once

#include <string>

#include "datatransfer/taskmanager/worker/task.h"
#include "engine/proto/transfer_task_service.h"

namespace zel {
class Zel;
}

namespace engine::gprccontroller {

// The most items one create call takes.
inline constexpr int kMaxTaskItems = 100;

class TaskController : public proto::UnimplementedTransferTaskServiceServer {
 public:
  base::Result<::proto::CreateUploadTransferTaskResponse> CreateUploadTransferTask(
      const base::Context& ctx, const ::proto::CreateUploadTransferTaskRequest& req) override;
  base::Result<::proto::CreateDownloadTransferTaskResponse> CreateDownloadTransferTask(
      const base::Context& ctx, const ::proto::CreateDownloadTransferTaskRequest& req) override;
  base::Result<::proto::PauseTransferTaskResponse> PauseTransferTask(
      const base::Context& ctx, const ::proto::PauseTransferTaskRequest& req) override;
  base::Result<::proto::ResumeTransferTaskResponse> ResumeTransferTask(
      const base::Context& ctx, const ::proto::ResumeTransferTaskRequest& req) override;
  base::Result<::proto::CancelTransferTaskResponse> CancelTransferTask(
      const base::Context& ctx, const ::proto::CancelTransferTaskRequest& req) override;
  base::Result<::proto::ListTransferTaskResponse> ListTransferTask(
      const base::Context& ctx, const ::proto::ListTransferTaskRequest& req) override;
  base::Result<::proto::ResolveFailedTaskResponse> ResolveFailedTask(
      const base::Context& ctx, const ::proto::ResolveFailedTaskRequest& req) override;
};

// What a local path of a request is refused for (besides worker::ErrLocalFileNameNotUTF8, as a
// folder scan refuses such a name); the error's text names the path by a short prefix.
inline const base::Error ErrLocalPathNotAbsolute = base::NewError("LocalPathNotAbsolute");
inline const base::Error ErrLocalPathHasNUL = base::NewError("LocalPathHasNUL");

// An upload item as a task: a file task, or an upload-scan row for a folder. Its path, and a
// shortcut's target, must be absolute, free of NUL and valid UTF-8.
base::Result<datatransfer::taskmanager::worker::Task> getUploadTask(
    const ::proto::UploadTaskReqItem& item);
// A download item as a task, after asking the service what the cloud item is; the local folder
// of a folder download is made here. A local path that is not absolute, holds a NUL or is not
// valid UTF-8 is refused before the service is asked.
base::Result<datatransfer::taskmanager::worker::Task> getDownloadTask(
    const base::Context& ctx, const zel::Zel& zel, const ::proto::DownloadTaskReqItem& item);
::proto::TaskInfo getListRespItem(const datatransfer::taskmanager::worker::Task& task);

// The path with "." and ".." elements and repeated and trailing separators taken out; "" gives
// ".".
std::string cleanPath(const std::string& path);

}  // namespace engine::gprccontroller
