#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/error/system_error.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "datatransfer/dao/file_transfer_task_dao.h"
#include "datatransfer/dao/scan_task_dao.h"
#include "datatransfer/model/task_id.h"
#include "datatransfer/singlefiletransfer/zel/download/local_file.h"
#include "datatransfer/taskmanager/policy/policy.h"
#include "datatransfer/taskmanager/util/util.h"
#include "datatransfer/taskmanager/worker/scan_child.h"
#include "datatransfer/taskmanager/worker/workers.h"
#include "datatransfer/utils/utils.h"
#include "hosting-sdk/client/models.h"
#include "zel/zel.h"

namespace datatransfer::taskmanager::worker {
namespace {

// Makes the scan row's folder and its missing parents (0777 before the process's mask, as any
// folder the user downloads into), and opens it: the folder the user chose and those above it
// by their path, as the user named them, and those below it, the download's own top folder
// among them, from the folder above, never through a symbolic link, so that the files written
// below them land nowhere else. A link on the way, or anything but a folder, is a StepError.
base::Result<base::fs::Fd> makeLocalFolder(const model::DownloadScanTask& row) {
  const std::string root = row.LocalRoot();
  std::string prefix;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = root.find('/', pos + 1);
    prefix = root.substr(0, pos);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      return base::Fail(base::NewSystemError("mkdir", prefix, errno));
    }
  }
  return base::fs::OpenFolderBeneath(root, row.LocalPath, 0777);
}

// One listed item, the same for both domain kinds.
struct Item {
  std::string driveID, fileID, shareID, name, type, contentHash, crc64;
  int64_t size = 0;
};

template <class T>
Item itemOf(const T& it, const std::string& fileID) {
  Item i;
  i.driveID = it.DriveId.value_or("");
  i.fileID = fileID;
  i.shareID = it.ShareId.value_or("");
  i.name = it.Name.value_or("");
  i.type = it.Type.value_or("");
  i.contentHash = it.ContentHash.value_or("");
  i.crc64 = it.Crc64Hash.value_or("");
  i.size = it.Size.value_or(0);
  return i;
}

// What tells one listed item from another: a page that overlaps the one before lists an item
// again under the same identity.
std::string identityOf(const Item& item) { return item.fileID + '/' + item.name; }

// The local names the children of one listing were given, so that no two cloud children land
// on one local path, and none on the temporary file of another's download: a file child takes
// a name only together with the temporary name its download has there (that of its child row,
// whose task ID the name is part of), and holds both. The first child of a name takes it; a
// later one of another identity gets none, or with `autoRename` the first name of the
// download's rename rule ("a(1).txt", ...) that is free, with its temporary name where it is a
// file. An item listed again finds the name it was given, by the same steps.
class LocalNames {
 public:
  // The temporary name of a file child's download at a local name; none (empty) for a folder.
  using TempNameOf = std::function<std::string(const std::string& name)>;

  explicit LocalNames(bool autoRename) : autoRename_(autoRename) {}

  // Holds the temporary name a file child's download has at the child's own name, before the
  // names of its page are handed out: so the file keeps its name wherever the page lists it,
  // and a child named as that temporary file does not take it. A folder holds none, nor does a
  // child whose name went to another on an earlier page: it will not have that name.
  void HoldTempName(const std::string& identity, const std::string& name,
                    const TempNameOf& tempOf) {
    if (!tempOf || heldByOther(name, identity) != nullptr) return;
    (void)takenBy_.try_emplace(tempOf(name), Holder{identity, name, true});
  }

  // The child's local name, or ErrCloudFileNameTaken with what holds its name.
  base::Result<std::string> Claim(const std::string& identity, const std::string& name,
                                  const TempNameOf& tempOf) {
    for (int n = 0;; ++n) {
      std::string candidate =
          n == 0 ? name : singlefiletransfer::zel::download::autoRenamePath(name, n);
      const std::string temp = tempOf ? tempOf(candidate) : std::string();
      const Holder* byName = heldByOther(candidate, identity);
      if (byName == nullptr && (temp.empty() || heldByOther(temp, identity) == nullptr)) {
        (void)takenBy_.try_emplace(candidate, Holder{identity, candidate, false});
        if (!temp.empty()) (void)takenBy_.try_emplace(temp, Holder{identity, candidate, true});
        return candidate;
      }
      if (!autoRename_) return base::Fail(taken(name, temp, byName));
    }
  }

 private:
  struct Holder {
    std::string identity;
    std::string child;  // the local name of the child that holds it
    bool temp = false;  // held as the temporary name of that child's download
  };

  const Holder* heldByOther(const std::string& name, const std::string& identity) const {
    auto at = takenBy_.find(name);
    return at == takenBy_.end() || at->second.identity == identity ? nullptr : &at->second;
  }

  // Why the child `name` gets no local name: `byName` holds the name, or (none) another child
  // holds `temp`, the name of the child's temporary file.
  static base::Error taken(const std::string& name, const std::string& temp, const Holder* byName) {
    using base::text::Quote;
    const std::string other = "another cloud file of the folder";
    std::string why;
    if (byName == nullptr) {
      why = fmt::format("the temporary name {} of the download of {} is taken by {}", Quote(temp),
                        Quote(name), other);
    } else if (byName->temp) {
      why = fmt::format("the name {} is the temporary name of the download of {}, {}", Quote(name),
                        Quote(byName->child), other);
    } else {
      why = fmt::format("the name {} is taken by {}", Quote(name), other);
    }
    return base::WithText(ErrCloudFileNameTaken, ErrCloudFileNameTaken.Text() + ": " + why);
  }

  bool autoRename_;
  std::unordered_map<std::string, Holder> takenBy_;  // local name to the child holding it
};

struct Page {
  std::vector<Item> items;
  std::string nextMarker;
  bool found = false;
  base::Error err;
};

// One page of either listing; `id` gives a listed item's identity (ID or path).
template <class Found, class IDOf>
Page pageOf(const Found& r, IDOf id) {
  Page page;
  page.err = r.Err;
  page.found = r.Found && r.Body != nullptr;
  if (!page.found) return page;
  if (r.Body->Items) {
    for (const auto& it : *r.Body->Items) {
      if (it) page.items.push_back(itemOf(*it, id(*it)));
    }
  }
  page.nextMarker = r.Body->NextMarker.value_or("");
  return page;
}

// A child row (scan row or file task) of `parent` for one listed item, at `localPath`: it
// carries the top-level task's ID and the folder's settings.
template <class Child>
std::shared_ptr<Child> childOf(const model::DownloadScanTask& parent, const Item& item,
                               const std::string& localPath) {
  auto made = std::make_shared<Child>();
  made->CloudDriveID = item.driveID;
  made->CloudFileID = item.fileID;
  made->CloudShareID = item.shareID;
  made->LocalPath = localPath;
  InheritFromScan(*made, parent);
  return made;
}

Page listPage(const zel::Zel& z, const base::Context& ctx, const model::DownloadScanTask& row,
              const std::string& marker) {
  if (row.DomainMode == model::DomainModeHosting) {
    return pageOf(z.HostingListFileMeta(ctx, row.CloudDriveID, row.CloudShareID, row.CloudFileID,
                                        marker, 100),
                  [](const auto& it) { return it.FilePath.value_or(""); });
  }
  return pageOf(
      z.ListFileMeta(ctx, row.CloudDriveID, row.CloudShareID, row.CloudFileID, marker, 100),
      [](const auto& it) { return it.FileId.value_or(""); });
}

}  // namespace

WorkerPtr NewDownloadScanWorker(const base::Context& ctx, std::shared_ptr<zel::Zel> zel,
                                TaskDaoPtr fileDownloadTaskDao, DownloadScanDaoPtr scanTaskDao,
                                TaskChanPtr taskChan, DownloadPolicyPtr policy,
                                ProcessSubTaskFunc processSubTask, BusPtr eventBus) {
  auto process = [fileDownloadTaskDao, scanTaskDao, policy, processSubTask](Worker& self,
                                                                            const Task& t) {
    auto* p = std::get_if<DownloadScanTaskPtr>(&t);
    if (p == nullptr || *p == nullptr) throw std::logic_error("download scan: not a scan row");
    const DownloadScanTaskPtr row = *p;
    row->TaskID = row->GetTaskID();
    utils::SpanScope span(self.Context(), "DownloadScanWorker.Process",
                          {{"TaskID", row->TaskID}, {"ParentTaskID", row->ParentTaskID}});
    const base::Context& c = span.Context();

    row->State = model::TaskStateProcessing;
    {
      dao::UpdateTaskOption update;
      update.SetState(model::TaskStateProcessing);
      if (scanTaskDao->UpdateTask(c, row->TaskID, update)) return;
    }
    auto folder = makeLocalFolder(*row);
    if (!folder) {
      self.processErrr(folder.error());
      row->Error = folder.error().Text();
      // A link or a file where a folder of the download belongs stays there: the scan fails
      // with what stands there (below, once the failure can be recorded). Anything else is
      // tried again at a later pass.
      if (!base::As<base::fs::StepError>(folder.error())) return;
    }
    if (self.IsStopped()) return;

    const bool hosting = row->DomainMode == model::DomainModeHosting;
    bool keepRow = false;
    // A failed child that could not be stored is recorded by a later run over the row.
    auto keepFailed = [&keepRow](const base::Error& err) {
      if (err && !base::Is(err, dao::ErrorTaskAlreadyExisted)) keepRow = true;
    };
    // The file task of one listed item, at `localPath`.
    auto fileChild = [&](const Item& item, const std::string& localPath) {
      auto file = childOf<model::TransferTask>(*row, item, localPath);
      file->Action = model::ActionDownload;
      file->IsDir = false;
      file->LocalSha1 = item.contentHash;
      file->Size = item.size;
      file->CloudFileSize = item.size;
      file->CloudCrc64 = item.crc64;
      return file;
    };
    // A listed item the scan cannot take: a failed child at `shownPath`, told on "ErrorNotify".
    auto refuse = [&](const Item& item, const std::string& shownPath, const base::Error& reason) {
      auto failed = fileChild(item, shownPath);
      failed->IsDir = item.type == "folder";
      keepFailed(RecordFailedChild(self, c, *fileDownloadTaskDao, *failed, reason, true));
    };
    // A scan that cannot end fails once, where the app sees it: the folder becomes a failed
    // task of its tree with the reason, and its row is failed too, so that no later pass lists
    // it again and stores once more the files downloaded since. Until the failed task is
    // stored, the row stays for a later pass to record it.
    auto failScan = [&](const base::Error& reason) {
      row->Error = reason.Text();
      Item item;
      item.driveID = row->CloudDriveID;
      item.fileID = row->CloudFileID;
      item.shareID = row->CloudShareID;
      auto standIn = fileChild(item, row->LocalPath);
      standIn->IsDir = true;
      base::Error err = RecordFailedChild(self, c, *fileDownloadTaskDao, *standIn, reason, false);
      if (err && !base::Is(err, dao::ErrorTaskAlreadyExisted)) return;
      row->State = model::TaskStateFail;
      dao::UpdateTaskOption update;
      update.SetState(model::TaskStateFail);
      update.SetError(row->Error);
      (void)scanTaskDao->UpdateTask(c, row->TaskID, update);  // a row left behind fails again
    };
    if (!folder) {
      failScan(folder.error());
      return;
    }
    LocalNames names(row->CheckNameMode == "auto_rename");
    // A cloud name must stay one element below the folder it is joined to, and be text the app
    // can read.
    auto localName = [](const Item& item) {
      return util::IsSafeName(item.name) && base::text::ValidUTF8(item.name);
    };
    // The temporary name of the download of `item` at a local name, as its child row (its path
    // and task ID) names it; none for a folder.
    auto tempNameOf = [&](const Item& item) -> LocalNames::TempNameOf {
      if (item.type == "folder") return nullptr;
      return [&](const std::string& name) {
        return model::BaseName(
            fileChild(item, util::JoinPath(row->LocalPath, name))->GetDownloadTempPath());
      };
    };
    // The listing must move on: a marker is asked for once, and a page with a marker for
    // another must bring an item not seen before. A service that goes round ends the listing
    // as a failed one instead of holding the worker for ever.
    std::set<std::string> askedMarkers;
    std::unordered_set<size_t> seenItems;
    std::string marker;
    do {
      askedMarkers.insert(marker);
      Page page = listPage(*self.Zel(), c, *row, marker);
      if (page.err) {
        if (!hosting) self.processErrr(page.err);
        row->Error = page.err.Text();
        return;
      }
      if (!page.found) {
        // The folder is gone from the cloud: there is nothing left to expand.
        base::log::Warnf("DownloadScanFolderNotFound",
                         {base::log::String("TaskID", row->TaskID),
                          base::log::String("FileID", row->CloudFileID)});
        break;
      }
      bool broughtNew = false;
      for (const Item& item : page.items) {
        if (seenItems.insert(std::hash<std::string>{}(identityOf(item))).second) {
          broughtNew = true;
        }
      }
      for (const Item& item : page.items) {
        if (localName(item)) names.HoldTempName(identityOf(item), item.name, tempNameOf(item));
      }
      for (const Item& item : page.items) {
        const std::string childPath = util::JoinPath(row->LocalPath, item.name);
        if (!localName(item)) {
          refuse(item, util::JoinPath(row->LocalPath, ShownName(item.name)),
                 base::WithText(ErrCloudFileNameRefused,
                                fmt::format("CloudFileNameRefused: the cloud file name {} cannot "
                                            "be a local file name",
                                            base::text::Quote(item.name))));
          continue;
        }
        const base::Result<std::string> name =
            names.Claim(identityOf(item), item.name, tempNameOf(item));
        if (!name) {
          refuse(item, childPath, name.error());
          continue;
        }
        const std::string localPath =
            *name == item.name ? childPath : util::JoinPath(row->LocalPath, *name);
        if (base::Error taken =
                TakenLocally(folder->Get(), *name, localPath, item.type == "folder")) {
          refuse(item, localPath, taken);
          continue;
        }
        Task child;
        base::Error insertErr;
        if (item.type == "folder") {
          auto sub = childOf<model::DownloadScanTask>(*row, item, localPath);
          insertErr = scanTaskDao->InsertScanTask(c, *sub);
          child = sub;
        } else {
          auto file = fileChild(item, localPath);
          if (base::Error err = policy->InitTransferTask(c, *file)) {
            keepFailed(RecordFailedChild(self, c, *fileDownloadTaskDao, *file, err, false));
            continue;
          }
          insertErr = fileDownloadTaskDao->InsertTransferTask(c, *file);
          child = file;
        }
        if (insertErr && !base::Is(insertErr, dao::ErrorTaskAlreadyExisted)) {
          if (hosting) {
            base::log::Errorf("process ScanTaskFailed");
          } else {
            base::log::Errorf("process ScanTaskFailed",
                              {base::log::String("Task", localPath), base::log::Error(insertErr)});
          }
          keepRow = true;  // a later run over the row stores what is missing
          continue;
        }
        processSubTask(child);
        if (self.IsStopped()) return;
      }
      marker = page.nextMarker;
      if (!marker.empty() && (!broughtNew || askedMarkers.contains(marker))) {
        const base::Error loop = base::WithText(
            ErrFolderListingLoop,
            fmt::format("ErrFolderListingLoop: the listing of folder {} {}", row->CloudFileID,
                        broughtNew
                            ? fmt::format("gave the marker {} again", base::text::Quote(marker))
                            : std::string("gave a page with nothing new and a marker")));
        base::log::Warnf("DownloadScanListingEnded",
                         {base::log::String("TaskID", row->TaskID), base::log::Error(loop)});
        failScan(loop);
        return;
      }
    } while (!marker.empty());
    if (keepRow) return;
    (void)scanTaskDao->DeleteScanTask(c, *row);  // a row left behind is expanded again
  };
  return std::make_shared<Worker>(ctx, std::move(zel), std::move(taskChan), std::move(process),
                                  std::move(eventBus), "downloadScan");
}

}  // namespace datatransfer::taskmanager::worker
