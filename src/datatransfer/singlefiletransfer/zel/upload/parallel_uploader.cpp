#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <vector>

#include "base/fs/fs.h"
#include "base/log/field.h"
#include "base/log/log.h"
#include "base/text/text.h"
#include "datatransfer/model/log_value.h"
#include "datatransfer/singlefiletransfer/hash/sha1.h"
#include "datatransfer/singlefiletransfer/zel/upload/sha1_digest.h"
#include "datatransfer/singlefiletransfer/zel/upload/uploaders.h"
#include "datatransfer/utils/utils.h"
#include "zel-sdk/client/models.h"
#include "zel/zel.h"

namespace datatransfer::singlefiletransfer::zel::upload {

namespace log = ::base::log;

namespace {

// Reads small enough for the buffer to stay in the core's cache between the copy out of the
// page cache and the hashing: on a 1 GiB file 256 KiB reads hash 15 to 20% faster than 4 MiB
// reads, and faster than reading ahead on a second thread.
constexpr size_t kHashReadSize = 256 * 1024;

// Feeds the `partSize` bytes of `fd` from `offset` into `sum`. A file that ends first is no
// error.
std::pair<int64_t, base::Error> CalculatePartHashCtx(const base::Context& ctx, int fd,
                                                     const std::string& path, int64_t offset,
                                                     int64_t partSize, hash::Sha1& sum,
                                                     YMTSha1Digest& ymt, std::vector<char>& buf) {
  auto [sctx, span] =
      datatransfer::utils::Start(ctx, "LargeFileParallelUploader.CalculatePartHashCtx");
  datatransfer::utils::SpanScope scope(span);
  auto fed = hash::FeedFile(ctx, fd, path, offset, partSize, sum, buf);
  if (fed.second && baseFileUploader::isUploadStop(ctx)) fed.second = ErrUploadStop;
  if (!fed.second) ymt.FromHash(sum);
  return fed;
}

}  // namespace

LargeFileParallelUploader::LargeFileParallelUploader(
    std::shared_ptr<baseFileUploader> base, std::shared_ptr<memorypool::MemoryPool> memPool,
    std::shared_ptr<connpool::HttpConn> conn)
    : base_(std::move(base)), memPool_(std::move(memPool)), conn_(std::move(conn)) {}

base::Error LargeFileParallelUploader::Upload(const base::Context& ctx, model::TransferTask& task) {
  auto [sctx, span] = datatransfer::utils::Start(ctx, "LargeFileParallelUploader.Upload");
  datatransfer::utils::SpanScope scope(span);
  const UploadCallback& cb = base_->callback();
  if (auto done = base_->startCheck(task)) return *done;
  task.ParallelUpload = true;
  log::Infof("BeginToParallelUpload", {log::Any("Task", task)});
  cb.OnUploadBegin(task);
  failureReport report(cb, task);
  return report([&]() -> base::Error {
    // Opened before anything goes to the service; the hashing and every sender read it.
    auto file = baseFileUploader::OpenForAttempt(sctx, task);
    if (!file) return file.error();
    const int fd = file->Get();
    if (base::Error err = base_->CreateFile(sctx, task, *file)) return err;
    if (task.RapidUpload) return {};
    if (baseFileUploader::isUploadStop(sctx)) return ErrUploadStop;

    const parttransfer::ProgressListen listen = base_->progressListener(task);
    parttransfer::FilePartUploader partUploader(conn_);
    const size_t todo = task.ToDoPartList.size();
    // The senders run under a span that covers only their start.
    auto [startCtx, startSpan] =
        datatransfer::utils::Start(sctx, "LargeFileParallelUploader.PrepareParallelHashCtx");
    const partUrlSource& urls = base_->DriveUrls();
    auto senders =
        partSenders(task, sctx, static_cast<size_t>(std::max<int64_t>(task.RoutineCount, 1)), todo,
                    todo, [&, sendCtx = startCtx](size_t, const model::PartPtr& part) {
                      // The part may have waited in the queue past its URL's life.
                      if (urls.IsExpired(*part)) {
                        if (base::Error err = urls.RefreshPart(sendCtx, task, part)) return err;
                      }
                      return partUploader.Upload(sendCtx, fd, task.LocalPath, part, listen,
                                                 partOptions(part->Size));
                    });
    startSpan->End();

    // Hashing and dispatch: the file is read once, in order; each to-do part gets the state
    // after every byte before it, then its URL, then a sender.
    auto [hctx, hspan] =
        datatransfer::utils::Start(sctx, "LargeFileParallelUploader.PrepareParallelHashCtx");
    datatransfer::utils::SpanScope hscope(hspan);
    std::map<int64_t, model::PartPtr> todoByNumber;
    for (const model::PartPtr& p : task.ToDoPartList) todoByNumber[p->PartNumber] = p;
    hash::Sha1 sum = getSumHash();
    YMTSha1Digest ymt;
    ymt.FromHash(sum);
    std::vector<char> buf(kHashReadSize);
    int64_t dispatched = 0;
    int64_t hashed = 0;
    for (int64_t i = 1; i <= task.PartCount; ++i) {
      if (auto it = todoByNumber.find(i); it != todoByNumber.end()) {
        const model::PartPtr& part = it->second;
        auto state = ymt.ToSha1Ctx(part->Offset);
        if (!state) return state.error();
        part->ParallelCtx = std::make_shared<zelsdk::client::SHA1CTX>(std::move(*state));
        part->ActionID = task.ActionID;
        if (urls.IsExpired(*part)) {
          if (base::Error err = urls.RefreshPart(hctx, task, part)) return err;
        }
        ++dispatched;
        log::Infof("AddNewRoute",
                   {log::String("TaskID", task.TaskID), log::Int64("Cnt", dispatched)});
        if (base::Error err = senders.Put(hctx, part)) return err;
      }
      if (baseFileUploader::isUploadStop(hctx)) return ErrUploadStop;
      auto [n, err] =
          CalculatePartHashCtx(hctx, fd, task.LocalPath, hashed, task.PartSize, sum, ymt, buf);
      hashed += n;
      if (err) {
        base_->zel()->Log->Errorf("CalculatePartHashCtxFailed",
                                  {log::Int64("partNumber", i), log::Error(err)});
        return err;
      }
    }
    task.LocalSha1 = base::text::ToUpper(sum.HexSum());
    if (baseFileUploader::isUploadStop(sctx)) return ErrUploadStop;
    // Wait for every part; a failed part shows as a missing one. A pause or a cancel that
    // reaches the parts in flight is a stop, not a failed upload.
    const base::Error failed = senders.Finish().failed;
    if (baseFileUploader::isUploadStop(sctx) ||
        base::Is(failed, parttransfer::ErrTransferStopped)) {
      return ErrUploadStop;
    }
    if (static_cast<int64_t>(task.CompletedPartList.size()) != task.PartCount) {
      return base::NewError("UploadFailed");
    }
    return base_->CompleteFile(sctx, task, *file);
  }());
}

}  // namespace datatransfer::singlefiletransfer::zel::upload
