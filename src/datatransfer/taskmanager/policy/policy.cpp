#include "datatransfer/taskmanager/policy/policy.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <re2/re2.h>

#include <array>
#include <map>

#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "datatransfer/singlefiletransfer/hash/sha1.h"
#include "datatransfer/singlefiletransfer/zel/upload/own_file.h"
#include "hosting-sdk/client/models.h"
#include "zel/parse_error.h"
#include "zel/zel.h"

namespace datatransfer::taskmanager::policy {
namespace {

int64_t ceilDiv(int64_t a, int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// A new random (version 4) UUID's 16 bytes in standard Base64 with padding: 24 characters.
std::string newDownloadID() {
  std::array<uint8_t, 16> id{};
  if (RAND_bytes(id.data(), int(id.size())) != 1) {
    // The generator is seeded by the system; this does not happen in practice, and a time
    // based fallback still gives distinct IDs for one user's downloads.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (size_t i = 0; i < 8; ++i) id[i] = uint8_t(now >> (8 * i));
  }
  id[6] = uint8_t((id[6] & 0x0F) | 0x40);
  id[8] = uint8_t((id[8] & 0x3F) | 0x80);
  return base::text::Base64Encode(std::span<const uint8_t>(id));
}

// The extension of the file name after its last point, without the point; empty for none.
std::string extensionOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  return name.substr(dot + 1);
}

namespace upload = singlefiletransfer::zel::upload;

// The local file's SHA-1, 40 upper-case hexadecimal digits; empty when it cannot be read (or
// only through a link below the folder the user chose), so that no cloud file is taken for it.
std::string localSha1Of(const base::Context& ctx, const model::TransferTask& task) {
  auto file = base::fs::OpenFileBeneath(task.LocalRoot(), task.LocalPath);
  auto local = file ? singlefiletransfer::hash::FileSha1(ctx, file->Get(), task.LocalPath)
                    : base::Result<std::string>(base::Fail(file.error()));
  if (!local) {
    base::log::Infof("LocalSha1Failed",
                     {base::log::String("TaskID", task.TaskID), base::log::Error(local.error())});
    return {};
  }
  return *local;
}

// The local file as an attempt finds it: the version the task records when something is made
// of that version and the file is still it (IsVersion), otherwise the file as the kernel
// describes it now, whose SHA-1 the attempt reads; none when it cannot be opened (the upload's
// own open says why).
struct fileNow {
  model::LocalFileVersion version;
  bool recorded = false;  // the file is still the version the task records
};
std::optional<fileNow> localFileNow(const base::Context& ctx, const model::TransferTask& task) {
  auto file = base::fs::OpenFileBeneath(task.LocalRoot(), task.LocalPath);
  if (!file) return std::nullopt;
  auto state = upload::LocalFileStateOf(file->Get(), task.LocalPath);
  if (!state) return std::nullopt;
  if (upload::MadeOfVersion(task)) {
    auto same = upload::IsVersion(ctx, file->Get(), task.LocalPath, task.Version());
    if (same && *same) return fileNow{upload::VersionFrom(*state, task.LocalSha1), true};
  }
  return fileNow{upload::VersionFrom(*state), false};
}

// The upload the task holds is not gone on with: its parts are of no use, and the next create
// starts a new one.
void dropUpload(model::TransferTask& task) {
  task.ActionID.clear();
  task.CompletedPartList.clear();
  task.LastCompletedSize = 0;
}

// The task no longer names a cloud file: its next create makes one.
void forgetCloudFile(model::TransferTask& task) {
  task.CloudFileID.clear();
  task.CloudFileCreated = false;
}

// A size no file of the service can have would make a part list without end (a reported
// 2^62 bytes is 860 million parts): the task fails before anything is planned. A failed child
// of a scan keeps such a size in CloudFileSize beside a Size of 0, and is refused again.
base::Error checkSize(model::TransferTask& task) {
  for (const int64_t size : {task.Size, task.CloudFileSize}) {
    if (size >= 0 && size <= maxUploadFileSize) continue;
    task.Error = base::WithText(
        ErrFileSizeOutOfRange,
        fmt::format("ErrFileSizeOutOfRange: the size {} bytes is outside 0 to {} bytes, the "
                    "largest file the service holds",
                    size, maxUploadFileSize));
    return task.Error;
  }
  return {};
}

void initPartCount(model::TransferTask& task) {
  task.PartCount = task.PartSize > 0 ? ceilDiv(task.Size, task.PartSize) : 0;
}

void initPartList(model::TransferTask& task, bool download) {
  std::map<int64_t, model::PartPtr> done;
  if (download) task.LastCompletedSize = 0;
  for (const auto& p : task.CompletedPartList) {
    if (!p) continue;
    done[p->PartNumber] = p;
    if (download) task.LastCompletedSize += p->Size;
  }
  task.ToDoPartList.clear();
  const int64_t partSize = task.PartSize > 0 ? task.PartSize : 1;
  int64_t number = 1;
  int64_t offset = 0;
  for (;;) {
    if (!done.contains(number)) {
      auto part = std::make_shared<model::TransferPart>();
      part->PartNumber = number;
      part->Offset = offset;
      part->Size = std::min(partSize, task.Size - offset);
      if (download) {
        part->Action = model::ActionDownload;
        part->ActionID = task.ActionID;
      }
      task.ToDoPartList.push_back(std::move(part));
    }
    offset += partSize;
    if (offset >= task.Size) break;
    ++number;
  }
  task.PartCount = number;
}

}  // namespace

int64_t UploadPartSize(int64_t size) {
  if (size < 1 * GB) return 16 * MB;
  if (size < 50 * GB) return 128 * MB;
  if (size < 100 * GB) return 256 * MB;
  if (size < 1 * TB) return 1028 * MB;
  if (size < 4 * TB) return 4100 * MB;
  return 5 * GB;
}

int64_t DownloadPartSize(int64_t size) {
  if (size <= 1 * GB) return 16 * MB;
  if (size <= 25 * GB) return 64 * MB;
  if (size <= 50 * GB) return 128 * MB;
  if (size <= 100 * GB) return 256 * MB;
  if (size <= 1 * TB) return 1 * GB;
  if (size < 4 * TB) return 4 * GB;
  return 5 * GB;
}

int64_t RoutineCount(int64_t size) {
  if (size < 10 * GB) return 5;
  if (size < 50 * GB) return 10;
  if (size < 100 * GB) return 25;
  return 30;
}

bool ValidateListedPart(const model::TransferPart& partFromTask,
                        const zelsdk::client::UploadPartInfo& partFromCloud) {
  return partFromCloud.PartSize.value_or(0) == partFromTask.Size &&
         partFromCloud.Etag.value_or("") == partFromTask.Etag;
}

model::PartPtr GetUploadPartFromCloudPath(const zelsdk::client::UploadPartInfo& partFromCloud) {
  auto part = std::make_shared<model::TransferPart>();
  part->Action = model::ActionUpload;
  part->PartNumber = partFromCloud.PartNumber.value_or(0);
  part->Size = partFromCloud.PartSize.value_or(0);
  part->Etag = partFromCloud.Etag.value_or("");
  return part;
}

FileUploadPolicy::FileUploadPolicy(std::shared_ptr<zel::Zel> zel, int64_t smallFileSize,
                                   int64_t middleFileSize)
    : zel_(std::move(zel)), smallFileSize_(smallFileSize), middleFileSize_(middleFileSize) {}

FileUploadPolicy::~FileUploadPolicy() = default;

std::shared_ptr<const re2::RE2> FileUploadPolicy::whiteList() const {
  std::lock_guard lock(mu_);
  return fileListWhiteList_;
}

base::Error FileUploadPolicy::SetAllowUploadFileCategoryRegexp(const std::string& regex) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(regex, options);
  std::lock_guard lock(mu_);
  if (!re->ok()) {
    fileListWhiteList_.reset();
    // The compiler's text ends with the part of the expression it stopped at, which may be
    // most of it: that part is quoted short, as the error goes back to the application.
    std::string_view what = re->error();
    const std::string& at = re->error_arg();
    if (!at.empty() && what.ends_with(at)) what.remove_suffix(at.size());
    return base::Errorf("error parsing regexp: {}{}", what,
                        at.empty() ? std::string() : base::text::QuotePrefix(at));
  }
  fileListWhiteList_ = std::move(re);
  return {};
}

void FileUploadPolicy::setUploadTaskType(model::TransferTask& task) const {
  task.PartSize = UploadPartSize(task.Size);
  if (task.Size <= smallFileSize_) {
    task.TaskType = model::TaskTypeSmallFile;
  } else if (task.Size > middleFileSize_ && parallelUpload_.load()) {
    task.TaskType = model::TaskTypeBigFile;
  } else {
    task.TaskType = model::TaskTypeMiddleFile;
  }
}

base::Error FileUploadPolicy::InitTransferTask(const base::Context& ctx,
                                               model::TransferTask& task) {
  return plan(ctx, task, false);
}

base::Error FileUploadPolicy::InitUploadAttempt(const base::Context& ctx,
                                                model::TransferTask& task) {
  return plan(ctx, task, true);
}

base::Error FileUploadPolicy::plan(const base::Context& ctx, model::TransferTask& task,
                                   bool attempt) {
  if (base::Error err = checkSize(task)) return err;
  task.UseInternalUrl = useInternalUrl_;
  if (task.RetryReason == zel::ErrParallelUploadNotSupported.Text()) parallelUpload_.store(false);
  if (task.MaxRetryCount == 0) task.MaxRetryCount = 3;
  task.RoutineCount = RoutineCount(task.Size);
  // The local file as the attempt finds it, read once: none when it cannot be opened.
  std::optional<fileNow> now;
  if (attempt) {
    // A create that may have made a file is looked for by what it was made of, whatever the
    // local file is now.
    task.EarlierCreate.reset();
    if (task.UnrecordedCreate) task.EarlierCreate = task.Version();
    now = localFileNow(ctx, task);
    keepOnlyWhatMayGoOn(task, now ? std::optional<bool>(now->recorded) : std::nullopt);
    // A file named without an upload of the task's own: finished, written anew, or let go.
    if (task.ActionID.empty() && !task.CloudFileID.empty() && namedFileIsDone(ctx, task)) {
      return {};
    }
  }
  if (!task.ActionID.empty()) {
    ResumeUploadTask(ctx, task);
    if (task.State == model::TaskStaCompleted) return {};
  }
  // ResumeUploadTask clears the upload ID of an upload the service no longer knows: that task
  // is planned afresh like a new one. An attempt planned afresh sends the local file as it is
  // now, so its create declares what is there.
  if (task.ActionID.empty()) {
    if (now) {
      task.SetVersion(now->version);
      if (base::Error err = checkSize(task)) return err;
      task.RoutineCount = RoutineCount(task.Size);
    }
    setUploadTaskType(task);
    initPartCount(task);
  }
  initPartList(task, false);
  return {};
}

void FileUploadPolicy::keepOnlyWhatMayGoOn(model::TransferTask& task,
                                           std::optional<bool> stillRecorded) const {
  if (task.ActionID.empty()) return;
  auto fields = [&](std::string_view why) {
    base::log::Infof(base::log::Msg(why), {base::log::String("TaskID", task.TaskID),
                                           base::log::String("LocalPath", task.LocalPath),
                                           base::log::String("FileID", task.CloudFileID),
                                           base::log::String("ActionID", task.ActionID)});
  };
  if (!upload::MayWriteInto(task)) {
    // An upload into a file the task did not make (a new revision of the user's file that an
    // earlier build began) gets no part: the task makes its own file.
    fields("UploadIntoFileNotOwn");
    dropUpload(task);
    forgetCloudFile(task);
    return;
  }
  // Parts sent of the version of the file the upload is made of, and completed with parts of
  // what it is now, would make a file that is neither: the upload starts afresh, into the file
  // the task made (its content replaced).
  if (stillRecorded && !*stillRecorded) {
    fields("LocalFileChanged");
    dropUpload(task);
  }
}

bool FileUploadPolicy::namedFileIsDone(const base::Context& ctx, model::TransferTask& task) const {
  // A hosting file is its path, which every create of the task takes.
  if (task.DomainMode == model::DomainModeHosting || zel_ == nullptr) return false;
  auto file = zel_->GetFile(ctx, task.CloudDriveID, task.CloudShareID, task.CloudFileID, "");
  if (file.Body && upload::IsFinishedUpload(upload::FactsOf(*file.Body), task.Size, task.ActionID,
                                            [&] { return localSha1Of(ctx, task); })) {
    // Finished already (the file an earlier attempt took for holding the local content, its
    // record lost with the engine): recorded as done, no byte sent.
    base::log::Infof("NamedFileDone", {base::log::String("TaskID", task.TaskID),
                                       base::log::String("FileID", task.CloudFileID)});
    task.SetRapidUpload(true);
    if (const std::string name = file.Body->Name.value_or(""); !name.empty()) {
      task.CloudFileName = name;
    }
    task.State = model::TaskStaCompleted;
    return true;
  }
  if (!upload::MayWriteInto(task) || (file.Body && upload::FactsOf(*file.Body).trashed)) {
    // Not the upload, and not the task's to write: the upload makes its own file.
    base::log::Infof("NamedFileNotOwn",
                     {base::log::String("TaskID", task.TaskID),
                      base::log::String("FileID", task.CloudFileID), base::log::Error(file.Err)});
    forgetCloudFile(task);
  }
  return false;
}

void FileUploadPolicy::ResumeUploadTask(const base::Context& ctx, model::TransferTask& task) {
  if (task.ActionID.empty() || task.CloudFileID.empty() ||
      (task.CloudDriveID.empty() && task.CloudShareID.empty()) || zel_ == nullptr) {
    return;
  }
  const bool hosting = task.DomainMode == model::DomainModeHosting;
  std::vector<std::shared_ptr<zelsdk::client::UploadPartInfo>> cloudParts;
  base::Error listErr;
  bool fileKnown = true;
  int64_t marker = 0;
  for (;;) {
    zel::PartsResult page =
        hosting ? zel_->HostingListUploadPart(ctx, task.CloudDriveID, task.CloudShareID,
                                              task.CloudFileID, task.ActionID, marker, 100)
                : zel_->ListUploadPart(ctx, task.CloudDriveID, task.CloudShareID, task.CloudFileID,
                                       task.ActionID, marker, 100);
    if (page.Parts) cloudParts.insert(cloudParts.end(), page.Parts->begin(), page.Parts->end());
    if (page.Err) {
      listErr = page.Err;
      break;
    }
    fileKnown = page.Found;
    if (!fileKnown || !page.NextMarker || *page.NextMarker <= marker) break;
    marker = *page.NextMarker;
  }

  // A service that knows no such upload, or no such file (one deleted meanwhile), holds nothing
  // to resume: asked for the upload's URLs or its completion it would answer not found, and each
  // uploader would spend its attempts on that. Either way the file's record decides, and an
  // upload that is not complete starts afresh in this attempt.
  if (base::Is(listErr, zel::ErrNotfoundUploadId) || !fileKnown) {
    base::log::Infof("UploadIDNotFound", {base::log::String("TaskID", task.TaskID),
                                          base::log::String("LocalPath", task.LocalPath),
                                          base::log::String("FileID", task.CloudFileID),
                                          base::log::String("ActionID", task.ActionID)});
    // The upload may be gone because it completed, or because it expired while the file
    // still carries its ID; and the local file may have changed since. The task is done only
    // when the cloud file is its finished upload by the one rule (IsFinishedUpload): the
    // service reports it available (a file still being uploaded carries the size and hash of
    // its create call), of the task's size, with the local content (or, where the service gives
    // no content hash, finished by the task's own upload).
    std::optional<upload::CloudFileFacts> facts;
    std::string name;
    base::Error readErr;
    auto take = [&](const auto& file) {
      readErr = file.Err;
      if (!file.Err && file.Body) {
        facts = upload::FactsOf(*file.Body);
        name = file.Body->Name.value_or("");
      }
    };
    if (hosting) {
      auto file = zel_->HostingGetFile(ctx, task.CloudDriveID, task.CloudShareID, task.CloudFileID,
                                       task.CloudRevisionID);
      // The hosting call gives the client's error as it is: mapped here, a file that is gone
      // reads as gone, as a drive file does.
      if (file.Err) file.Err = zel::ParseError(ctx, zel_->Log, file.Err);
      take(file);
    } else {
      take(zel_->GetFile(ctx, task.CloudDriveID, task.CloudShareID, task.CloudFileID,
                         task.CloudRevisionID));
    }
    if (facts && upload::IsFinishedUpload(*facts, task.Size, task.ActionID,
                                          [&] { return localSha1Of(ctx, task); })) {
      // Recorded under the name the service gave it.
      if (!name.empty()) task.CloudFileName = name;
      task.State = model::TaskStaCompleted;
      return;
    }
    const std::string uploadID = facts ? facts->uploadID : std::string();
    const std::string status = facts ? facts->status : std::string();
    const int64_t size = facts ? facts->size.value_or(0) : -1;
    // Not the local file: the parts sent under that upload are of no use, and the file is
    // sent again under a new upload, into the same cloud file (its content replaced) unless
    // the service says it is gone.
    base::log::Infof(
        "UploadNotCompleted",
        {base::log::String("TaskID", task.TaskID), base::log::String("FileID", task.CloudFileID),
         base::log::String("CloudUploadID", uploadID), base::log::Int64("CloudSize", size),
         base::log::String("CloudStatus", status), base::log::Error(readErr)});
    dropUpload(task);
    // Gone, or in the recycle bin: never written into.
    if (base::Is(readErr, zel::ErrNotFound) || base::Is(readErr, zel::ErrFileNotFound) ||
        (facts && facts->trashed)) {
      forgetCloudFile(task);
    }
    return;
  }

  std::map<int64_t, model::PartPtr> local;
  task.LastCompletedSize = 0;
  for (const auto& p : task.CompletedPartList) {
    if (!p || !p->Completed) continue;
    local[p->PartNumber] = p;
    task.LastCompletedSize += p->Size;
  }
  for (const auto& cloud : cloudParts) {
    if (!cloud) continue;
    auto it = local.find(cloud->PartNumber.value_or(0));
    if (it == local.end()) {
      auto part = GetUploadPartFromCloudPath(*cloud);
      part->Completed = true;
      part->ActionID = task.ActionID;
      task.CompletedPartList.push_back(part);
      task.LastCompletedSize += part->Size;
      continue;
    }
    if (!ValidateListedPart(*it->second, *cloud)) {
      // The service holds something else under this number than what was recorded: the part
      // is sent again rather than trusted.
      const model::PartPtr bad = it->second;
      std::erase(task.CompletedPartList, bad);
      task.LastCompletedSize -= bad->Size;
      local.erase(it);
    }
  }
  // Parts taken from the service join the list in part order, as the stored ones load.
  model::SortByPartNumber(task.CompletedPartList);
  if (task.TaskType == model::TaskTypeMiddleFile && !hosting) {
    // A sequential upload sends its parts one after another: the parts after the first one
    // missing are sent again after it, so both lists stay runs of consecutive parts.
    int64_t next = 1;
    auto firstGap = task.CompletedPartList.begin();
    while (firstGap != task.CompletedPartList.end() && (*firstGap)->PartNumber == next) {
      ++firstGap;
      ++next;
    }
    for (auto p = firstGap; p != task.CompletedPartList.end(); ++p) {
      task.LastCompletedSize -= (*p)->Size;
    }
    task.CompletedPartList.erase(firstGap, task.CompletedPartList.end());
  }
}

base::Error FileUploadPolicy::ValidateTask(const base::Context& /*ctx*/,
                                           model::TransferTask& task) const {
  const int64_t max = maxFileSize_.load();
  if (max > 0 && task.Size > max) {
    task.Error = ErrUploadSizeExceedLimit;
    return ErrUploadSizeExceedLimit;
  }
  auto re = whiteList();
  if (re && !RE2::FullMatch(extensionOf(task.GetFileName()), *re)) {
    task.Error = ErrFileExtNotPermitted;
    return ErrFileExtNotPermitted;
  }
  return {};
}

base::Error FileDownloadPolicy::InitTransferTask(const base::Context& /*ctx*/,
                                                 model::TransferTask& task) const {
  if (base::Error err = checkSize(task)) return err;
  task.UseInternalUrl = useInternalUrl_;
  if (task.MaxRetryCount == 0) task.MaxRetryCount = 3;
  task.Action = model::ActionDownload;
  if (task.ActionID.empty()) task.ActionID = newDownloadID();
  task.TaskType = task.Size > smallFileSize_ ? model::TaskTypeBigFile : model::TaskTypeSmallFile;
  if (task.PartSize == 0) task.PartSize = DownloadPartSize(task.Size);
  initPartCount(task);
  initPartList(task, true);
  task.RoutineCount = RoutineCount(task.Size);
  return {};
}

std::shared_ptr<FileUploadPolicy> NewFileUploadPolicy(std::shared_ptr<zel::Zel> zel,
                                                      int64_t smallFileSize,
                                                      int64_t middleFileSize) {
  return std::make_shared<FileUploadPolicy>(std::move(zel), smallFileSize, middleFileSize);
}

std::shared_ptr<FileDownloadPolicy> NewFileDownloadPolicy(int64_t smallFileSize) {
  return std::make_shared<FileDownloadPolicy>(smallFileSize);
}

}  // namespace datatransfer::taskmanager::policy
