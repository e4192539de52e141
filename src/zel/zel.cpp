/*
 * Offers file operations on a drive service and a hosting service, returning plain results with
 * named errors. An operation fills a request and sends it through `once`, `retry` or
 * `hostingOnce`, each of which looks up the client for this domain and user. The two drive helpers
 * map the client's error before returning it; `hostingOnce` leaves that to its caller.
 * GetShareFile and HostingGetFile hand the client's error on unmapped. Operations that need a body
 * give ErrorEmptyResponse without one, while moving, renaming, trashing and deleting need only a
 * reply. The path operations are built on the lookup by path and the operations by ID.
 */
#include "zel/zel.h"

#include <charconv>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/json/value.h"
#include "base/log/log.h"
#include "hosting-sdk/client/models.h"
#include "zel-sdk/client/client.h"
#include "zel/backoff.h"
#include "zel/parse_error.h"
#include "zel/zelclient/client_factory.h"
#include "zel/zelerror/zelerror.h"

namespace zel {

namespace {

namespace log = base::log;
namespace hosting = ::hostingsdk::client;

// Counts the first attempt too: `retry` runs attempts 0, 1 and 2 and so waits at most twice.
constexpr int kAttempts = 3;
// The lifetime requested for a download URL, the same for both services: 14400 / 3600 = 4 hours.
constexpr int64_t kDownloadUrlExpireSec = 14400;

// The client's response as a record field: null when there is none. URLs in it lose their
// host and query (presigned URLs carry their signature there).
template <class Model>
log::Field responseField(const std::shared_ptr<Model>& resp) {
  // A JSON null keeps the "Response" field in the record, so failures with and without a reply
  // have the same fields.
  if (!resp) return log::Structured("Response", base::json::Value());
  return log::String("Response", maskEndpoints(resp->String()));
}

// A hosting reply in a log line says only whether it had a body.
template <class Model>
log::Field hostingResponseField(const std::shared_ptr<Model>& resp) {
  if (!resp) return log::Structured("Response", base::json::Value());
  // Both texts are fixed, so nothing from the reply itself, such as a presigned URL, gets into the
  // log.
  return log::String("Response", resp->Body ? "{Body}" : "{}");
}

// The client's error before mapping; `endpoint` is the client's, hidden wherever the text
// names it.
log::Field rawError(const base::Error& err, const std::string& endpoint) {
  return log::String("error", maskEndpoints(err.Text(), endpoint));
}

// Leaves an optional request field unset where an empty string would otherwise be sent as a value.
std::optional<std::string> ifNotEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// "overwrite" and an empty mode become "refuse"; the folder is never replaced.
std::string folderCheckNameMode(const std::string& mode) {
  // Other modes are passed on unchecked.
  if (mode.empty() || mode == "overwrite") return "refuse";
  return mode;
}

// A base-10 64-bit integer, the whole text.
base::Result<int64_t> parseMarker(const std::string& text) {
  // from_chars skips no blanks and accepts no plus sign, whatever the locale: "12" gives 12 and
  // "-5" gives -5, while "+12", " 12" and "" are invalid syntax.
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  // Checked before the syntax test, because an overflow also sets `ec` and would otherwise be
  // reported as invalid syntax. "99999999999999999999" ends here.
  if (ec == std::errc::result_out_of_range) {
    return base::Fail(
        base::Errorf("parsing the next part-number marker \"{}\": value out of range", text));
  }
  // Comparing `p` with the end catches trailing characters: for "12x" the parse succeeds with 12
  // but stops at the "x".
  if (ec != std::errc() || p != end) {
    return base::Fail(
        base::Errorf("parsing the next part-number marker \"{}\": invalid syntax", text));
  }
  return v;
}

// The next marker of a part listing: none when absent or empty.
base::Result<std::optional<int64_t>> nextMarker(const std::optional<std::string>& text) {
  // Empty text must be caught here, since parseMarker would reject it. The result has two levels:
  // a failure means an unreadable marker, while success without a value means there is no marker.
  if (!text || text->empty()) return std::optional<int64_t>();
  auto n = parseMarker(*text);
  if (!n) return base::Fail(n.error());
  return std::optional<int64_t>(*n);
}

// `rel` as a clean absolute path: empty parts and "." dropped, each ".." taking away the part
// before it (never going above the root), joined with "/" after a leading "/".
std::string rootedClean(const std::string& rel) {
  // Works as a stack of parts. "a//b/../c" pushes "a", skips the empty part, pushes "b", takes it
  // off at ".." and pushes "c", which gives "/a/c".
  std::vector<std::string> parts;
  size_t start = 0;
  // The comparison includes the end, so the part after the last slash is handled even when it is
  // empty. After that part `start` is one past the size and the loop stops.
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    std::string part = rel.substr(start, slash - start);
    if (part == "..") {
      // At the root there is nothing to take away, so "../x" becomes "/x".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  // With no parts left, as for "" or "a/..", the result is the root itself.
  return out.empty() ? "/" : out;
}

// Puts a parent's name in front of the path gathered so far: "docs" and "a.txt" give "docs/a.txt".
// When either side is empty no slash is added.
std::string joinBefore(const std::string& name, const std::string& path) {
  if (name.empty()) return path;
  if (path.empty()) return name;
  return name + "/" + path;
}

// One page of a listing: not found is no error but an empty result; a call that gave neither
// a body nor an error writes its record through `onEmpty` and gives ErrorEmptyResponse.
template <class Model, class OnEmpty>
auto listingResult(const base::Error& err, const std::shared_ptr<Model>& resp, OnEmpty onEmpty)
    -> FoundResult<typename std::remove_reference_t<decltype(*resp->Body)>> {
  // Must come before the general error test, since not found is an error too. The comparison is by
  // identity, so `err` has to be mapped already; the client's own error would not match.
  if (err == ErrNotFound) return {nullptr, false, base::Error()};
  if (err) return {nullptr, false, err};
  if (!resp || !resp->Body) {
    // The callback lets each listing name its own fields, and it runs in this case only.
    onEmpty();
    return {nullptr, false, ErrorEmptyResponse};
  }
  // The result shares ownership of the body, which therefore outlives the reply object.
  return {resp->Body, true, base::Error()};
}

}  // namespace

// Gives a separate copy on each call. A Zel keeps one in clientRuntime, while defaultRuntime()
// shares another among all callers.
sdk::RuntimeOptions NewDefaultRuntime() {
  sdk::RuntimeOptions r;
  r.MaxAttempts = kAttempts;
  // Repeating is left to `retry`, which decides by the mapped error. Switching this on as well
  // could multiply the attempts.
  r.Autoretry = false;
  r.ConnectTimeout = 10000;
  r.ReadTimeout = 50000;
  return r;
}

// Built once, on first use, and constant afterwards. It does not follow changes to an object's
// clientRuntime, which matters for the operations that use it: DeleteFile, DeleteDriveFile and
// GetShareFile.
const sdk::RuntimeOptions& defaultRuntime() {
  static const sdk::RuntimeOptions r = NewDefaultRuntime();
  return r;
}

// A null logger is replaced here because the methods use Log without checking it.
Zel::Zel(std::string domainID, std::string userID, base::log::LoggerPtr logger, ZelHooks hooks)
    : DomainID(std::move(domainID)),
      UserID(std::move(userID)),
      Log(logger ? std::move(logger) : base::log::GetDefaultLogger("zel")),
      clientRuntime(NewDefaultRuntime()),
      hooks_(std::move(hooks)) {
  // `retry` calls this hook unchecked, and calling an empty std::function throws. A caller can
  // supply its own hook to avoid real waiting.
  if (!hooks_.sleep) {
    hooks_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  }
}

std::shared_ptr<Zel> NewZel(std::string domainID, std::string userID, base::log::LoggerPtr logger,
                            ZelHooks hooks) {
  return std::make_shared<Zel>(std::move(domainID), std::move(userID), std::move(logger),
                               std::move(hooks));
}

// Decided at each call: the registry from the hooks if one was given, otherwise the default
// factory.
zelclient::clientFactory& Zel::registry() const {
  return hooks_.registry ? *hooks_.registry : zelclient::DefaultFactory();
}

// The domain comes first, with nothing between the two: "dom1" and "u7" give "dom1u7".
std::string Zel::GetClientKey() const { return DomainID + UserID; }

// The client is asked for anew each time and not kept, so one registered later is picked up by the
// next attempt. The result may be null, and callers here check for that.
std::shared_ptr<sdk::Client> Zel::GetClient() const {
  return registry().GetClient(DomainID, UserID);
}

std::shared_ptr<zelclient::HostingClient> Zel::GetHostingClient() const {
  return registry().GetHostingModeClient(DomainID, UserID);
}

// One attempt through the drive client; `raw` receives the client's error before mapping and
// `endpoint` the client's endpoint.
template <class Model, class Call>
std::pair<std::shared_ptr<Model>, base::Error> Zel::once(const base::Context& ctx,
                                                         const sdk::RuntimeOptions& runtime,
                                                         Call call, base::Error* raw,
                                                         std::string* endpoint) const {
  // Holding this pointer keeps the client alive for the whole call, even if the registry lets go
  // of it meanwhile.
  std::shared_ptr<sdk::Client> client = GetClient();
  // Returned without ParseError, which knows only service, transport and redirect errors and would
  // turn this one into ErrUnkonwn.
  if (!client) {
    if (raw) *raw = zelerror::ErrClientNotFound;
    return {nullptr, zelerror::ErrClientNotFound};
  }
  auto [resp, err] = call(*client, runtime);
  // Saved before mapping, because the named error no longer carries the service's own text. `raw`
  // and `endpoint` may be null when the caller does not need them.
  if (raw) *raw = err;
  // The endpoint serves only to mask a failure's text, so it is not fetched after a success.
  if (endpoint && err) *endpoint = client->GetEndpoint().value_or("");
  // For a service, transport or redirect error ParseError writes a warning of its own. A failed
  // attempt under `retry` can therefore leave two records: this one and the operation's.
  return {std::move(resp), ParseError(ctx, Log, err)};
}

// Up to three attempts while the mapped error is transient, with a back-off wait between them;
// every failed attempt writes `failure` at warning level.
template <class Model, class Call>
std::pair<std::shared_ptr<Model>, base::Error> Zel::retry(const base::Context& ctx,
                                                          const char* failure, Call call) const {
  // Created per operation, so the waits of an earlier operation do not carry over.
  ExponentialBackOff backoff(hooks_.random);
  // Declared outside the loop so that the outcome of the last attempt can be returned.
  std::shared_ptr<Model> resp;
  base::Error mapped;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // New in each round, so a record cannot show the text or endpoint of an earlier attempt.
    base::Error raw;
    std::string endpoint;
    // `call` is passed by copy and must not be moved, since a later round needs it again.
    std::tie(resp, mapped) = once<Model>(ctx, clientRuntime, call, &raw, &endpoint);
    if (!mapped) break;
    // Logged before deciding whether to go on, so errors that are not retried get a record too.
    // The counter starts at 0: three failures are logged as 0, 1 and 2.
    Log->Warnf(failure,
               {responseField(resp), rawError(raw, endpoint), log::Int64("RetryCont", attempt)});
    // A lasting error, such as ErrNotFound or a missing client, ends the loop after one attempt.
    if (!NeedRetry(mapped)) break;
    // No wait follows the last attempt: with attempt 2 the test is 3 < 3. Waits come only after
    // attempts 0 and 1.
    if (attempt + 1 < kAttempts) hooks_.sleep(backoff.NextBackOff());
  }
  return {std::move(resp), std::move(mapped)};
}

// One attempt through the hosting client; `raw` receives the client's error.
template <class Model, class Call>
std::pair<std::shared_ptr<Model>, base::Error> Zel::hostingOnce(Call call, base::Error* raw) const {
  // Unlike `once`, this neither maps nor logs, and `raw` must not be null. Callers use `raw` to
  // recognise a missing client before they map the error.
  std::shared_ptr<zelclient::HostingClient> client = GetHostingClient();
  if (!client) {
    *raw = zelerror::ErrClientNotFound;
    return {nullptr, zelerror::ErrClientNotFound};
  }
  // The same error goes out twice, through `raw` and in the returned pair.
  auto [resp, err] = call(*client);
  *raw = err;
  return {std::move(resp), err};
}

// There are three outcomes: a body with Found true, Found false without an error when the path
// does not exist, and an error. Callers should read Err before Found, because a failed lookup also
// has Found false.
FoundResult<sdk::GetFileByPathResponse> Zel::FileExists(const base::Context& ctx,
                                                        const std::string& driveID,
                                                        const std::string& filePath) const {
  sdk::GetFileByPathRequest req;
  req.DriveId = driveID;
  req.FilePath = filePath;
  auto [resp, err] = once<sdk::GetFileByPathModel>(
      ctx, clientRuntime,
      [&](sdk::Client& c, const sdk::RuntimeOptions& rt) { return c.GetFileByPathEx(req, rt); });
  // A missing path is an ordinary answer here, so this record is at debug level. ParseError has by
  // then already written its warning for the service's error.
  if (err == ErrNotFound) {
    Log->Debugf("FileExistsFail", {log::String("Path", filePath), responseField(resp),
                                   log::NamedError("Error", err)});
    return {nullptr, false, base::Error()};
  }
  if (err) {
    // The failure is logged here because `once` does not name the operation.
    Log->Warnf("GetFileByPathFailed", {log::NamedError("Error", err)});
    return {nullptr, false, err};
  }
  if (!resp || !resp->Body) {
    Log->Debugf("EmptyResponseFromGetFileByPath", {log::String("Path", filePath)});
    return {nullptr, false, ErrorEmptyResponse};
  }
  return {resp->Body, true, base::Error()};
}

// Creates one folder under a parent known by ID and returns the new folder's ID in Value.
TextResult Zel::Mkdir(const base::Context& ctx, const std::string& driveID,
                      const std::string& shareID, const std::string& parentFileID,
                      const std::string& dirName, const std::string& checkNameMode) const {
  sdk::CreateFileRequest req;
  req.DriveId = driveID;
  req.ShareId = shareID;
  req.Name = dirName;
  req.Type = "folder";
  req.ParentFileId = parentFileID;
  req.ContentType = "text/plain";
  req.AutoRename = false;
  req.CheckNameMode = folderCheckNameMode(checkNameMode);
  // The request is built once and captured by reference, so repeated attempts send the same
  // content.
  auto [resp, err] = retry<sdk::CreateFileModel>(
      ctx, "CreateFileFailed",
      [&](sdk::Client& c, const sdk::RuntimeOptions& rt) { return c.CreateFileEx(req, rt); });
  // No record is written here, since `retry` has logged each failed attempt.
  if (err) return {"", err};
  if (!resp || !resp->Body) {
    Log->Debugf("CreateFileFailedEmptyResponse");
    return {"", ErrorEmptyResponse};
  }
  // A body without an ID gives an empty Value and no error. MkdirByPath therefore tests its
  // parent's Value as well as Err.
  std::string fileID = resp->Body->FileId.value_or("");
  Log->Debugf("MkDirSucc", {log::String("ParentFileId", parentFileID), log::String("Path", dirName),
                            log::String("FileId", fileID)});
  return {std::move(fileID), base::Error()};
}

// Sends the move once, without repeats, and lets the service rename the file through AutoRename,
// which Mkdir turns off.
base::Error Zel::Move(const base::Context& ctx, const std::string& driveID,
                      const std::string& fileId, const std::string& newParentId) const {
  sdk::MoveFileRequest req;
  req.DriveId = driveID;
  req.FileId = fileId;
  req.ToParentFileId = newParentId;
  req.AutoRename = true;
  auto [resp, err] = once<sdk::MoveFileModel>(
      ctx, clientRuntime,
      [&](sdk::Client& c, const sdk::RuntimeOptions& rt) { return c.MoveFileEx(req, rt); });
  if (err) {
    Log->Warnf("MoveFileFailed", {responseField(resp), log::NamedError("Error", err)});
    return err;
  }
  // Only the presence of a reply counts. Its body is not read, so a reply without one is a
  // success.
  return resp ? base::Error() : ErrorEmptyResponse;
}

// Changes nothing but the name: the request carries the file's IDs and the new name. Transient
// failures are retried, unlike in Move and Trash.
base::Error Zel::Rename(const base::Context& ctx, const std::string& driveID,
                        const std::string& fileId, const std::string& newName) const {
  sdk::UpdateFileMetaRequest req;
  req.DriveId = driveID;
  req.FileId = fileId;
  req.Name = newName;
  auto [resp, err] = retry<sdk::UpdateFileModel>(
      ctx, "RenameFileFailed",
      [&](sdk::Client& c, const sdk::RuntimeOptions& rt) { return c.UpdateFileEx(req, rt); });
  if (err) return err;
  return resp ? base::Error() : ErrorEmptyResponse;
}

// Follows the pattern of Move: one attempt, a warning that names the operation, and success on a
// reply even without a body.
base::Error Zel::Trash(const base::Context& ctx, const std::string& driveID,
                       const std::string& fileID) const {
  sdk::TrashFileRequest req;
  req.DriveId = driveID;
  req.FileId = fileID;
  auto [resp, err] = once<sdk::TrashFileModel>(
      ctx, clientRuntime,
      [&](sdk::Client& c, const sdk::RuntimeOptions& rt) { return c.TrashFileEx(req, rt); });
  if (err) {
    Log->Warnf("TrashFileFailed", {responseField(resp), log::NamedError("Error", err)});
    return err;
  }
  return resp ? base::Error() : ErrorEmptyResponse;
}

// Makes one attempt for one page; going on with the next marker is up to the caller. A drive that
// is not found gives Found false and no error.
FoundResult<sdk::ScanFileMetaResponse> Zel::ScanFileMeta(const base::Context& ctx,
                                                         const std::string& driveID,
                                                         const std::string& marker,
                                                         int32_t limit) const {
  sdk::ScanFileMetaRequest req;
  req.DriveId = driveID;
  req.Marker = marker;
  req.Limit = limit;
  auto [resp, err] = once<sdk::ScanFileMetaModel>(
      ctx, clientRuntime,
      [&](sdk::Client& c, const sdk::RuntimeOptions& rt) { return c.ScanFileMetaEx(req, rt); });
  // `err` comes from `once` and is already mapped, as listingResult needs for its comparison with
  // ErrNotFound.
  return listingResult(err, resp, [&] {
    Log->Debugf("ScanFileMetaEmptyResponse",
                {log::String("Marker", marker), log::Int64("Limit", limit)});
  });
}

// Fetches one page of a folder. Unlike ScanFileMeta it repeats transient failures, and each failed
// attempt is logged as "ListFileMetaFailed".
FoundResult<sdk::ListFileResponse> Zel::ListFileMeta(
    const base::Context& ctx, const std::string& driveID, const std::string& shareID,
    const std::string& parentFileID, const std::string& marker, int64_t limit) const {
  sdk::ListFileRequest req;
  req.DriveId = driveID;
  req.ShareId = shareID;
  req.ParentFileId = parentFileID;
  req.Marker = marker;
  req.Limit = limit;
  req.Fields.emplace("*");
  auto [resp, err] = retry<sdk::ListFileModel>(
      ctx, "ListFileMetaFailed",
      [&](sdk::Client& c, const sdk::RuntimeOptions& rt) { return c.ListFileEx(req, rt); });
  return listingResult(err, resp, [&] {
    Log->Debugf("ListFileMetaEmptyResponse",
                {log::String("ParentFileID", parentFileID), log::String("Marker", marker),
                 log::Int64("Limit", limit)});
  });
}

// The result has no Found flag, so "not found" reaches the caller as ErrNotFound and not as an
// empty success.
BodyResult<sdk::GetLastCursorResponse> Zel::GetLastCursor(const base::Context& ctx,
                                                          const std::string& driveID,
                                                          const std::string& syncRootID) const {
  sdk::GetLastCursorRequest req;
  req.DriveId = driveID;
  req.SyncRootId = syncRootID;
  auto [resp, err] = once<sdk::GetLastCursorModel>(
      ctx, clientRuntime,
      [&](sdk::Client& c, const sdk::RuntimeOptions& rt) { return c.GetLastCursorEx(req, rt); });
  if (err) return {nullptr, err};
  if (!resp || !resp->Body) {
    Log->Debugf("GetLastCursorEmptyResponse");
    return {nullptr, ErrorEmptyResponse};
  }
  return {resp->Body, base::Error()};
}

// Does not share listingResult, because the flags differ: for errors other than not found, Found
// is true while the body is null. Callers have to read Err first.
FoundResult<sdk::ListFileDeltaResponse> Zel::ListFileDelta(const base::Context& ctx,
                                                           const std::string& driveID,
                                                           const std::string& syncRootID,
                                                           const std::string& cursor,
                                                           int32_t limit) const {
  sdk::ListFileDeltaRequest req;
  req.DriveId = driveID;
  req.SyncRootId = syncRootID;
  req.Cursor = cursor;
  req.Limit = limit;
  auto [resp, err] = once<sdk::ListFileDeltaModel>(
      ctx, clientRuntime,
      [&](sdk::Client& c, const sdk::RuntimeOptions& rt) { return c.ListFileDeltaEx(req, rt); });
  if (err == ErrNotFound) return {nullptr, false, base::Error()};
  if (err) return {nullptr, true, err};
  if (!resp || !resp->Body) return {nullptr, false, ErrorEmptyResponse};
  return {resp->Body, true, base::Error()};
}

// Returns one page of parts together with the marker for the next. An upload that is not found is
// reported by the last flag and not as an error.
PartsResult Zel::ListUploadPart(const base::Context& ctx, const std::string& driveID,
                                const std::string& shareID, const std::string& fileID,
                                const std::string& uploadID, int64_t partNumberMarker,
                                int64_t limit) const {
  sdk::ListUploadedPartRequest req;
  req.DriveId = driveID;
  req.ShareId = shareID;
  req.FileId = fileID;
  req.UploadId = uploadID;
  req.Limit = limit;
  // Zero or less means "from the beginning", and the field is then left unset.
  if (partNumberMarker > 0) req.PartNumberMarker = partNumberMarker;
  auto [resp, err] = retry<sdk::ListUploadedPartsModel>(
      ctx, "ListUploadPartFailed", [&](sdk::Client& c, const sdk::RuntimeOptions& rt) {
        return c.ListUploadedPartsEx(req, rt);
      });
  if (err == ErrNotFound) return {nullptr, std::nullopt, base::Error(), false};
  if (err) return {nullptr, std::nullopt, err};
  if (!resp || !resp->Body) return {nullptr, std::nullopt, ErrorEmptyResponse};
  // The service sends the marker as text: "100" becomes 100, and absent or empty text becomes
  // none.
  auto marker = nextMarker(resp->Body->NextPartNumberMarker);
  // An unreadable marker fails the whole page, and its parts are not returned.
  if (!marker) return {nullptr, std::nullopt, marker.error()};
  // The list is passed on as it came and may be null when the reply had none.
  return {resp->Body->UploadedParts, *marker, base::Error()};
}

BodyResult<sdk::GetFileResponse> Zel::GetFile(const base::Context& ctx, const std::string& driveID,
                                              const std::string& shareID, const std::string& fileID,
                                              const std::string& revisionID) const {
  sdk::GetFileRequest req;
  req.DriveId = driveID;
  req.ShareId = shareID;
  req.FileId = fileID;
  // An empty revision is left out of the request, while the drive and share IDs are set even when
  // empty.
  req.RevisionId = ifNotEmpty(revisionID);
  auto [resp, err] = retry<sdk::GetFileModel>(
      ctx, "GetFileFailed",
      [&](sdk::Client& c, const sdk::RuntimeOptions& rt) { return c.GetFileEx(req, rt); });
  if (err) return {nullptr, err};
  if (!resp || !resp->Body) {
    // Goes through the free logging function and not through this object's Log.
    base::log::Debugf("GetFileEmptyResponse", {log::String("FileID", fileID)});
    return {nullptr, ErrorEmptyResponse};
  }
  return {resp->Body, base::Error()};
}

// Retries transient failures. Any URL in a logged reply loses its host and query first, so its
// signature stays out of the log.
TextResult Zel::GetFileDownloadUrl(const base::Context& ctx, const std::string& driveID,
                                   const std::string& shareID, const std::string& fileID,
                                   const std::string& revisionID) const {
  sdk::GetDownloadUrlRequest req;
  req.DriveId = driveID;
  req.ShareId = shareID;
  req.FileId = fileID;
  req.ExpireSec = kDownloadUrlExpireSec;
  req.RevisionId = ifNotEmpty(revisionID);
  auto [resp, err] = retry<sdk::GetDownloadUrlModel>(
      ctx, "GetFileDownloadFailed",
      [&](sdk::Client& c, const sdk::RuntimeOptions& rt) { return c.GetDownloadUrlEx(req, rt); });
  if (err) return {"", err};
  if (!resp || !resp->Body) {
    base::log::Debugf("GetFileDownloadUrlEmptyResponse", {log::String("FileID", fileID)});
    return {"", ErrorEmptyResponse};
  }
  // A body without a URL gives an empty Value and no error, so callers should test both.
  return {resp->Body->Url.value_or(""), base::Error()};
}

base::Error Zel::DeleteFile(const base::Context& ctx, const std::string& driveID,
                            const std::string& shareID, const std::string& fileID,
                            const std::string& /*revisionID*/) const {
  sdk::DeleteFileRequest req;
  req.FileId = fileID;
  // Whichever of the two IDs is empty is left out, so the file can be addressed by drive, by share
  // or by both.
  req.DriveId = ifNotEmpty(driveID);
  req.ShareId = ifNotEmpty(shareID);
  // Uses the shared default options and one attempt, so changes to clientRuntime have no effect on
  // a deletion.
  auto [resp, err] = once<sdk::DeleteFileModel>(
      ctx, defaultRuntime(),
      [&](sdk::Client& c, const sdk::RuntimeOptions& rt) { return c.DeleteFileEx(req, rt); });
  if (err) return err;
  return resp ? base::Error() : ErrorEmptyResponse;
}

// The variant for a file on a drive: the drive ID is set even when empty, and no share is named.
// The revision is not read here, as in DeleteFile.
base::Error Zel::DeleteDriveFile(const base::Context& ctx, const std::string& driveID,
                                 const std::string& fileID,
                                 const std::string& /*revisionID*/) const {
  sdk::DeleteFileRequest req;
  req.DriveId = driveID;
  req.FileId = fileID;
  auto [resp, err] = once<sdk::DeleteFileModel>(
      ctx, defaultRuntime(),
      [&](sdk::Client& c, const sdk::RuntimeOptions& rt) { return c.DeleteFileEx(req, rt); });
  if (err) return err;
  return resp ? base::Error() : ErrorEmptyResponse;
}

// Calls the client directly and returns its error unmapped. Comparing the result with ErrNotFound
// or passing it to NeedRetry therefore does not work as it does for GetFile, though ServiceStatus
// can still read a service error's status.
BodyResult<sdk::GetFileResponse> Zel::GetShareFile(const base::Context& /*ctx*/,
                                                   const std::string& shareID,
                                                   const std::string& fileID,
                                                   const std::string& revisionID) const {
  sdk::GetFileRequest req;
  req.ShareId = shareID;
  req.FileId = fileID;
  req.RevisionId = ifNotEmpty(revisionID);
  std::shared_ptr<sdk::Client> client = GetClient();
  // This check replaces the one in `once`, which is not used here; the next line dereferences the
  // client.
  if (!client) return {nullptr, zelerror::ErrClientNotFound};
  auto [resp, err] = client->GetFileEx(req, defaultRuntime());
  if (err) return {nullptr, err};
  if (!resp || !resp->Body) {
    base::log::Debugf("GetShareFileEmptyResponse", {log::String("FileID", fileID)});
    return {nullptr, ErrorEmptyResponse};
  }
  return {resp->Body, base::Error()};
}

// Works by recursion from the deepest folder upwards. For "/a/b/" with nothing there yet, it asks
// for "/a/b", then for "/a", reaches the root, creates "a" under "root" and then "b" under the ID
// of "a". The result is the ID of the last folder.
TextResult Zel::MkdirByPath(const base::Context& ctx, const std::string& driveID,
                            const std::string& path) const {
  // Ends the recursion: the root needs no lookup, and its ID is the fixed text "root".
  if (path.empty() || path == "/") return {"root", base::Error()};
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  // The trailing slashes are gone by now. Otherwise the name taken after the last slash would be
  // empty.
  Log->Debugf("TryMkDir", {log::String("Path", p)});

  // Looking before creating stops the recursion at the nearest folder that exists, so only the
  // missing ones below it are created.
  auto exists = FileExists(ctx, driveID, p);
  if (exists.Err) {
    Log->Warnf("CheckPathExistFailed", {log::NamedError("Error", exists.Err)});
    return {"", exists.Err};
  }
  if (exists.Found) {
    Log->Debugf("MkDirExist", {log::String("Path", p)});
    return {exists.Body->FileId.value_or(""), base::Error()};
  }

  // The slash stays with the parent part, so "/a" splits into "/" and "a" and the next call sees
  // the root. A plain "a" has the parent "", which is the root as well.
  const size_t slash = p.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : p.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  TextResult parent = MkdirByPath(ctx, driveID, folder);
  // Without a parent ID the folder cannot be placed, so an empty one stops the work too. Err is
  // then none and Value empty, which callers have to tell from success.
  if (parent.Err || parent.Value.empty()) {
    Log->Warnf("TryMkDirFailed", {log::String("Path", p), log::NamedError("Error", parent.Err)});
    return {"", parent.Err};
  }
  // The empty mode becomes "refuse" in Mkdir.
  return Mkdir(ctx, driveID, "", parent.Value, name, "");
}

// Value stays empty in every case; the outcome is in Err alone.
TextResult Zel::RenameByPath(const base::Context& ctx, const std::string& driveID,
                             const std::string& fromPath, const std::string& newName) const {
  auto exists = FileExists(ctx, driveID, fromPath);
  if (exists.Err) return {"", exists.Err};
  if (exists.Found) {
    return {"", Rename(ctx, driveID, exists.Body->FileId.value_or(""), newName)};
  }
  Log->Infof("MoveFromPathNoExist", {log::String("Path", fromPath)});
  // FileExists reports a missing path without an error, so it is turned back into one here: there
  // is nothing to rename.
  return {"", ErrNotFound};
}

// Walks from the file up to "root", with one request per level. For "a.txt" in "docs" the path
// grows from "a.txt" to "docs/a.txt" and is returned as "/docs/a.txt". Passing "root" itself sends
// no request and gives "/".
TextResult Zel::GetFilePathByID(const base::Context& ctx, const std::string& driveID,
                                const std::string& fileID) const {
  std::string path;
  std::string id = fileID;
  // A service that answers with a cycle of parents must not keep this walk going for ever.
  std::set<std::string> seen;
  while (id != "root") {
    // The ID is recorded before its request, so an ID that comes back is caught here without being
    // asked for again.
    if (!seen.insert(id).second) {
      return {"", base::Errorf("the parent folders of file {} form a cycle at {}", fileID, id)};
    }
    sdk::GetFileRequest req;
    req.DriveId = driveID;
    req.FileId = id;
    // Each level gets a single attempt, and a failure at any level fails the whole walk; no
    // partial path is returned.
    auto [resp, err] = once<sdk::GetFileModel>(
        ctx, clientRuntime,
        [&](sdk::Client& c, const sdk::RuntimeOptions& rt) { return c.GetFileEx(req, rt); });
    if (err) {
      Log->Warnf("GetFilePathByID", {responseField(resp), log::NamedError("Error", err)});
      return {"", err};
    }
    if (!resp || !resp->Body) {
      Log->Debugf("GetFilePathByIdEmptyResponse", {log::String("FileID", id)});
      return {"", ErrorEmptyResponse};
    }
    // Names arrive from the innermost outwards, so each goes in front of what has been gathered.
    path = joinBefore(resp->Body->Name.value_or(""), path);
    id = resp->Body->ParentFileId.value_or("");
  }
  // Adds the leading slash and resolves parts such as "..", should a name contain them.
  return {rootedClean(path), base::Error()};
}

// The hosting service addresses folders by path, so `parentFileID` is sent as the parent's path.
FoundResult<hosting::HostingListFileResponse> Zel::HostingListFileMeta(
    const base::Context& ctx, const std::string& driveID, const std::string& shareID,
    const std::string& parentFileID, const std::string& marker, int64_t limit) const {
  hosting::HostingListFileRequest req;
  req.DriveId = driveID;
  req.ShareId = shareID;
  req.ParentFilePath = parentFileID;
  req.Marker = marker;
  req.Limit = limit;
  base::Error raw;
  auto [resp, callErr] = hostingOnce<hosting::ListFileModel>(
      [&](zelclient::HostingClient& c) { return c.ListFile(req); }, &raw);
  // A missing client keeps its own error, which ParseError would turn into ErrUnkonwn. Errors of
  // the call itself are mapped here, since hostingOnce does not do it.
  const base::Error err = raw == zelerror::ErrClientNotFound ? raw : ParseError(ctx, Log, callErr);
  return listingResult(err, resp, [&] {
    Log->Debugf("ListFileMetaEmptyResponse",
                {log::String("ParentFileID", parentFileID), log::String("Marker", marker),
                 log::Int64("Limit", limit)});
  });
}

// Makes one attempt, without the repeats Mkdir has. Value is the new folder's path and not an ID,
// also where the log calls it "FileId".
TextResult Zel::HostingMkdir(const base::Context& ctx, const std::string& driveID,
                             const std::string& shareID, const std::string& parentFileID,
                             const std::string& dirName) const {
  hosting::HostingCreateFileRequest req;
  req.DriveId = driveID;
  req.ShareId = shareID;
  req.Name = dirName;
  req.Type = "folder";
  req.ParentFilePath = parentFileID;
  req.ContentType = "text/plain";
  base::Error raw;
  auto [resp, callErr] = hostingOnce<hosting::CreateFileModel>(
      [&](zelclient::HostingClient& c) { return c.CreateFile(req); }, &raw);
  const base::Error err = raw == zelerror::ErrClientNotFound ? raw : ParseError(ctx, Log, callErr);
  if (err) {
    // Only whether the reply had a body is logged, along with the mapped error.
    Log->Warnf("CreateFileFailed", {hostingResponseField(resp), log::NamedError("Error", err)});
    return {"", err};
  }
  if (!resp || !resp->Body) {
    Log->Debugf("CreateFileFailedEmptyResponse");
    return {"", ErrorEmptyResponse};
  }
  std::string filePath = resp->Body->FilePath.value_or("");
  Log->Debugf("MkDirSucc", {log::String("ParentFileId", parentFileID), log::String("Path", dirName),
                            log::String("FileId", filePath)});
  return {std::move(filePath), base::Error()};
}

// Neither the context nor the revision is read, and the client's error is returned unmapped, so
// comparisons with the named service errors do not apply to it.
BodyResult<hosting::HostingGetFileResponse> Zel::HostingGetFile(
    const base::Context& /*ctx*/, const std::string& driveID, const std::string& shareID,
    const std::string& fileID, const std::string& /*revisionID*/) const {
  hosting::HostingGetFileRequest req;
  req.ShareId = shareID;
  req.DriveId = driveID;
  req.FilePath = fileID;
  // Not read afterwards, but hostingOnce writes through the pointer without checking it.
  base::Error raw;
  auto [resp, err] = hostingOnce<hosting::GetFileModel>(
      [&](zelclient::HostingClient& c) { return c.GetFile(req); }, &raw);
  if (err) return {nullptr, err};
  if (!resp || !resp->Body) {
    base::log::Debugf("HostingGetFileEmptyResponse", {log::String("FileID", fileID)});
    return {nullptr, ErrorEmptyResponse};
  }
  return {resp->Body, base::Error()};
}

// Follows ListUploadPart with a single attempt, and converts the parts so that callers get the
// same PartsResult from both services.
PartsResult Zel::HostingListUploadPart(const base::Context& ctx, const std::string& driveID,
                                       const std::string& shareID, const std::string& filePath,
                                       const std::string& uploadID, int64_t partNumberMarker,
                                       int64_t limit) const {
  hosting::HostingListUploadedPartRequest req;
  req.DriveId = driveID;
  req.ShareId = shareID;
  req.FilePath = filePath;
  req.UploadId = uploadID;
  req.Limit = limit;
  if (partNumberMarker > 0) req.PartNumberMarker = partNumberMarker;
  base::Error raw;
  auto [resp, callErr] = hostingOnce<hosting::ListUploadedPartsModel>(
      [&](zelclient::HostingClient& c) { return c.ListUploadedParts(req); }, &raw);
  const base::Error err = raw == zelerror::ErrClientNotFound ? raw : ParseError(ctx, Log, callErr);
  if (err == ErrNotFound) return {nullptr, std::nullopt, base::Error(), false};
  if (err) return {nullptr, std::nullopt, err};
  if (!resp || !resp->Body) return {nullptr, std::nullopt, ErrorEmptyResponse};
  auto marker = nextMarker(resp->Body->NextPartNumberMarker);
  if (!marker) return {nullptr, std::nullopt, marker.error()};
  // Stays null when the reply has no list, so an absent list can be told from an empty one.
  std::shared_ptr<PartList> parts;
  if (resp->Body->UploadedParts) {
    parts = std::make_shared<PartList>();
    for (const auto& hp : *resp->Body->UploadedParts) {
      auto part = std::make_shared<sdk::UploadPartInfo>();
      // A null entry becomes a part with no fields set, so the list keeps the length and order of
      // the reply.
      if (hp) {
        part->PartNumber = hp->PartNumber;
        part->PartSize = hp->PartSize;
        part->Etag = hp->Etag;
        part->UploadUrl = hp->UploadUrl;
      }
      parts->push_back(std::move(part));
    }
  }
  return {std::move(parts), *marker, base::Error()};
}

// `fileID` is sent as the file's path, and the revision is not read. The URL is requested for the
// same four hours as on the drive side.
TextResult Zel::HostingGetFileDownloadUrl(const base::Context& ctx, const std::string& driveID,
                                          const std::string& shareID, const std::string& fileID,
                                          const std::string& /*revisionID*/) const {
  hosting::HostingGetDownloadUrlRequest req;
  req.DriveId = driveID;
  req.ShareId = shareID;
  req.FilePath = fileID;
  req.ExpireSec = kDownloadUrlExpireSec;
  base::Error raw;
  auto [resp, callErr] = hostingOnce<hosting::GetDownloadUrlModel>(
      [&](zelclient::HostingClient& c) { return c.GetDownloadUrl(req); }, &raw);
  const base::Error err = raw == zelerror::ErrClientNotFound ? raw : ParseError(ctx, Log, callErr);
  if (err) return {"", err};
  if (!resp || !resp->Body) {
    base::log::Debugf("HostingGetFileDownloadUrlEmptyResponse", {log::String("FileID", fileID)});
    return {"", ErrorEmptyResponse};
  }
  // As on the drive side, a missing URL gives an empty Value without an error.
  return {resp->Body->Url.value_or(""), base::Error()};
}

}  // namespace zel
