// Zel: the engine's per-user door to the drive service.
//
// A Zel binds one (domain ID, user ID) pair to the clients the registry holds for it, fixes the
// runtime options of every call, retries the calls that transfers depend on, maps failures to
// the named errors (errors.h) and takes plain arguments instead of request records. Each task
// manager makes one with NewZel and shares it among all its workers: it is only read after
// construction, and every call builds its own request and back-off state.
//
// Every operation looks the client up in the registry at each attempt, so an attempt after a
// token update sends the new token, and one inside the token's warning window runs the
// registry's expiry callbacks. The context argument is handed to the error mapping only: it
// neither stops a call in flight nor shortens a wait between attempts. Without a registry entry
// for the pair an operation fails with zelerror::ErrClientNotFound and sends nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/logger.h"
#include "zel-sdk/client/models.h"
#include "zel/errors.h"
#include "zel/zelclient/hosting_client.h"

namespace zelsdk::client {
class Client;
}

namespace zel {

namespace zelclient {
class clientFactory;
}

namespace sdk = ::zelsdk::client;

// A body with the error; the body is null on failure.
template <class T>
struct BodyResult {
  std::shared_ptr<T> Body;
  base::Error Err;
};

// A body, whether it was found (false also for a folder or file that does not exist, which is
// no error), and the error.
template <class T>
struct FoundResult {
  std::shared_ptr<T> Body;
  bool Found = false;
  base::Error Err;
};

// A text result (a file ID, a path, a URL) with the error.
struct TextResult {
  std::string Value;
  base::Error Err;
};

using PartList = std::vector<std::shared_ptr<sdk::UploadPartInfo>>;

// One page of an upload's parts: the parts, the next page's marker (none on the last page) and
// the error. A file the service does not know is no error: no parts, and Found false.
struct PartsResult {
  std::shared_ptr<PartList> Parts;
  std::optional<int64_t> NextMarker;
  base::Error Err;
  bool Found = true;
};

// What tests replace; production code leaves it empty.
struct ZelHooks {
  zelclient::clientFactory* registry = nullptr;  // none: the process-wide registry
  // Sleeps between attempts; none: on the calling thread for the given time.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Random numbers in [0, 1) for the back-off; none: a process-wide generator.
  std::function<double()> random;
};

class Zel {
 public:
  Zel(std::string domainID, std::string userID, base::log::LoggerPtr logger, ZelHooks hooks = {});

  std::string DomainID;
  std::string UserID;
  std::string ClientID;  // not set by NewZel; read by nothing
  base::log::LoggerPtr Log;

  // DomainID immediately followed by UserID (not the registry's key).
  std::string GetClientKey() const;
  const sdk::RuntimeOptions& ZelRuntime() const { return clientRuntime; }
  std::shared_ptr<sdk::Client> GetClient() const;
  std::shared_ptr<zelclient::HostingClient> GetHostingClient() const;

  // Drive-service operations.
  FoundResult<sdk::GetFileByPathResponse> FileExists(const base::Context& ctx,
                                                     const std::string& driveID,
                                                     const std::string& filePath) const;
  TextResult Mkdir(const base::Context& ctx, const std::string& driveID, const std::string& shareID,
                   const std::string& parentFileID, const std::string& dirName,
                   const std::string& checkNameMode) const;
  base::Error Move(const base::Context& ctx, const std::string& driveID, const std::string& fileId,
                   const std::string& newParentId) const;
  base::Error Rename(const base::Context& ctx, const std::string& driveID,
                     const std::string& fileId, const std::string& newName) const;
  base::Error Trash(const base::Context& ctx, const std::string& driveID,
                    const std::string& fileID) const;
  FoundResult<sdk::ScanFileMetaResponse> ScanFileMeta(const base::Context& ctx,
                                                      const std::string& driveID,
                                                      const std::string& marker,
                                                      int32_t limit) const;
  FoundResult<sdk::ListFileResponse> ListFileMeta(const base::Context& ctx,
                                                  const std::string& driveID,
                                                  const std::string& shareID,
                                                  const std::string& parentFileID,
                                                  const std::string& marker, int64_t limit) const;
  BodyResult<sdk::GetLastCursorResponse> GetLastCursor(const base::Context& ctx,
                                                       const std::string& driveID,
                                                       const std::string& syncRootID) const;
  FoundResult<sdk::ListFileDeltaResponse> ListFileDelta(const base::Context& ctx,
                                                        const std::string& driveID,
                                                        const std::string& syncRootID,
                                                        const std::string& cursor,
                                                        int32_t limit) const;
  PartsResult ListUploadPart(const base::Context& ctx, const std::string& driveID,
                             const std::string& shareID, const std::string& fileID,
                             const std::string& uploadID, int64_t partNumberMarker,
                             int64_t limit) const;
  BodyResult<sdk::GetFileResponse> GetFile(const base::Context& ctx, const std::string& driveID,
                                           const std::string& shareID, const std::string& fileID,
                                           const std::string& revisionID) const;
  TextResult GetFileDownloadUrl(const base::Context& ctx, const std::string& driveID,
                                const std::string& shareID, const std::string& fileID,
                                const std::string& revisionID) const;
  base::Error DeleteFile(const base::Context& ctx, const std::string& driveID,
                         const std::string& shareID, const std::string& fileID,
                         const std::string& revisionID) const;
  base::Error DeleteDriveFile(const base::Context& ctx, const std::string& driveID,
                              const std::string& fileID, const std::string& revisionID) const;
  // A failed call gives the client's error unmapped.
  BodyResult<sdk::GetFileResponse> GetShareFile(const base::Context& ctx,
                                                const std::string& shareID,
                                                const std::string& fileID,
                                                const std::string& revisionID) const;
  // Creates a folder path folder by folder from the drive's root; "" and "/" give "root".
  TextResult MkdirByPath(const base::Context& ctx, const std::string& driveID,
                         const std::string& path) const;
  // The file ID result is always empty; a missing source path gives ErrNotFound.
  TextResult RenameByPath(const base::Context& ctx, const std::string& driveID,
                          const std::string& fromPath, const std::string& newName) const;
  // Walks up from a file to the root: "/" and the names joined by "/".
  TextResult GetFilePathByID(const base::Context& ctx, const std::string& driveID,
                             const std::string& fileID) const;

  // Hosting-mode operations (one attempt each); their file ID arguments carry the file's path.
  FoundResult<zelclient::hosting::HostingListFileResponse> HostingListFileMeta(
      const base::Context& ctx, const std::string& driveID, const std::string& shareID,
      const std::string& parentFileID, const std::string& marker, int64_t limit) const;
  TextResult HostingMkdir(const base::Context& ctx, const std::string& driveID,
                          const std::string& shareID, const std::string& parentFileID,
                          const std::string& dirName) const;
  // A failed call gives the client's error unmapped.
  BodyResult<zelclient::hosting::HostingGetFileResponse> HostingGetFile(
      const base::Context& ctx, const std::string& driveID, const std::string& shareID,
      const std::string& fileID, const std::string& revisionID) const;
  PartsResult HostingListUploadPart(const base::Context& ctx, const std::string& driveID,
                                    const std::string& shareID, const std::string& filePath,
                                    const std::string& uploadID, int64_t partNumberMarker,
                                    int64_t limit) const;
  TextResult HostingGetFileDownloadUrl(const base::Context& ctx, const std::string& driveID,
                                       const std::string& shareID, const std::string& fileID,
                                       const std::string& revisionID) const;

 private:
  template <class Model, class Call>
  std::pair<std::shared_ptr<Model>, base::Error> retry(const base::Context& ctx,
                                                       const char* failure, Call call) const;
  template <class Model, class Call>
  std::pair<std::shared_ptr<Model>, base::Error> once(const base::Context& ctx,
                                                      const sdk::RuntimeOptions& runtime, Call call,
                                                      base::Error* raw = nullptr,
                                                      std::string* endpoint = nullptr) const;
  template <class Model, class Call>
  std::pair<std::shared_ptr<Model>, base::Error> hostingOnce(Call call, base::Error* raw) const;
  zelclient::clientFactory& registry() const;

  sdk::RuntimeOptions clientRuntime;
  ZelHooks hooks_;
};

// The pair's wrapper; `logger` none: the default logger.
std::shared_ptr<Zel> NewZel(std::string domainID, std::string userID, base::log::LoggerPtr logger,
                            ZelHooks hooks = {});

// The runtime options of every call: connect 10,000 ms, read 50,000 ms, three attempts, the
// SDK's own retry off (so exactly one attempt per client call).
sdk::RuntimeOptions NewDefaultRuntime();
// The shared options DeleteFile, DeleteDriveFile and GetShareFile use.
const sdk::RuntimeOptions& defaultRuntime();

}  // namespace zel
