// What the registry and the wrapper need of a hosting-service client (hosting domains address
// files by path), behind an interface of its own so that the registry and the wrapper do not
// depend on how that client is built. The operations take and give the generated hosting
// client's own records (hosting-sdk/client/models.h, declared here only), so that a test can
// stand in for the service without the records being written twice.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error/error.h"

namespace hostingsdk::client {
struct HostingListFileRequest;
struct HostingListFileResponse;
struct ListFileModel;
struct HostingCreateFileRequest;
struct CreateFileModel;
struct HostingGetFileRequest;
struct HostingGetFileResponse;
struct GetFileModel;
struct HostingListUploadedPartRequest;
struct ListUploadedPartsModel;
struct HostingGetDownloadUrlRequest;
struct GetDownloadUrlModel;
struct HostingCompleteFileRequest;
struct CompleteFileModel;
struct HostingGetUploadUrlRequest;
struct GetUploadUrlModel;
}  // namespace hostingsdk::client

namespace zel::zelclient {

namespace hosting = ::hostingsdk::client;

// The five values the registry gives both clients of a pair.
struct HostingConfig {
  std::optional<std::string> DomainId;
  std::optional<std::string> Endpoint;  // host name without scheme
  std::optional<std::string> Protocol;  // "https"
  std::optional<std::string> AccessToken;
  std::optional<std::string> UserAgent;
};

// A call's result as the generated client's plain form gives it: the wrapper with the reply's
// headers and decoded body, and the error.
template <class Model>
using HostingResult = std::pair<std::shared_ptr<Model>, base::Error>;

// The hosting-service client of one (domain, user) pair. Every operation makes one attempt
// with empty runtime options and reports a failure as the drive client does (an SDK error, or
// the transport's error). Safe to use from many threads while the registry replaces the
// credential's fields.
class HostingClient {
 public:
  virtual ~HostingClient() = default;

  // False when the client's initialisation failed: it then has no credential, and the setters
  // below do nothing.
  virtual bool HasAccessTokenCredential() const = 0;
  virtual void SetAccessToken(const std::string& token) = 0;
  virtual void SetRefreshToken(const std::string& token) = 0;
  // An RFC 3339 text; one that does not parse leaves the expiry as it was.
  virtual void SetExpireTime(const std::string& expireTime) = 0;

  virtual HostingResult<hosting::ListFileModel> ListFile(
      const hosting::HostingListFileRequest& r) = 0;
  virtual HostingResult<hosting::CreateFileModel> CreateFile(
      const hosting::HostingCreateFileRequest& r) = 0;
  virtual HostingResult<hosting::GetFileModel> GetFile(const hosting::HostingGetFileRequest& r) = 0;
  virtual HostingResult<hosting::ListUploadedPartsModel> ListUploadedParts(
      const hosting::HostingListUploadedPartRequest& r) = 0;
  virtual HostingResult<hosting::GetDownloadUrlModel> GetDownloadUrl(
      const hosting::HostingGetDownloadUrlRequest& r) = 0;
  virtual HostingResult<hosting::CompleteFileModel> CompleteFile(
      const hosting::HostingCompleteFileRequest& r) = 0;
  virtual HostingResult<hosting::GetUploadUrlModel> GetUploadUrl(
      const hosting::HostingGetUploadUrlRequest& r) = 0;
};

// Builds and initialises the hosting client of a pair; returns the client also when its
// initialisation failed (as far as it got), with that error.
using HostingClientMaker =
    std::function<std::pair<std::shared_ptr<HostingClient>, base::Error>(const HostingConfig&)>;

}  // namespace zel::zelclient
