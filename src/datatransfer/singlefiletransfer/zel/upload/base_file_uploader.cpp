#include "datatransfer/singlefiletransfer/zel/upload/base_file_uploader.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <vector>

#include "base/log/field.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "base/time/time.h"
#include "datatransfer/model/log_value.h"
#include "datatransfer/singlefiletransfer/hash/sha1.h"
#include "datatransfer/singlefiletransfer/zel/upload/own_file.h"
#include "datatransfer/singlefiletransfer/zel/utils/url.h"
#include "datatransfer/utils/utils.h"
#include "hosting-sdk/client/models.h"
#include "zel-sdk/client/client.h"
#include "zel/errors.h"
#include "zel/parse_error.h"
#include "zel/zel.h"
#include "zel/zelerror/zelerror.h"

namespace datatransfer::singlefiletransfer::zel::upload {

namespace sdk = ::zelsdk::client;
namespace log = ::base::log;
namespace zc = ::zel::zelclient;
namespace hc = ::hostingsdk::client;

namespace {

// "2006-01-02T15:04:05.000Z07:00": exactly three fraction digits, "Z" for UTC.
std::string millisTime(const model::Time& t) {
  std::string full = base::FormatRFC3339NanoFixed(t.instant, t.utcOffset);
  // The fixed form has nine fraction digits after the seconds' point.
  const size_t point = full.find('.', full.find('T'));
  if (point == std::string::npos || full.size() < point + 10) return full;
  return full.substr(0, point + 4) + full.substr(point + 10);
}

base::json::Value createReplyLogValue(const sdk::CreateFileResponse& r) {
  base::json::Object o;
  o["file_id"] = r.FileId.value_or("");
  o["upload_id"] = r.UploadId.value_or("");
  o["file_name"] = r.FileName.value_or("");
  o["parent_file_id"] = r.ParentFileId.value_or("");
  o["rapid_upload"] = r.RapidUpload.value_or(false);
  o["exist"] = r.Exist.value_or(false);
  o["revision_id"] = r.RevisionId.value_or("");
  base::json::Array parts;
  if (r.PartInfoList) {
    for (const auto& p : *r.PartInfoList) {
      if (!p) continue;
      base::json::Object e;
      e["part_number"] = p->PartNumber.value_or(0);
      e["upload_url"] = utils::URLWithoutQuery(p->UploadUrl.value_or(""));
      parts.push_back(base::json::Value(std::move(e)));
    }
  }
  o["part_info_list"] = base::json::Value(std::move(parts));
  return base::json::Value(std::move(o));
}

log::Field taskField(const model::TransferTask& task) { return log::Any("Task", task); }

// The create sends the file's content hash: the service may answer with a file that is complete
// at once, from content it holds (a rapid upload).
bool sendsContentHash(const model::TransferTask& task) {
  return !task.LocalSha1.empty() && !task.IgnoreRapidUpload;
}

// Whether the service answered a create with a refusal of its own (a status below 500): it
// made no file. A failed exchange, a 5xx or a reply that cannot be read may have followed one
// that did.
bool refusedByService(const base::Error& err) {
  const std::optional<int64_t> status = ::zel::ServiceStatus(err);
  return status && *status >= 400 && *status < 500;
}

std::shared_ptr<std::vector<std::shared_ptr<sdk::UploadPartInfo>>> partNumbers(
    const model::PartList& parts, size_t from, size_t to) {
  auto list = std::make_shared<std::vector<std::shared_ptr<sdk::UploadPartInfo>>>();
  for (size_t i = from; i < to; ++i) {
    auto info = std::make_shared<sdk::UploadPartInfo>();
    info->PartNumber = parts[i]->PartNumber;
    list->push_back(std::move(info));
  }
  return list;
}

}  // namespace

baseFileUploader::baseFileUploader(std::shared_ptr<::zel::Zel> zel, UploadCallback callback,
                                   const base::Clock& clock)
    : zel_(zel),
      callback_(std::move(callback)),
      driveUrls_(NewDrivePartUrlSource(zel, clock)),
      hostingUrls_(NewHostingPartUrlSource(zel, clock)) {}

std::optional<base::Error> baseFileUploader::startCheck(model::TransferTask& task) const {
  if (task.IsPaused()) {
    callback_.OnTaskCanceled(task);
    return ErrUploadStop;
  }
  if (task.GetState() == model::TaskStaCompleted) {
    callback_.OnFileComplete(task);
    return base::Error();
  }
  return std::nullopt;
}

base::Result<base::fs::Fd> baseFileUploader::OpenLocalFile(const model::TransferTask& task) {
  return base::fs::OpenFileBeneath(task.LocalRoot(), task.LocalPath);
}

namespace {

// LocalFileChanged, logged with the version the upload holds the file to.
base::Error changedFrom(const model::TransferTask& task) {
  log::Infof("LocalFileChanged",
             {log::String("TaskID", task.TaskID), log::String("LocalPath", task.LocalPath),
              log::Int64("Size", task.Size), log::String("Sha1", task.LocalSha1)});
  return LocalFileChanged(task);
}

}  // namespace

base::Result<localFile> baseFileUploader::OpenForAttempt(const base::Context& ctx,
                                                         model::TransferTask& task) {
  auto fd = OpenLocalFile(task);
  if (!fd) return base::Fail(fd.error());
  auto state = LocalFileStateOf(fd->Get(), task.LocalPath);
  if (!state) return base::Fail(state.error());
  // The size is the task's already (either branch holds the file to it), and other threads read
  // it once the record is shared: the rest of the record takes the file as it is open.
  auto takeAsOpened = [&](const std::string& sha1) {
    const model::LocalFileVersion v = VersionFrom(*state, sha1);
    task.LocalModifyAt = v.ModifyAt;
    task.LocalChangeAt = v.ChangeAt;
    task.LocalDevice = v.Device;
    task.LocalInode = v.Inode;
    task.LocalSha1 = v.Sha1;
  };
  const model::LocalFileVersion recorded = task.Version();
  if (!MadeOfVersion(task) && !recorded.IdentityKnown()) {
    if (state->size != task.Size) return base::Fail(changedFrom(task));
    takeAsOpened("");
    return localFile{std::move(*fd), {}};
  }
  auto same = IsVersion(ctx, fd->Get(), task.LocalPath, recorded);
  if (!same) return base::Fail(same.error());
  if (!*same) return base::Fail(changedFrom(task));
  // The same content under other metadata (a chmod, a new link): the record describes the file
  // as it is now, so that the attempt's later checks need not read it again.
  takeAsOpened(recorded.Sha1);
  return localFile{std::move(*fd), {}};
}

base::Error baseFileUploader::CheckVersion(const base::Context& ctx, const localFile& file,
                                           const model::TransferTask& task) {
  model::LocalFileVersion version = task.Version();
  if (version.Sha1.empty()) version.Sha1 = file.sha1;
  auto same = IsVersion(ctx, file.Get(), task.LocalPath, version);
  if (!same) return same.error();
  return *same ? base::Error() : changedFrom(task);
}

base::Error baseFileUploader::GetSha1(const base::Context& ctx, model::TransferTask& task,
                                      int fd) const {
  // The SHA-1 recorded of the version the upload is made of, which the open found the file
  // still is.
  if (MadeOfVersion(task) && !task.LocalSha1.empty()) return {};
  auto [sctx, span] = datatransfer::utils::Start(ctx, "baseFileUploader.GetSha1");
  datatransfer::utils::SpanScope scope(span);
  auto sha1 = hash::FileSha1(sctx, fd, task.LocalPath);
  if (!sha1) return isUploadStop(sctx) ? ErrUploadStop : sha1.error();
  task.LocalSha1 = std::move(*sha1);
  return {};
}

sdk::CreateFileRequest baseFileUploader::getCreateFileRequest(const model::TransferTask& task) {
  sdk::CreateFileRequest req;
  req.DriveId = task.CloudDriveID;
  req.Name = task.GetFileName();
  req.Type = "file";
  req.Size = task.Size;
  req.ParentFileId = task.CloudParentFileID;
  req.ContentType = task.CloudContentType;
  req.ParallelUpload = task.ParallelUpload;
  if (!task.CheckNameMode.empty()) {
    // An overwrite is carried out as a refusing create followed by a create that names the
    // existing file.
    req.CheckNameMode = task.CheckNameMode == "overwrite" ? "refuse" : task.CheckNameMode;
  }
  if (sendsContentHash(task)) {
    req.ContentHashName = "sha1";
    req.ContentHash = task.LocalSha1;
  }
  if (!task.ProofCode.empty()) {
    req.ProofCode = task.ProofCode;
    req.ProofVersion = "v1";
  }
  if (!task.PreHash.empty()) req.PreHash = task.PreHash;
  if (!task.Location.empty()) req.Location = task.Location;
  req.LocalModifiedAt = millisTime(task.LocalModifyAt);
  if (!task.UserMeta.empty()) req.UserMeta = task.UserMeta;
  if (!task.CloudFileID.empty()) req.FileId = task.CloudFileID;
  if (!task.ToDoPartList.empty()) {
    const size_t n = task.ParallelUpload ? 1 : task.ToDoPartList.size();
    req.PartInfoList = partNumbers(task.ToDoPartList, 0, n);
  }
  return req;
}

void baseFileUploader::handleCreateFileResponse(model::TransferTask& task,
                                                const sdk::CreateFileResponse& r) {
  task.SetCloudFileID(r.FileId.value_or(""));
  task.ActionID = r.UploadId.value_or("");
  task.SetRapidUpload(r.RapidUpload.value_or(false));
  task.CloudFileName = r.FileName.value_or("");
  task.SetCloudParentFileID(r.ParentFileId.value_or(""));
  if (r.PartInfoList) {
    const size_t n = std::min(r.PartInfoList->size(), task.ToDoPartList.size());
    for (size_t i = 0; i < n; ++i) {
      const auto& info = (*r.PartInfoList)[i];
      if (!info) continue;
      task.ToDoPartList[i]->Url = info->UploadUrl.value_or("");
      task.ToDoPartList[i]->InternalUrl = info->InternalUploadUrl.value_or("");
    }
  }
  task.ExistedInCloud = r.Exist.value_or(false);
}

base::Error baseFileUploader::createFile(const base::Context& ctx, model::TransferTask& task,
                                         const sdk::CreateFileRequest& req, bool* refused) const {
  if (refused) *refused = false;
  auto client = zel_->GetClient();
  if (!client) {
    if (refused) *refused = true;  // nothing was sent
    return ::zel::zelerror::ErrClientNotFound;
  }
  auto [model, err] = client->CreateFile(req);
  if (err) {
    if (refused) *refused = refusedByService(err);
    return ::zel::ParseError(ctx, zel_->Log, err);
  }
  if (!model || !model->Body || !model->Body->FileId) {
    log::Infof("CreateFileEmptyResponse", {taskField(task)});
    return ::zel::ErrorEmptyResponse;
  }
  log::Infof("CreateFileResponse",
             {log::Structured("Response", createReplyLogValue(*model->Body))});
  handleCreateFileResponse(task, *model->Body);
  return {};
}

base::Error baseFileUploader::CreateFile(const base::Context& ctx, model::TransferTask& task,
                                         const localFile& file) const {
  auto [sctx, span] = datatransfer::utils::Start(ctx, "baseFileUploader.CreateFile");
  datatransfer::utils::SpanScope scope(span);
  if (!task.CloudFileID.empty() && !task.ActionID.empty()) {
    log::Infof("FileAlreadyCreated", {taskField(task)});
    return {};
  }
  if (!task.CloudFileID.empty() && !MayWriteInto(task)) {
    // A file the task did not make (one it took for holding the local content) is never named
    // by a create: its new revision would write into the user's file.
    log::Infof("NamedFileNotOwn", {taskField(task)});
    task.SetCloudFileID("");
  }
  if (task.CloudFileID.empty() && task.UnrecordedCreate) {
    // An earlier create may have made the file with nothing stored of it: looked for before any
    // create that can make a second one.
    auto found = findEarlierFile(sctx, task);
    if (!found) return found.error();
    if (*found) {
      auto same = IsVersion(sctx, file.Get(), task.LocalPath, earlierVersion(task));
      if (!same) return same.error();
      if (*same) {
        // Complete, with the content of the version this upload is made of: what the upload
        // makes. No byte is sent, as for a rapid upload.
        task.SetCloudFileID((*found)->id);
        task.CloudFileName = (*found)->name;
        task.ActionID.clear();
        task.CloudFileCreated = (*found)->made;
        task.SetRapidUpload(true);
        log::Infof("EarlierFileTaken", {taskField(task)});
        if (base::Error err = callback_.OnFileCreated(task)) {
          // Still marked: the next attempt finds the file again.
          task.SetCloudFileID("");
          return err;
        }
        task.UnrecordedCreate = false;
        callback_.OnFileComplete(task);
        return {};
      }
      if ((*found)->made) {
        // The task's own file, of an earlier version of the local file: the new content goes
        // into it as a new revision. The row names it before that create goes.
        task.SetCloudFileID((*found)->id);
        task.CloudFileName = (*found)->name;
        task.CloudFileCreated = true;
        log::Infof("EarlierFileRevised", {taskField(task)});
        if (base::Error err = recordCreate(task, false)) {
          task.SetCloudFileID("");
          task.CloudFileCreated = false;
          return err;
        }
      }
      // Otherwise a file of the user's may hold the earlier bytes: never written; the task makes
      // its own.
    }
  }
  const bool namedFile = !task.CloudFileID.empty();
  // A create that names no file may make one: the row holds that it went, with what it is made
  // of, before it goes, until its outcome is known.
  if (!namedFile) {
    if (base::Error err = recordCreate(task, true)) return err;
  }
  // The service made nothing of this call's creates: the mark set for them goes again.
  auto madeNothing = [&] {
    if (!namedFile) (void)recordCreate(task, false, false);  // left set, it costs a look
  };
  bool refused = false;
  if (base::Error err = createFile(sctx, task, getCreateFileRequest(task), &refused)) {
    if (refused) madeNothing();
    return err;
  }
  bool overwrote = false;
  if (task.CheckNameMode == "overwrite" && task.ExistedInCloud) {
    // The refusing create found the name taken and made nothing; the second names the file. Its
    // new revision may have gone whatever its reply: only the service's refusal clears the mark.
    log::Infof("CreateFileOverwrite", {taskField(task)});
    if (base::Error err = createFile(sctx, task, getCreateFileRequest(task), &refused)) {
      log::Infof("CreateFileFailed", {taskField(task), log::Error(err)});
      if (refused) madeNothing();
      return err;
    }
    overwrote = true;
  }
  if (task.RapidUpload) {
    log::Infof("CreateFileOverwrite", {taskField(task)});
  } else if (task.ExistedInCloud && (!(overwrote || namedFile) || task.ActionID.empty())) {
    // A refusing create that finds the name taken answers "exist" without an upload to send
    // to; a create that names the file (the overwrite's second one, or one for a file the task
    // names) may also say "exist" while giving the new revision's upload, which is sent.
    log::Infof("CreateFileExisted", {taskField(task)});
    if (!overwrote) madeNothing();
    return ErrFileAlreadyExists;
  }
  // A file the create named is the task's own still, or the user's under "overwrite".
  if (!namedFile) task.CloudFileCreated = !overwrote;
  if (base::Error err = callback_.OnFileCreated(task)) return dropUnrecorded(sctx, task, err);
  // Its ID is stored: no create of the row is left unrecorded.
  task.UnrecordedCreate = false;
  // A rapid upload's file is complete in the cloud already. Its ID was stored above, as every
  // create's is, before the completion is recorded, so that a later attempt that finds the row
  // unfinished names that file rather than making a second one of the name.
  if (task.RapidUpload) callback_.OnFileComplete(task);
  return {};
}

base::Error baseFileUploader::recordCreate(model::TransferTask& task, bool unrecorded,
                                           bool needed) const {
  const bool was = task.UnrecordedCreate;
  task.UnrecordedCreate = unrecorded;
  if (!callback_.OnCreating) return {};
  base::Error err = callback_.OnCreating(task);
  if (!err) return {};
  task.UnrecordedCreate = was;
  if (!needed) return {};  // still marked: the next create looks first
  log::Warnf("CreateNotRecorded", {log::String("TaskID", task.TaskID), log::Error(err)});
  return base::WithText(
      ErrCreateNotRecorded,
      fmt::format("ErrCreateNotRecorded: that the cloud file of {} was being created could not "
                  "be recorded, so it was not: {}",
                  task.LocalPath, err.Text()));
}

namespace {

// Whether the record's local modification time (`recorded`, RFC 3339) is `declared` as a create
// sends it (to the millisecond). False when the record gives none, or one that cannot be read.
bool declaredAs(const std::string& recorded, const model::Time& declared) {
  if (recorded.empty()) return false;
  auto at = base::ParseRFC3339(recorded);
  if (!at) return false;
  auto millis = [](const base::UnixTime& t) { return t.seconds * 1000 + t.nanos / 1'000'000; };
  return millis(*at) == millis(declared.instant);
}

}  // namespace

model::LocalFileVersion baseFileUploader::earlierVersion(const model::TransferTask& task) {
  model::LocalFileVersion earlier = task.EarlierCreate.value_or(task.Version());
  // A row marked by an earlier build records neither what its create announced nor the file's
  // identity: the local file's content is the best that tells it.
  if (earlier.Sha1.empty() && !earlier.IdentityKnown()) earlier.Sha1 = task.LocalSha1;
  return earlier;
}

base::Result<std::optional<earlierFile>> baseFileUploader::findEarlierFile(
    const base::Context& ctx, const model::TransferTask& task) const {
  const model::LocalFileVersion earlier = earlierVersion(task);
  // A create that announced no content makes no file that is complete at once, and nothing
  // tells its file from another.
  if (earlier.Sha1.empty() || task.IgnoreRapidUpload) return std::nullopt;
  const std::string asked = task.GetFileName();
  std::optional<earlierFile> best;
  base::UnixTime bestMadeAt{};
  std::string marker;
  for (int page = 0; page < 10000; ++page) {
    auto listed = zel_->ListFileMeta(ctx, task.CloudDriveID, task.CloudShareID,
                                     task.CloudParentFileID, marker, 100);
    if (listed.Err) {
      log::Infof("EarlierFileUnread", {taskField(task), log::Error(listed.Err)});
      return base::Fail(listed.Err);
    }
    if (!listed.Found || !listed.Body) break;  // no such folder: nothing of it stands
    if (listed.Body->Items) {
      for (const auto& item : *listed.Body->Items) {
        if (!item || !NameModeGives(task.CheckNameMode, asked, item->Name.value_or("")) ||
            !IsFinishedUpload(FactsOf(*item), earlier.Size, "", [&] { return earlier.Sha1; })) {
          continue;
        }
        // What the user overwrites stays the user's.
        const bool made = task.CheckNameMode != "overwrite" &&
                          declaredAs(item->LocalModifiedAt.value_or(""), earlier.ModifyAt);
        auto madeAt = base::ParseRFC3339(item->CreatedAt.value_or(""));
        const base::UnixTime at = madeAt ? *madeAt : base::UnixTime{};
        if (best && ((best->made && !made) || (best->made == made && at < bestMadeAt))) continue;
        best = earlierFile{item->FileId.value_or(""), item->Name.value_or(""), made};
        bestMadeAt = at;
      }
    }
    const std::string next = listed.Body->NextMarker.value_or("");
    if (next.empty() || next == marker) break;
    marker = next;
  }
  if (best && best->id.empty()) best.reset();
  return best;
}

base::Error baseFileUploader::dropUnrecorded(const base::Context& ctx, model::TransferTask& task,
                                             const base::Error& err) const {
  log::Warnf("FileCreatedNotStored", {taskField(task), log::Error(err)});
  if (task.CloudFileCreated && task.DomainMode != model::DomainModeHosting) {
    // Left, the file would hold its name against the next attempt's create; an overwritten
    // or named file is the user's and stays. A hosting path is taken again by the next
    // create.
    (void)zel_->DeleteFile(ctx, task.CloudDriveID, task.CloudShareID, task.CloudFileID,
                           task.CloudRevisionID);  // what gets reported is the store's error
    task.CloudFileID.clear();
    task.CloudFileCreated = false;
  }
  task.ActionID.clear();
  return err;
}

base::Error baseFileUploader::CompleteFile(const base::Context& ctx, model::TransferTask& task,
                                           const localFile& file) const {
  auto [sctx, span] = datatransfer::utils::Start(ctx, "baseFileUploader.CompleteFile");
  datatransfer::utils::SpanScope scope(span);
  // Parts read from two versions of the file are never completed into one.
  if (base::Error err = CheckVersion(sctx, file, task)) return err;
  auto client = zel_->GetClient();
  if (!client) return ::zel::zelerror::ErrClientNotFound;
  sdk::CompleteFileRequest req;
  req.DriveId = task.CloudDriveID;
  req.FileId = task.CloudFileID;
  req.UploadId = task.ActionID;
  auto [model, err] = client->CompleteFile(req);
  if (err) {
    log::Infof("CompleteFile", {taskField(task)});
    base::Error mapped = ::zel::ParseError(sctx, zel_->Log, err);
    // The parts are not the file the create declared: told as such when the local file is no
    // longer the one the upload holds.
    if (base::Is(mapped, ::zel::ErrInvalidParameterNotMatch)) {
      if (base::Error changed = CheckVersion(sctx, file, task)) return changed;
    }
    return mapped;
  }
  if (!model || !model->Body) {
    log::Infof("CompleteFileEmptyResponse", {taskField(task)});
    return ::zel::ErrorEmptyResponse;
  }
  task.CloudSha1 = model->Body->ContentHash.value_or("");
  // Hex digits may come in either case; a reply without a hash cannot be checked.
  if (!task.LocalSha1.empty() && !task.CloudSha1.empty() &&
      base::text::ToLower(task.LocalSha1) != base::text::ToLower(task.CloudSha1)) {
    const base::Error changed = CheckVersion(sctx, file, task);
    if (task.CloudFileCreated) {
      // Only a file this task made is removed; an overwritten file is the user's own. The
      // next attempt makes a new one.
      (void)zel_->DeleteFile(sctx, task.CloudDriveID, task.CloudShareID, task.CloudFileID,
                             task.CloudRevisionID);  // the mismatch is what gets reported
      task.CloudFileID.clear();
      task.CloudFileCreated = false;
    }
    log::Infof("Sha1NotMatch", {taskField(task)});
    return changed ? changed : ErrSha1NotMatch;
  }
  // The name the file has in the cloud, which an upload that went on after a restart knows
  // only from here.
  if (const std::string name = model->Body->Name.value_or(""); !name.empty()) {
    task.CloudFileName = name;
  }
  // Completed only once every check has passed: the task manager publishes the record it is
  // handed on a failure too, and a file that is not the local one is never done.
  task.SetState(model::TaskStaCompleted);
  callback_.OnFileComplete(task);
  return {};
}

parttransfer::ProgressListen baseFileUploader::progressListener(model::TransferTask& task) const {
  return
      [this, &task](const model::PartPtr& part, int64_t n) { onPartUploadProgress(task, part, n); };
}

void baseFileUploader::onPartUploadProgress(model::TransferTask& task, const model::PartPtr& part,
                                            int64_t deltaSize) const {
  if (task.Size > 0 && task.TransferredSize.Load() < task.Size) task.TransferredSize.Add(deltaSize);
  if (part->Completed) {
    task.ProcessingPartMap.Delete(part->PartNumber);
    callback_.OnPartCompleted(task, part);
  } else {
    task.ProcessingPartMap.Store(part->PartNumber, part);
  }
}

base::Error baseFileUploader::hostingCreateFile(const base::Context& ctx,
                                                model::TransferTask& task) const {
  auto [sctx, span] = datatransfer::utils::Start(ctx, "baseFileUploader.HostingCreateFile");
  datatransfer::utils::SpanScope scope(span);
  auto client = zel_->GetHostingClient();
  if (!client) return ::zel::zelerror::ErrClientNotFound;
  hc::HostingCreateFileRequest req;
  req.DriveId = task.CloudDriveID;
  req.Name = task.GetFileName();
  req.Type = "file";
  req.Size = task.Size;
  req.ParentFilePath = task.CloudParentFileID;
  req.ContentType = task.CloudContentType;
  auto [model, err] = client->CreateFile(req);
  if (err) {
    log::Infof("hostingCreateFileFail", {taskField(task), log::Error(err)});
    return ::zel::ParseError(sctx, zel_->Log, err);
  }
  if (!model || !model->Body) {
    log::Infof("hostingCreateFileFail", {taskField(task), log::Error(::zel::ErrorEmptyResponse)});
    return ::zel::ErrorEmptyResponse;
  }
  const hc::HostingCreateFileResponse& r = *model->Body;
  task.SetCloudFileID(r.FilePath.value_or(""));
  task.ActionID = r.UploadId.value_or("");
  if (r.PartInfoList) {
    const size_t n = std::min(r.PartInfoList->size(), task.ToDoPartList.size());
    for (size_t i = 0; i < n; ++i) {
      if ((*r.PartInfoList)[i])
        task.ToDoPartList[i]->Url = (*r.PartInfoList)[i]->UploadUrl.value_or("");
    }
  }
  task.SetRapidUpload(false);
  if (base::Error err = callback_.OnFileCreated(task)) return dropUnrecorded(sctx, task, err);
  return {};
}

base::Error baseFileUploader::hostingCompleteFile(const base::Context& ctx,
                                                  model::TransferTask& task,
                                                  const localFile& file) const {
  // The completion's spans have always carried the create's name; traces are read by it.
  auto [sctx, span] = datatransfer::utils::Start(ctx, "baseFileUploader.HostingCreateFile");
  datatransfer::utils::SpanScope scope(span);
  // The hosting service checks no content: parts read from two versions of the file would
  // complete as neither.
  if (base::Error err = CheckVersion(sctx, file, task)) return err;
  auto client = zel_->GetHostingClient();
  if (!client) return ::zel::zelerror::ErrClientNotFound;
  hc::HostingCompleteFileRequest req;
  req.DriveId = task.CloudDriveID;
  req.ShareId = task.CloudShareID;
  req.FilePath = task.CloudFileID;
  req.UploadId = task.ActionID;
  auto [model, err] = client->CompleteFile(req);
  if (err) {
    log::Infof("hostingCompleteFileFailed", {taskField(task), log::Error(err)});
    return ::zel::ParseError(sctx, zel_->Log, err);
  }
  callback_.OnFileComplete(task);
  return {};
}

bool baseFileUploader::hostingUploadStillHolds(const base::Context& ctx,
                                               const model::TransferTask& task) const {
  if (task.CloudFileID.empty() || task.ActionID.empty()) return false;
  std::map<int64_t, std::string> listed;  // part number to ETag
  int64_t marker = 0;
  for (int page = 0; page < 10000; ++page) {
    ::zel::PartsResult r = zel_->HostingListUploadPart(
        ctx, task.CloudDriveID, task.CloudShareID, task.CloudFileID, task.ActionID, marker, 1000);
    if (r.Err) {
      log::Infof("HostingUploadNotResumable", {taskField(task), log::Error(r.Err)});
      return false;
    }
    if (r.Parts) {
      for (const auto& p : *r.Parts) {
        if (p && p->PartNumber) listed[*p->PartNumber] = p->Etag.value_or("");
      }
    }
    if (!r.NextMarker || *r.NextMarker <= marker) break;
    marker = *r.NextMarker;
  }
  for (const model::PartPtr& p : task.CompletedPartList) {
    auto it = listed.find(p->PartNumber);
    if (it == listed.end() || (!p->Etag.empty() && !it->second.empty() && it->second != p->Etag)) {
      log::Infof("HostingUploadNotResumable", {taskField(task), log::Any("UploadPart", *p)});
      return false;
    }
  }
  return true;
}

base::Error StoredError(const base::Error& err) {
  return base::Is(err, parttransfer::ErrTransferStopped) ? ErrUploadStop : err;
}

failureReport::~failureReport() {
  if (!result_) return;
  task_.SetError(StoredError(result_));
  callback_.OnTaskCanceled(task_);
}

parttransfer::PartRunner partSenders(model::TransferTask& task, const base::Context& ctx,
                                     size_t senders, size_t partCapacity, size_t maxParts,
                                     parttransfer::PartRunner::RunFunc send) {
  return parttransfer::PartRunner(
      task, ctx, parttransfer::AbortRuleOf(parttransfer::Direction::Upload), senders, partCapacity,
      maxParts, std::move(send), [](size_t, const std::exception* fault) {
        if (!fault) {
          log::Errorf("PartSenderFault", {});
          return base::NewError("part sender fault");
        }
        log::Errorf("PartSenderFault", {log::String("Error", fault->what())});
        return base::Errorf("part sender fault: {}", fault->what());
      });
}

parttransfer::Options partOptions(int64_t contentLength) {
  return {parttransfer::ContentLength(contentLength), parttransfer::EnableTrace()};
}

}  // namespace datatransfer::singlefiletransfer::zel::upload
