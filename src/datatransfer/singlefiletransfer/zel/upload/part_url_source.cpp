/*
 * Gets fresh upload URLs for parts and writes them, with their expiry time, into the parts
 * themselves. The base class does the shared work: Refresh picks a run of the to-do list and
 * RefreshPart a single part, and both pass through refresh, which calls the virtual ask and copies
 * the answer back. Two subclasses, one for the drive client and one for the hosting client, build
 * the request and reduce the reply to a common list of grants. Grants and parts are paired by
 * position, so the order must survive each step.
 */
#include "datatransfer/singlefiletransfer/zel/upload/part_url_source.h"

#include <algorithm>

#include "base/log/field.h"
#include "base/log/log.h"
#include "datatransfer/model/log_value.h"
#include "datatransfer/singlefiletransfer/zel/utils/url.h"
#include "hosting-sdk/client/models.h"
#include "zel-sdk/client/client.h"
#include "zel/parse_error.h"
#include "zel/zel.h"
#include "zel/zelerror/zelerror.h"

namespace datatransfer::singlefiletransfer::zel::upload {

namespace sdk = ::zelsdk::client;
namespace hc = ::hostingsdk::client;
namespace log = ::base::log;

// A part that has no URL yet counts as expired, so a first URL and a renewed one are fetched the
// same way.
bool partUrlSource::IsExpired(const model::TransferPart& part) const {
  return part.Url.empty() || utils::UrlExpiresSoon(part.UrlExpireTime, clock_);
}

base::Error partUrlSource::Refresh(const base::Context& ctx, model::TransferTask& task,
                                   size_t index, size_t most) const {
  if (base::Error err = check(task)) return err;
  // The batch is capped before index is added, so a very large `most` cannot overflow the sum.
  // With 8 to-do parts and index 5, a cap of 2 gives end 7 and a cap of 10 gives end 8.
  const size_t end =
      std::min(task.ToDoPartList.size(), index + std::min(most, kMaxPartsPerUrlRequest));
  // An index at or past the end of the list, or a `most` of 0, is a success that sends no request;
  // it also keeps the iterators below in range.
  if (index >= end) return {};
  // The copy holds pointers, so what refresh writes reaches the task's own parts.
  const model::PartList parts(task.ToDoPartList.begin() + static_cast<ptrdiff_t>(index),
                              task.ToDoPartList.begin() + static_cast<ptrdiff_t>(end));
  return refresh(ctx, task, parts, false);
}

// Reads the task and writes only to the given part, which lets a sender renew its own part while
// others hold the rest of the list.
base::Error partUrlSource::RefreshPart(const base::Context& ctx, const model::TransferTask& task,
                                       const model::PartPtr& part) const {
  return refresh(ctx, task, {part}, true);
}

base::Error partUrlSource::refresh(const base::Context& ctx, const model::TransferTask& task,
                                   const model::PartList& parts, bool onePart) const {
  base::Result<grants> got = ask(ctx, task, parts, onePart);
  if (!got) return got.error();
  if (got->empty()) return {};  // a reply without entries changes nothing
  // The expiry is worked out once, from the first entry's URL, and given to each part updated from
  // this reply.
  const model::Time expire =
      utils::GetDownloadUrlExpireTime(got->front() ? got->front()->url : std::string(), clock_);
  // Parts are matched by position, not by part number. A reply shorter than the request leaves the
  // remaining parts with their old URL and expiry, so IsExpired still reports them if those have
  // run out.
  for (size_t j = 0; j < got->size() && j < parts.size(); ++j) {
    if (!(*got)[j]) continue;
    model::TransferPart& part = *parts[j];
    part.Url = (*got)[j]->url;
    part.InternalUrl = (*got)[j]->internalUrl;
    // Under UseInternalUrl both fields hold the internal URL, and IsExpired then judges the part
    // by that one.
    if (task.UseInternalUrl) part.Url = part.InternalUrl;
    part.UrlExpireTime = expire;
  }
  return {};
}

namespace {

// The request's part list: the parts' numbers, in order.
template <class Info>
std::shared_ptr<std::vector<std::shared_ptr<Info>>> numbered(const model::PartList& parts) {
  // Written as a template because each client library has its own part type; both have a
  // PartNumber field.
  auto list = std::make_shared<std::vector<std::shared_ptr<Info>>>();
  for (const model::PartPtr& p : parts) {
    auto info = std::make_shared<Info>();
    info->PartNumber = p->PartNumber;
    list->push_back(std::move(info));
  }
  return list;
}

// The entries of a reply (none without a body or a list); `internalOf` gives an entry's
// internal URL.
template <class Reply, class Internal>
partUrlSource::grants grantsOf(const Reply& reply, Internal internalOf) {
  partUrlSource::grants out;
  if (!reply || !reply->Body || !reply->Body->PartInfoList) return out;
  for (const auto& e : *reply->Body->PartInfoList) {
    if (!e) {
      // A null entry keeps its place as an empty grant. If parts 4, 5 and 6 were asked for and the
      // second entry is null, part 6 still gets the third URL and part 5 is left as it was.
      out.emplace_back();
      continue;
    }
    out.push_back(partUrlSource::grant{e->UploadUrl.value_or(""), internalOf(*e)});
  }
  return out;
}

// Asks the drive client, which finds the upload by share, drive, file and upload ID together.
class driveUrls final : public partUrlSource {
 public:
  driveUrls(std::shared_ptr<::zel::Zel> zel, const base::Clock& clock)
      : partUrlSource(std::move(zel), clock) {}

 private:
  base::Error check(const model::TransferTask& task) const override {
    // The ActionID is sent as the upload ID, so a batch refresh before the upload has one stops
    // here without a request.
    if (!task.ActionID.empty()) return {};
    log::Warnf("EmptyActionID",
               {log::String("TaskID", task.TaskID), log::String("LocalPath", task.LocalPath)});
    return base::NewError("UploadIDIsEmpty");
  }

  base::Result<grants> ask(const base::Context& ctx, const model::TransferTask& task,
                           const model::PartList& parts, bool onePart) const override {
    auto client = zel_->GetClient();
    if (!client) return base::Fail(::zel::zelerror::ErrClientNotFound);
    sdk::GetUploadUrlRequest req;
    req.ShareId = task.CloudShareID;
    req.DriveId = task.CloudDriveID;
    req.FileId = task.CloudFileID;
    req.UploadId = task.ActionID;
    req.PartInfoList = numbered<sdk::UploadPartInfo>(parts);
    // The hash state goes along only when a single part is asked for; a batch request carries part
    // numbers alone. The parallel uploader sets ParallelCtx before it calls RefreshPart, and that
    // order must stay for the request to include it.
    if (onePart) req.PartInfoList->front()->ParallelSha1Ctx = parts.front()->ParallelCtx;
    auto [model, err] = client->GetUploadUrl(req);
    if (err) {
      if (onePart) {
        // The task's ID, not the whole task: other parts of it are being sent meanwhile.
        log::Infof("getPartUploadUrl", {log::String("TaskID", task.TaskID),
                                        log::Any("UploadPart", *parts.front()), log::Error(err)});
      } else {
        log::Infof(
            "UpdateUploadUrlFailed",
            {log::Any("Task", task),
             log::Structured("ToDoPartList", model::PartListLogValue(parts)), log::Error(err)});
      }
      return base::Fail(::zel::ParseError(ctx, zel_->Log, err));
    }
    return grantsOf(model, [](const auto& e) { return e.InternalUploadUrl.value_or(""); });
  }
};

// Asks the hosting client. It has no precondition of its own, and it builds the same request for
// one part as for a batch, as no hash state is sent.
class hostingUrls final : public partUrlSource {
 public:
  hostingUrls(std::shared_ptr<::zel::Zel> zel, const base::Clock& clock)
      : partUrlSource(std::move(zel), clock) {}

 private:
  base::Error check(const model::TransferTask&) const override { return {}; }

  base::Result<grants> ask(const base::Context& ctx, const model::TransferTask& task,
                           const model::PartList& parts, bool) const override {
    auto client = zel_->GetHostingClient();
    if (!client) return base::Fail(::zel::zelerror::ErrClientNotFound);
    hc::HostingGetUploadUrlRequest req;
    req.DriveId = task.CloudDriveID;
    // For a hosting task CloudFileID holds the file's path, and the request names the file by it.
    req.FilePath = task.CloudFileID;
    req.UploadId = task.ActionID;
    req.PartInfoList = numbered<hc::UploadPartInfo>(parts);
    auto [model, err] = client->GetUploadUrl(req);
    if (err) {
      // The task's ID, not the whole task: earlier parts of it are being sent meanwhile.
      log::Infof("hostingUpdateUploadUrlFailed",
                 {log::String("TaskID", task.TaskID), log::Error(err)});
      return base::Fail(::zel::ParseError(ctx, zel_->Log, err));
    }
    // One URL serves both ways in.
    return grantsOf(model, [](const auto& e) { return e.UploadUrl.value_or(""); });
  }
};

}  // namespace

// The concrete classes are local to this file, so callers get one through these two functions and
// use it through the base class.
std::unique_ptr<partUrlSource> NewDrivePartUrlSource(std::shared_ptr<::zel::Zel> zel,
                                                     const base::Clock& clock) {
  return std::make_unique<driveUrls>(std::move(zel), clock);
}

std::unique_ptr<partUrlSource> NewHostingPartUrlSource(std::shared_ptr<::zel::Zel> zel,
                                                       const base::Clock& clock) {
  return std::make_unique<hostingUrls>(std::move(zel), clock);
}

}  // namespace datatransfer::singlefiletransfer::zel::upload
