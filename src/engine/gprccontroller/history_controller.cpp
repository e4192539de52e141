/*
 * Serves a user's transfer history: listing it a page at a time, clearing it within a time range
 * and deleting entries by id. Each handler gets the task manager for the request's domain and
 * user, calls that manager's history DAO and copies the outcome into a protobuf reply. A failed
 * lookup or DAO call returns its error and no reply. Sort text from the client reaches the DAO
 * only after being matched against a fixed set of column names, with a default order in its place
 * when it does not match.
 */
#include "engine/gprccontroller/history_controller.h"

#include <re2/re2.h>

#include <set>
#include <string_view>

#include "base/log/log.h"
#include "base/text/text.h"
#include "datatransfer/dao/history_dao.h"
#include "datatransfer/taskmanager/task_manager.h"
#include "datatransfer/utils/utils.h"

namespace engine::gprccontroller {
namespace {

namespace model = datatransfer::model;
namespace tm = datatransfer::taskmanager;

constexpr std::string_view kDefaultOrder = "id desc";

// Entries must be lower case and use only letters and underscores: historyOrderBy lower-cases its
// text and its pattern accepts nothing else, so any other spelling here could never match.
const std::set<std::string, std::less<>>& historyColumns() {
  static const std::set<std::string, std::less<>> columns = {
      "id",        "local_path",    "file_name",       "action",
      "file_type", "domain_id",     "drive_id",        "cloud_file_id",
      "share_id",  "share_link_id", "is_rapid_upload", "start_time",
      "end_time",  "file_size",     "trans_speed",     "state",
      "error"};
  return columns;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty match is found at every position and the loop
// would not end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

model::Time fromSeconds(int64_t seconds) { return model::Time::Local(base::UnixTime{seconds, 0}); }

int64_t seconds(const model::Time& t) { return t.instant.seconds; }

}  // namespace

// Returns either the whole normalised list or the default, never a part: "FileSize DESC, id" gives
// "file_size desc, id", while "FileSize DESC, size" gives "id desc" because the second term is no
// known column.
std::string historyOrderBy(const std::string& orderBy) {
  if (orderBy.empty()) return std::string(kDefaultOrder);
  // These replacements are case-sensitive and so must run before the lower-casing. "completetime"
  // is not translated, fails the column check and yields the default order.
  std::string text = replaceAll(orderBy, "CompleteTime", "end_time");
  text = replaceAll(text, "FileSize", "file_size");
  text = replaceAll(text, "FileName", "file_name");
  text = base::text::ToLower(text);
  // One or more terms separated by commas with optional spaces around them: a column, then
  // optionally one space and a direction.
  static const RE2 term(R"(\s*([a-z_]+)( (asc|desc))?\s*)");
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string one =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::string column;
    // Only the column is captured; the pattern alone vets the direction. An empty term fails too,
    // so "id," falls back to the default, as does "id  desc" with two spaces.
    if (!RE2::FullMatch(one, term, &column) || !historyColumns().contains(column)) {
      return std::string(kDefaultOrder);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return text;
}

base::Result<::proto::ListHistoryResponse> HistoryController::ListHistory(
    const base::Context& ctx, const ::proto::ListHistoryRequest& req) {
  datatransfer::utils::SpanScope span(ctx, "ListHistory");
  const std::string requestID = datatransfer::utils::CtxGetRequestID(ctx);

  datatransfer::dao::ListHistoryOption option;
  option.Limit = req.limit();
  option.Offset = req.offset();
  // A bound of zero leaves the option's field untouched.
  if (req.fromtime() > 0) option.FromTime = fromSeconds(req.fromtime());
  if (req.totime() > 0) option.ToTime = fromSeconds(req.totime());
  // The store orders by one column: of a list of terms the first decides.
  std::string order = historyOrderBy(req.orderby());
  // The cut can leave a space behind, which the trimming removes: "file_size desc , id" becomes
  // "file_size desc " and then "file_size desc".
  if (auto comma = order.find(','); comma != std::string::npos) order.resize(comma);
  while (!order.empty() && order.back() == ' ') order.pop_back();
  while (!order.empty() && order.front() == ' ') order.erase(0, 1);
  option.SetOrderBy(order);

  auto fail = [&](const base::Error& err) {
    base::log::Errorf(
        "func:ListSyncPath EngineNotExisted",
        {base::log::String("RequestID", requestID), base::log::String("DomainID", req.domainid()),
         base::log::String("UserID", req.userid()), base::log::Error(err)});
    return base::Fail(err);
  };
  auto manager = tm::GetTaskManager(req.domainid(), req.userid());
  if (!manager) return fail(manager.error());
  auto entries = (*manager)->GetHistoryDao()->ListHistory(ctx, option);
  if (!entries) return fail(entries.error());

  ::proto::ListHistoryResponse resp;
  for (const model::HistoryEntry& e : *entries) {
    ::proto::HistoryItem* item = resp.add_historylist();
    item->set_id(e.ID);
    item->set_localabspath(e.LocalPath);
    item->set_filename(e.FileName);
    item->set_action(e.Action);
    item->set_filetype(e.FileType);
    item->set_driveid(e.DriveID);
    item->set_shareid(e.ShareID);
    item->set_cloudfileid(e.CloudFileID);
    item->set_israpidupload(e.IsRapidUpload);
    item->set_starttime(seconds(e.StartTime));
    item->set_completetime(seconds(e.EndTime));
    item->set_filesize(e.FileSize);
    // The file size fills both size fields; no separate transmitted count is read from the entry.
    item->set_transmittedsize(e.FileSize);
    item->set_transspeed(e.TransSpeed);
  }
  resp.set_domainid(req.domainid());
  resp.set_userid(req.userid());
  resp.set_limit(static_cast<uint32_t>(req.limit()));
  resp.set_offset(req.offset());
  return resp;
}

base::Result<::proto::ClearHistoryResponse> HistoryController::ClearHistory(
    const base::Context& ctx, const ::proto::ClearHistoryRequest& req) {
  // A named local, so that it lives until the handler returns.
  datatransfer::utils::SpanScope span(ctx, "ClearHistory");
  datatransfer::dao::ClearOption option;
  if (req.fromtime() >= 1) option.SetFromTime(fromSeconds(req.fromtime()));
  if (req.totime() > 0) option.SetToTime(fromSeconds(req.totime()));
  auto manager = tm::GetTaskManager(req.domainid(), req.userid());
  if (!manager) return base::Fail(manager.error());
  if (base::Error err =
          (*manager)->GetHistoryDao()->ClearHistory(ctx, req.domainid(), req.userid(), option)) {
    return base::Fail(err);
  }
  ::proto::ClearHistoryResponse resp;
  resp.set_domainid(req.domainid());
  resp.set_userid(req.userid());
  resp.set_clearsuccess(true);
  return resp;
}

base::Result<::proto::DeleteHistoryResponse> HistoryController::DeleteHistory(
    const base::Context& ctx, const ::proto::DeleteHistoryRequest& req) {
  datatransfer::utils::SpanScope span(ctx, "DeleteHistory");
  auto manager = tm::GetTaskManager(req.domainid(), req.userid());
  if (!manager) return base::Fail(manager.error());
  if (base::Error err = (*manager)->GetHistoryDao()->DeleteHistory(ctx, req.historyid())) {
    return base::Fail(err);
  }
  ::proto::DeleteHistoryResponse resp;
  resp.set_domainid(req.domainid());
  resp.set_userid(req.userid());
  // Copied from the request: it names what was asked for, not what the DAO found.
  resp.set_historyid(req.historyid());
  return resp;
}

}  // namespace engine::gprccontroller
