/*
 * Builds the JSON forms in which parts and tasks are logged, with each field under its own name. A
 * task's form contains its two part lists, which go through PartListLogValue and from there part
 * by part through the part's own form, so a part looks the same alone or inside its task. Keys are
 * written even when there is no value: an unset time becomes an empty string and a missing error
 * becomes null.
 */
#include "datatransfer/model/log_value.h"

#include "base/time/time.h"

namespace datatransfer::model {

namespace {

// A set time is written with its own UTC offset, not converted to UTC or the local zone.
base::json::Value timeValue(const Time& t) {
  if (t.IsZero()) return base::json::Value("");
  return base::json::Value(base::FormatRFC3339Nano(t.instant, t.utcOffset));
}

}  // namespace

std::string WithoutQuery(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

base::json::Value ToLogValue(const TransferPart& p) {
  base::json::Object o;
  o["ActionID"] = p.ActionID;
  o["PartNumber"] = p.PartNumber;
  o["Etag"] = p.Etag;
  o["Offset"] = p.Offset;
  o["Size"] = p.Size;
  o["Completed"] = p.Completed;
  // Any URL field added here needs the same cut, or its signature ends up in the log.
  o["Url"] = WithoutQuery(p.Url);
  o["InternalUrl"] = WithoutQuery(p.InternalUrl);
  o["UrlExpireTime"] = timeValue(p.UrlExpireTime);
  o["Error"] = p.Error ? base::json::Value(p.Error.Text()) : base::json::Value();
  o["TransferredSize"] = p.TransferredSize;
  o["Crc64"] = p.Crc64;
  return base::json::Value(std::move(o));
}

base::json::Value PartListLogValue(const PartList& parts) {
  base::json::Array a;
  a.reserve(parts.size());
  // A null part keeps its place, so array positions match list positions.
  for (const PartPtr& p : parts) a.push_back(p ? ToLogValue(*p) : base::json::Value());
  return base::json::Value(std::move(a));
}

base::json::Value ToLogValue(const TransferTask& t) {
  base::json::Object o;
  o["TaskID"] = t.TaskID;
  o["ParentTaskID"] = t.ParentTaskID;
  o["LocalPath"] = t.LocalPath;
  // Logged as a number, not as the text String() gives: 1 for an upload, 2 for a download.
  o["Action"] = static_cast<int64_t>(t.Action);
  o["ActionID"] = t.ActionID;
  o["Size"] = t.Size;
  o["LocalModifyAt"] = timeValue(t.LocalModifyAt);
  o["LocalSha1"] = t.LocalSha1;
  o["LocalChangeAt"] = timeValue(t.LocalChangeAt);
  o["LocalDevice"] = static_cast<int64_t>(t.LocalDevice);
  o["LocalInode"] = static_cast<int64_t>(t.LocalInode);
  o["CloudDriveID"] = t.CloudDriveID;
  o["CloudShareID"] = t.CloudShareID;
  o["CloudParentFileID"] = t.CloudParentFileID;
  o["CloudFileID"] = t.CloudFileID;
  o["CloudRevisionID"] = t.CloudRevisionID;
  o["CloudFileName"] = t.CloudFileName;
  o["CloudSha1"] = t.CloudSha1;
  o["DomainMode"] = t.DomainMode;
  o["CompletedPartList"] = PartListLogValue(t.CompletedPartList);
  o["ToDoPartList"] = PartListLogValue(t.ToDoPartList);
  o["TransferredSize"] = t.TransferredSize.Load();
  o["PartSize"] = t.PartSize;
  o["PartCount"] = t.PartCount;
  o["RoutineCount"] = t.RoutineCount;
  o["RetriedCount"] = t.RetriedCount;
  // Fetched once, so the check and the text use the same error.
  const base::Error err = t.GetError();
  o["Error"] = err ? base::json::Value(err.Text()) : base::json::Value();
  o["TaskType"] = t.TaskType;
  o["Paused"] = t.GetPaused();
  o["State"] = static_cast<int64_t>(t.GetState());
  o["DownloadUrl"] = WithoutQuery(t.DownloadUrl);
  o["RapidUpload"] = t.RapidUpload;
  o["ParallelUpload"] = t.ParallelUpload;
  o["CheckNameMode"] = t.CheckNameMode;
  o["ExistedInCloud"] = t.ExistedInCloud;
  o["LocalCrc64"] = t.LocalCrc64;
  o["CloudCrc64"] = t.CloudCrc64;
  o["UnrecordedCreate"] = t.UnrecordedCreate;
  return base::json::Value(std::move(o));
}

}  // namespace datatransfer::model
