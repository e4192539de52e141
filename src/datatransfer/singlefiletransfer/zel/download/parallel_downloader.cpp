#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "base/log/field.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "datatransfer/model/log_value.h"
#include "datatransfer/model/task_id.h"
#include "datatransfer/singlefiletransfer/hash/crc64.h"
#include "datatransfer/singlefiletransfer/zel/download/downloader.h"
#include "datatransfer/singlefiletransfer/zel/download/local_file.h"
#include "datatransfer/singlefiletransfer/zel/parttransfer/part_file.h"
#include "datatransfer/singlefiletransfer/zel/parttransfer/part_runner.h"
#include "datatransfer/singlefiletransfer/zel/parttransfer/part_transfer.h"
#include "datatransfer/singlefiletransfer/zel/utils/url.h"
#include "datatransfer/utils/utils.h"
#include "zel/zel.h"

namespace datatransfer::singlefiletransfer::zel::download {

namespace log = ::base::log;
namespace parttransfer = ::datatransfer::singlefiletransfer::zel::parttransfer;

namespace {

// A CRC-64 as its decimal text gives it; none for an empty or malformed text.
std::optional<uint64_t> parseCrc(const std::string& text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

uint64_t crcValue(const std::string& text) { return parseCrc(text).value_or(0); }

struct downloadUrl {
  std::string url;
  model::Time expire;
};

// The CRC-64 and the SHA-1 of no bytes.
constexpr std::string_view kEmptyCrc64 = "0";
constexpr std::string_view kEmptySha1 = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";

// An empty download is held to what the cloud says of the content, as any other: a cloud that
// reports 0 bytes for a file with content gets no empty file marked done. The content hash is
// the one the file's record gave (CloudSha1), or the folder listing's (LocalSha1); hex digits
// may come in either case, and a hash the cloud does not give cannot be checked. The hosting
// service's content hash is not a SHA-1 by what it says of it: there the CRC-64 alone counts.
base::Error checkEmptyContent(const model::TransferTask& task) {
  if (!task.CloudCrc64.empty() && task.CloudCrc64 != kEmptyCrc64) return ErrCRCNotMatch;
  if (task.DomainMode == model::DomainModeHosting) return {};
  const std::string& sha1 = task.CloudSha1.empty() ? task.LocalSha1 : task.CloudSha1;
  if (!sha1.empty() && !base::text::EqualFold(sha1, kEmptySha1)) return ErrContentHashNotMatch;
  return {};
}

// The completed parts must cover the file exactly, in order, before their CRCs are combined.
base::Error checkCoverage(const model::TransferTask& task) {
  int64_t next = 0;
  for (size_t i = 0; i < task.CompletedPartList.size(); ++i) {
    const model::TransferPart& p = *task.CompletedPartList[i];
    if (p.PartNumber != static_cast<int64_t>(i) + 1 || p.Offset != next) {
      return base::Errorf(
          "DownloadPartsIncomplete: part {} at offset {} where part {} at {} was due", p.PartNumber,
          p.Offset, i + 1, next);
    }
    next += p.Size;
  }
  if (static_cast<int64_t>(task.CompletedPartList.size()) != task.PartCount || next != task.Size) {
    return base::Errorf("DownloadPartsIncomplete: {} parts of {} bytes for {} parts of {} bytes",
                        task.CompletedPartList.size(), next, task.PartCount, task.Size);
  }
  return {};
}

// The file of an attempt begun by an earlier run, when it is in place already: that run renamed
// it into place and ended before the row said so (the engine was killed, the store refused the
// row's Completed, or the flush of the folder failed). Its temporary file is gone, and `target`
// (where the task recorded that the rename moves the file) is the engine's own file
// (parttransfer::NotOwnFile, the rule the temporary file is held to) of the cloud file's size and
// CRC-64, as the disk holds it. Without a CRC-64 of the cloud's, nothing says it is the file. A
// file of another user, or a second name of another file, may hold the cloud file's bytes and
// still be theirs to read and change: the file is fetched afresh and put in place by the name
// rule, as beside any other file at the target.
std::optional<base::fs::Fd> inPlace(const base::Context& ctx, const base::fs::Fd& folder,
                                    const std::string& tempPath, const std::string& target,
                                    const model::TransferTask& task) {
  const std::optional<uint64_t> want = parseCrc(task.CloudCrc64);
  if (!want) return std::nullopt;
  struct stat st {};
  if (::fstatat(folder.Get(), model::BaseName(tempPath).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
      errno != ENOENT) {
    return std::nullopt;
  }
  // O_NONBLOCK: whatever stands at the name now, its open does not wait.
  base::fs::Fd file(::openat(folder.Get(), model::BaseName(target).c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.Valid() || ::fstat(file.Get(), &st) != 0 || !parttransfer::NotOwnFile(st).empty() ||
      st.st_size != task.Size) {
    return std::nullopt;
  }
  auto crc = crc64OfRange(ctx, file.Get(), target, 0, task.Size);
  if (!crc || *crc != *want) return std::nullopt;
  return file;
}

}  // namespace

bool CannotGoOn(const base::Error& err) { return base::Is(err, ErrLocalPathIsFolder); }

// The download URL that the parts are fetched with, shared by the part threads: fetched again
// once it is within the refresh margin of its expiry, by the first thread that needs it then.
class FileParallelDownloader::urlSource {
 public:
  urlSource(std::function<base::Result<downloadUrl>()> fetch, const base::Clock& clock,
            downloadUrl first)
      : fetch_(std::move(fetch)), clock_(clock), current_(std::move(first)) {}

  // A URL that is live now, for the request about to go out.
  base::Result<downloadUrl> Live() {
    std::lock_guard lock(mu_);
    if (utils::UrlExpiresSoon(current_.expire, clock_)) {
      auto fresh = fetch_();
      if (!fresh) return base::Fail(fresh.error());
      current_ = std::move(*fresh);
    }
    return current_;
  }

 private:
  const std::function<base::Result<downloadUrl>()> fetch_;
  const base::Clock& clock_;
  std::mutex mu_;  // guards current_; held while a new URL is fetched
  downloadUrl current_;
};

FileParallelDownloader::FileParallelDownloader(std::shared_ptr<memorypool::MemoryPool> memPool,
                                               std::shared_ptr<::zel::Zel> zel,
                                               std::shared_ptr<connpool::HttpConn> conn,
                                               DownloadCallback callback, const base::Clock& clock)
    : zel(std::move(zel)),
      conn(std::move(conn)),
      memPool(std::move(memPool)),
      callback(std::move(callback)),
      clock_(&clock) {}

FileParallelDownloader::~FileParallelDownloader() = default;

base::Error FileParallelDownloader::Download(const base::Context& ctx, model::TransferTask& task) {
  platform::trace::StartOptions spanOptions;
  spanOptions.attributes.push_back({"ActionID", task.ActionID});
  auto [sctx, span] =
      datatransfer::utils::Start(ctx, "FileParallelDownloader.Download", spanOptions);
  datatransfer::utils::SpanScope scope(span);

  if (task.IsPaused()) {
    callback.OnTaskCanceled(task);
    return ErrDownloadStop;
  }
  if (task.GetState() == model::TaskStaCompleted) {
    callback.OnFileComplete(task);
    return {};
  }
  const std::string tempPath = task.GetDownloadTempPath();
  callback.OnDownloadBegin(task);
  if (sctx.Done()) return ErrDownloadStop;

  // The folder the file lands in, once reached: every name of the download is made, renamed
  // and removed in it.
  base::fs::Fd folder;
  // The exit step: every failure from here on is stored in the task and reported once.
  base::Error result;
  struct exitStep {
    FileParallelDownloader& d;
    model::TransferTask& task;
    const std::string& tempPath;
    const base::fs::Fd& folder;
    base::Error& result;
    ~exitStep() {
      if (!result) return;
      if (task.GetState() == model::TaskStateCanceled) {
        d.forgetKnownParts(tempPath);
        if (base::Error err = folder.Valid() ? removeName(folder, tempPath) : base::Error()) {
          log::Infof("TaskCanceledRemoveTempFilFailed",
                     {log::Any("Task", task), log::String("TempPath", tempPath),
                      log::String("error", err.Text())});
        }
      }
      task.SetError(result);
      d.callback.OnTaskCanceled(task);
    }
  } onExit{*this, task, tempPath, folder, result};

  result = [&]() -> base::Error {
    // A folder on the way to the file, or the file's own folder, is not the one at its path
    // below the chosen folder: nothing is made or renamed below it.
    auto refuseFolder = [&](base::Error err) {
      log::Warnf("LocalFolderRefused", {log::String("TaskID", task.TaskID),
                                        log::String("LocalPath", task.LocalPath), log::Error(err)});
      return err;
    };
    // The file could never be put in place: nothing is fetched for it. A folder that cannot
    // be reached otherwise (one that is missing) fails where the temporary file is made.
    auto opened = openLocalFolder(task);
    if (!opened && base::Is(opened.error(), ErrLocalFolderReplaced)) {
      return refuseFolder(opened.error());
    }
    if (opened) {
      folder = std::move(*opened);
      if (base::Error err = refuseFolderTarget(folder, task)) return err;
      // Taken as done, once it and its name are on the disk: neither fetched again nor, by the
      // name rule, put beside itself. It is recorded under the name it took.
      const std::string target = recordedTarget(task);
      if (auto done = task.Begun ? inPlace(sctx, folder, tempPath, target, task) : std::nullopt) {
        log::Infof("DownloadFoundInPlace",
                   {log::String("TaskID", task.TaskID), log::String("LocalPath", target)});
        task.SetLocalPath(target);
        forgetKnownParts(tempPath);
        if (base::Error err = syncFile(done->Get(), task.LocalPath)) return err;
        return syncFolder(folder, task.LocalPath);
      }
    }
    auto fetchUrl = [&]() -> base::Result<downloadUrl> {
      ::zel::TextResult r =
          task.DomainMode == model::DomainModeHosting
              ? zel->HostingGetFileDownloadUrl(sctx, task.CloudDriveID, task.CloudShareID,
                                               task.CloudFileID, task.CloudRevisionID)
              : zel->GetFileDownloadUrl(sctx, task.CloudDriveID, task.CloudShareID,
                                        task.CloudFileID, task.CloudRevisionID);
      if (r.Err) return base::Fail(r.Err);
      return downloadUrl{r.Value, utils::GetDownloadUrlExpireTime(r.Value, *clock_)};
    };
    auto first = fetchUrl();
    if (!first) return first.error();
    // The folder was reached before the URL call: it gets the temporary file only while it is
    // still the one at its path.
    if (base::Error err = opened ? checkFolderStillAtPath(folder, task) : base::Error()) {
      return refuseFolder(err);
    }

    auto temp = opened ? openTempFile(folder, tempPath)
                       : base::Result<tempFile>(base::Fail(opened.error()));
    if (!temp) {
      log::Warnf(
          "CreateLocalFileFailed",
          {log::Any("Task", task), log::String("TempPath", tempPath), log::Error(temp.error())});
      return temp.error();
    }
    if (!temp->removed.empty()) {
      // Whatever the parts of an earlier run wrote is not in the new file: all are fetched.
      forgetKnownParts(tempPath);
      log::Warnf("StrayTempFileRemoved",
                 {log::String("TaskID", task.TaskID), log::String("TempPath", tempPath),
                  log::String("Removed", temp->removed)});
    }
    const fileKey key{task.ActionID, temp->device, temp->inode};
    // Every read, write and flush of the temporary file goes through this one descriptor, so
    // that none of them reaches whatever takes its name meanwhile.
    const std::shared_ptr<parttransfer::PartFile> file =
        parttransfer::PartFile::Adopt(tempPath, std::move(temp->fd));
    const int fd = file->Descriptor();
    // After a failed write, truncate or flush the kernel may have dropped the pages it could not
    // write together with their error, and a later flush succeeds over bytes that are not there:
    // nothing remembered of the file is trusted any more, and the next run reads every part back.
    auto distrust = [&](base::Error err) {
      forgetKnownParts(tempPath);
      return err;
    };
    if (base::Error err = checkCompletedParts(sctx, task, fd, tempPath, temp->size, key)) {
      return err;
    }
    callback.OnFileCreated(task);

    // The bytes are wrong somewhere: the user's file stays as it is, and the next run starts
    // again from nothing (the parts' rows describe a file that no longer exists).
    auto dropTempFile = [&]() {
      if (base::Error err = removeName(folder, tempPath)) {
        log::Warnf("RemoveCorruptTempFileFailed",
                   {log::String("TempPath", tempPath), log::String("error", err.Text())});
      }
      forgetKnownParts(tempPath);
      task.CompletedPartList.clear();
    };
    if (task.Size == 0) {
      task.LocalCrc64 = std::string(kEmptyCrc64);
      if (base::Error err = checkEmptyContent(task)) {
        dropTempFile();
        log::Warnf("EmptyFileNotMatch", {log::Any("Task", task), log::Error(err)});
        return err;
      }
    } else {
      if (sctx.Done()) return ErrDownloadStop;
      urlSource urls(fetchUrl, *clock_, std::move(*first));
      if (base::Error err = fetchParts(sctx, task, *file, key, urls)) {
        return file->WriteFailed() ? distrust(err) : err;
      }
      model::SortByPartNumber(task.CompletedPartList);
      if (base::Error err = checkCoverage(task)) return err;
      uint64_t crc = crcValue(task.CompletedPartList.front()->Crc64);
      for (size_t i = 1; i < task.CompletedPartList.size(); ++i) {
        const model::TransferPart& p = *task.CompletedPartList[i];
        crc = hash::CRC64Combine(crc, crcValue(p.Crc64), static_cast<uint64_t>(p.Size));
      }
      task.LocalCrc64 = std::to_string(crc);
      if (!task.CloudCrc64.empty() && task.CloudCrc64 != task.LocalCrc64) {
        dropTempFile();
        log::Warnf("CRCNotMatch", {log::Any("Task", task)});
        return ErrCRCNotMatch;
      }
    }
    // Whatever an earlier run, or anyone else, left past the cloud file's end is not part of
    // it: the parts cover the file up to its size, and nothing may follow them.
    if (base::Error err = truncateFile(fd, tempPath, task.Size)) return distrust(err);
    if (base::Error err = syncFile(fd, tempPath)) return distrust(err);
    // Right before the rename: what is moved into place is the file that was written.
    if (base::Error err = checkStillNamed(fd, folder, tempPath)) {
      forgetKnownParts(tempPath);
      log::Warnf("TempFileReplaced", {log::String("TaskID", task.TaskID), log::Error(err)});
      return err;
    }
    RecordName record;
    if (callback.OnRenaming) {
      record = [&](const std::string& localPath) { return callback.OnRenaming(task, localPath); };
    }
    // And the file lands where its row will say it is: below the chosen folder, at its path,
    // checked right before the rename (after the name it takes is recorded).
    auto stillAtPath = [&]() { return checkFolderStillAtPath(folder, task); };
    if (base::Error err = renameTmpFile(folder, tempPath, task, record, stillAtPath)) {
      if (base::Is(err, ErrLocalFolderReplaced)) {
        // No later run reaches the file there (each walks from the chosen folder), in a folder
        // that may be someone else's now: its name goes with what is known of its parts, and
        // only while it still names the file the download wrote.
        forgetKnownParts(tempPath);
        if (!checkStillNamed(fd, folder, tempPath)) {
          if (base::Error rm = removeName(folder, tempPath)) {
            log::Warnf("RemoveTempFileFailed",
                       {log::String("TempPath", tempPath), log::String("error", rm.Text())});
          }
        }
        return refuseFolder(err);
      }
      // Each of the two records keeps the name its readers know for the error field.
      const bool empty = task.Size == 0;
      log::Warnf(empty ? "RenameLocalFileFailed" : "RnameFileFailed",
                 {log::Any("Task", task), log::String("TempPath", tempPath),
                  log::NamedError(empty ? "error" : "Error", err)});
      return err;
    }
    forgetKnownParts(tempPath);
    return {};
  }();
  if (!result) callback.OnFileComplete(task);
  // A copy: the exit step reads `result` after the returned value has been made.
  return base::Error(result);
}

base::Error FileParallelDownloader::fetchParts(const base::Context& ctx, model::TransferTask& task,
                                               parttransfer::PartFile& file, const fileKey& key,
                                               urlSource& urls) {
  const size_t todo = task.ToDoPartList.size();
  if (todo == 0) return {};  // everything was fetched by an earlier run
  // The parts of an earlier run are in the file already: the write-back does not wait for them.
  for (const model::PartPtr& p : task.CompletedPartList) file.CountAsWritten(p->Offset, p->Size);
  const size_t threads =
      std::min(static_cast<size_t>(std::max<int64_t>(task.RoutineCount, 1)), todo);
  const parttransfer::ProgressListen listen = [this, &task](const model::PartPtr& part, int64_t n) {
    onPartProgress(task, part, n);
  };
  std::vector<parttransfer::FilePartDownloader> downloaders;
  downloaders.reserve(threads);
  for (size_t i = 0; i < threads; ++i)
    downloaders.push_back(parttransfer::NewFilePartDownloader(conn));
  // Both queues hold every part, so neither handing out nor reporting ever waits. On every way
  // out no more parts are handed out, the ones still queued are dropped, and each thread
  // finishes the part in its hands (a stopped context ends it at the next read) before this
  // returns; parts that finished after the run ended are stored all the same.
  parttransfer::PartRunner runner(
      task, ctx, parttransfer::AbortRuleOf(parttransfer::Direction::Download), threads, todo, todo,
      [&](size_t i, const model::PartPtr& part) -> base::Error {
        // The URL is taken now, when the request goes out, so that it is live then.
        auto url = urls.Live();
        if (!url) return url.error();
        part->Url = std::move(url->url);
        part->UrlExpireTime = url->expire;
        base::Error err = downloaders[i].Download(ctx, file, part, listen);
        if (!err) addKnownPart(file.Path(), key, part->PartNumber);
        return err;
      },
      [this](size_t i, const std::exception* fault) {
        const char* what = fault ? fault->what() : "unknown";
        zel->Log->Infof("PartDownloaderError", {log::Int64("Worker", static_cast<int64_t>(i)),
                                                log::String("Error", what)});
        return base::Errorf("part downloader fault: {}", what);
      });

  size_t handed = 0;
  for (const model::PartPtr& part : task.ToDoPartList) {
    if (ctx.Done()) break;
    (void)runner.TryPut(part);  // room for every part
    ++handed;
  }
  // The first failure ends the download: parts not yet started are dropped.
  const parttransfer::PartRunner::Outcome outcome = runner.Finish();
  if (outcome.failed) return outcome.failed;
  if (outcome.stopped || handed < todo) return ErrDownloadStop;
  return {};
}

base::Error FileParallelDownloader::checkCompletedParts(const base::Context& ctx,
                                                        model::TransferTask& task, int fd,
                                                        const std::string& tempPath,
                                                        int64_t fileSize, const fileKey& key) {
  const std::set<int64_t> known = knownParts(tempPath, key);
  model::PartList kept;
  int64_t beyond = 0, mismatched = 0;
  for (model::PartPtr& p : task.CompletedPartList) {
    bool holds = p->Offset + p->Size <= fileSize;
    if (!holds) {
      ++beyond;
    } else if (!known.contains(p->PartNumber)) {
      auto crc = crc64OfRange(ctx, fd, tempPath, p->Offset, p->Size);
      if (!crc) return crc.error();
      holds = *crc == crcValue(p->Crc64);
      if (holds) {
        addKnownPart(tempPath, key, p->PartNumber);
      } else {
        ++mismatched;
      }
    }
    if (holds) {
      kept.push_back(std::move(p));
      continue;
    }
    p->Completed = false;
    p->Crc64.clear();
    p->Error = {};
    p->ActionID = task.ActionID;
    task.ToDoPartList.push_back(std::move(p));
  }
  task.CompletedPartList = std::move(kept);
  if (beyond + mismatched > 0) {
    model::SortByPartNumber(task.ToDoPartList);
    log::Warnf("CompletedPartsNotInTempFile",
               {log::String("TaskID", task.TaskID), log::Int64("TempFileSize", fileSize),
                log::Int64("PartsBeyondTheEnd", beyond),
                log::Int64("PartsNotMatchingTheirCrc64", mismatched)});
  }
  return {};
}

std::set<int64_t> FileParallelDownloader::knownParts(const std::string& tempPath,
                                                     const fileKey& key) {
  std::lock_guard lock(knownMu_);
  auto it = known_.find(tempPath);
  if (it == known_.end()) return {};
  if (it->second.key != key) {  // another file (or another download) under that name
    known_.erase(it);
    return {};
  }
  return it->second.parts;
}

void FileParallelDownloader::addKnownPart(const std::string& tempPath, const fileKey& key,
                                          int64_t partNumber) {
  std::lock_guard lock(knownMu_);
  written& w = known_[tempPath];
  if (w.key != key) w = written{key, {}};
  w.parts.insert(partNumber);
}

void FileParallelDownloader::forgetKnownParts(const std::string& tempPath) {
  std::lock_guard lock(knownMu_);
  known_.erase(tempPath);
}

void FileParallelDownloader::onPartProgress(model::TransferTask& task, const model::PartPtr& part,
                                            int64_t n) const {
  if (task.Size > 0 && task.TransferredSize.Load() < task.Size) task.TransferredSize.Add(n);
  if (base::Is(part->Error, parttransfer::ErrTransferStopped)) {
    callback.OnTaskCanceled(task);
  } else if (part->Completed) {
    task.ProcessingPartMap.Delete(part->PartNumber);
    callback.OnPartCompleted(task, part);
  } else {
    task.ProcessingPartMap.Store(part->PartNumber, part);
  }
}

std::shared_ptr<FileParallelDownloader> NewFileParallelDownloader(
    std::shared_ptr<memorypool::MemoryPool> memPool, std::shared_ptr<::zel::Zel> zel,
    std::shared_ptr<connpool::HttpConn> conn, DownloadCallback callback, const base::Clock& clock) {
  return std::make_shared<FileParallelDownloader>(std::move(memPool), std::move(zel),
                                                  std::move(conn), std::move(callback), clock);
}

}  // namespace datatransfer::singlefiletransfer::zel::download
