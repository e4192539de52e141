#include "datatransfer/taskmanager/worker/scan_child.h"

#include "base/log/log.h"
#include "base/text/text.h"
#include "datatransfer/dao/file_transfer_task_dao.h"
#include "datatransfer/taskmanager/policy/policy.h"
#include "datatransfer/taskmanager/worker/worker.h"
#include "platform/eventbus/eventbus.h"

namespace datatransfer::taskmanager::worker {

std::string ShownName(std::string_view name) {
  const std::string quoted = base::text::Quote(name);
  std::string out;
  out.reserve(quoted.size());
  for (char c : quoted) {
    if (c == '/') {
      out += "\\x2f";
    } else {
      out += c;
    }
  }
  return out;
}

base::Error RecordFailedChild(Worker& self, const base::Context& ctx,
                              dao::FileTransferTaskDao& taskDao, model::TransferTask& child,
                              const base::Error& reason, bool notify) {
  if (child.Size < 0 || child.Size > policy::maxUploadFileSize) {
    child.CloudFileSize = child.Size;
    child.Size = 0;
  }
  child.State = model::TaskStateFail;
  child.FailReason = reason.Text();
  child.Error = reason;
  base::Error err = taskDao.InsertTransferTask(ctx, child);
  self.Logger()->Warnf("ScanChildFailed",
                       {base::log::String("ParentTaskID", child.ParentTaskID),
                        base::log::String("LocalPath", child.LocalPath), base::log::Error(reason)});
  // Told once: a later run over the folder finds the child recorded already.
  if (notify && !err && self.Bus() != nullptr) self.Bus()->Publish(kErrorNotifyTopic, reason);
  return err;
}

}  // namespace datatransfer::taskmanager::worker
