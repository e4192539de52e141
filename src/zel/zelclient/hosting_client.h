// What the registry and the wrapper need of a hosting-service client (hosting domains address
// files by path), behind an interface of its own so that the registry and the wrapper do not
// depend on how that client is built.
//
// The records mirror the hosting client's records of the same names, field for field as far as
// the engine reads or sets them, with the same member types; the implementation over the
// generated hosting client (hosting_client_sdk.h) copies them across.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"

namespace zel::zelclient {

// The five values the registry gives both clients of a pair.
struct HostingConfig {
  std::optional<std::string> DomainId;
  std::optional<std::string> Endpoint;  // host name without scheme
  std::optional<std::string> Protocol;  // "https"
  std::optional<std::string> AccessToken;
  std::optional<std::string> UserAgent;
};

struct HostingUploadPartInfo {
  std::optional<std::string> ContentType;
  std::optional<std::string> Etag;
  std::optional<int64_t> PartNumber;
  std::optional<int64_t> PartSize;
  std::optional<std::string> UploadUrl;
};
using HostingPartList = std::vector<std::shared_ptr<HostingUploadPartInfo>>;

// One file or folder of a listing, and the record of GetFile.
struct BaseHostingFileResponse {
  std::optional<std::string> ContentHash;
  std::optional<std::string> ContentHashName;
  std::optional<std::string> ContentType;
  std::optional<std::string> Crc64Hash;
  std::optional<std::string> CreatedAt;
  std::optional<std::string> DomainId;
  std::optional<std::string> DriveId;
  std::optional<std::string> FilePath;
  std::optional<std::string> Name;
  std::optional<std::string> ParentFilePath;
  std::optional<std::string> ShareId;
  std::optional<int64_t> Size;
  std::optional<std::string> Status;
  std::optional<std::string> Type;
  std::optional<std::string> UpdatedAt;
  std::optional<std::string> UploadId;
  std::optional<std::string> Url;
};
using HostingGetFileResponse = BaseHostingFileResponse;

struct HostingListFileRequest {
  std::optional<std::string> DriveId;
  std::optional<std::string> ShareId;
  std::optional<std::string> ParentFilePath;
  std::optional<std::string> Marker;
  std::optional<int64_t> Limit;
};
struct HostingListFileResponse {
  std::shared_ptr<std::vector<std::shared_ptr<BaseHostingFileResponse>>> Items;
  std::optional<std::string> NextMarker;
};

struct HostingCreateFileRequest {
  std::optional<std::string> DriveId;
  std::optional<std::string> ShareId;
  std::optional<std::string> Name;
  std::optional<std::string> Type;
  std::optional<int64_t> Size;
  std::optional<std::string> ParentFilePath;
  std::optional<std::string> ContentType;
};
struct HostingCreateFileResponse {
  std::optional<std::string> FilePath;
  std::optional<std::string> UploadId;
  std::shared_ptr<HostingPartList> PartInfoList;
};

struct HostingGetFileRequest {
  std::optional<std::string> ShareId;
  std::optional<std::string> DriveId;
  std::optional<std::string> FilePath;
};

struct HostingListUploadedPartRequest {
  std::optional<std::string> DriveId;
  std::optional<std::string> ShareId;
  std::optional<std::string> FilePath;
  std::optional<std::string> UploadId;
  std::optional<int64_t> Limit;
  std::optional<int64_t> PartNumberMarker;
};
struct HostingListUploadedPartResponse {
  std::optional<std::string> FilePath;
  std::optional<std::string> NextPartNumberMarker;
  std::optional<std::string> UploadId;
  std::shared_ptr<HostingPartList> UploadedParts;
};

struct HostingGetDownloadUrlRequest {
  std::optional<std::string> DriveId;
  std::optional<std::string> ShareId;
  std::optional<std::string> FilePath;
  std::optional<int64_t> ExpireSec;
};
struct HostingGetDownloadUrlResponse {
  std::optional<std::string> Expiration;
  std::optional<std::string> Method;
  std::optional<std::string> Url;
};

struct HostingCompleteFileRequest {
  std::optional<std::string> DriveId;
  std::optional<std::string> ShareId;
  std::optional<std::string> FilePath;
  std::optional<std::string> UploadId;
};
struct HostingCompleteFileResponse {};

struct HostingGetUploadUrlRequest {
  std::optional<std::string> DriveId;
  std::optional<std::string> FilePath;
  std::optional<std::string> UploadId;
  std::shared_ptr<HostingPartList> PartInfoList;
};
struct HostingGetUploadUrlResponse {
  std::optional<std::string> FilePath;
  std::optional<std::string> UploadId;
  std::shared_ptr<HostingPartList> PartInfoList;
};

// A call's result: the reply's headers and its decoded body.
template <class B>
struct HostingModel {
  std::shared_ptr<std::vector<std::pair<std::string, std::string>>> Headers;
  std::shared_ptr<B> Body;
};
template <class B>
using HostingResult = std::pair<std::shared_ptr<HostingModel<B>>, base::Error>;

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

  virtual HostingResult<HostingListFileResponse> ListFile(const HostingListFileRequest& r) = 0;
  virtual HostingResult<HostingCreateFileResponse> CreateFile(
      const HostingCreateFileRequest& r) = 0;
  virtual HostingResult<HostingGetFileResponse> GetFile(const HostingGetFileRequest& r) = 0;
  virtual HostingResult<HostingListUploadedPartResponse> ListUploadedParts(
      const HostingListUploadedPartRequest& r) = 0;
  virtual HostingResult<HostingGetDownloadUrlResponse> GetDownloadUrl(
      const HostingGetDownloadUrlRequest& r) = 0;
  virtual HostingResult<HostingCompleteFileResponse> CompleteFile(
      const HostingCompleteFileRequest& r) = 0;
  virtual HostingResult<HostingGetUploadUrlResponse> GetUploadUrl(
      const HostingGetUploadUrlRequest& r) = 0;
};

// Builds and initialises the hosting client of a pair; returns the client also when its
// initialisation failed (as far as it got), with that error.
using HostingClientMaker =
    std::function<std::pair<std::shared_ptr<HostingClient>, base::Error>(const HostingConfig&)>;

}  // namespace zel::zelclient
