#include "zel/zelclient/hosting_client_sdk.h"

#include <string>
#include <vector>

#include "hosting-sdk/client/client.h"

namespace zel::zelclient {

namespace sdk = hostingsdk::client;

namespace {

using SdkParts = std::vector<std::shared_ptr<sdk::UploadPartInfo>>;

// A part list copied between the service's records and the interface's, field for field.
template <class To, class From>
std::shared_ptr<std::vector<std::shared_ptr<To>>> copyParts(
    const std::shared_ptr<std::vector<std::shared_ptr<From>>>& in) {
  if (!in) return nullptr;
  auto out = std::make_shared<std::vector<std::shared_ptr<To>>>();
  for (const auto& p : *in) {
    if (!p) {
      out->push_back(nullptr);
      continue;
    }
    auto part = std::make_shared<To>();
    part->ContentType = p->ContentType;
    part->Etag = p->Etag;
    part->PartNumber = p->PartNumber;
    part->PartSize = p->PartSize;
    part->UploadUrl = p->UploadUrl;
    out->push_back(std::move(part));
  }
  return out;
}

std::shared_ptr<HostingPartList> partsFrom(const std::shared_ptr<SdkParts>& in) {
  return copyParts<HostingUploadPartInfo>(in);
}

template <class R>
std::shared_ptr<BaseHostingFileResponse> fileFrom(const R& in) {
  auto f = std::make_shared<BaseHostingFileResponse>();
  f->ContentHash = in.ContentHash;
  f->ContentHashName = in.ContentHashName;
  f->ContentType = in.ContentType;
  f->Crc64Hash = in.Crc64Hash;
  f->CreatedAt = in.CreatedAt;
  f->DomainId = in.DomainId;
  f->DriveId = in.DriveId;
  f->FilePath = in.FilePath;
  f->Name = in.Name;
  f->ParentFilePath = in.ParentFilePath;
  f->ShareId = in.ShareId;
  f->Size = in.Size;
  f->Status = in.Status;
  f->Type = in.Type;
  f->UpdatedAt = in.UpdatedAt;
  f->UploadId = in.UploadId;
  f->Url = in.Url;
  return f;
}

HostingListFileResponse convert(const sdk::HostingListFileResponse& in) {
  HostingListFileResponse out;
  out.NextMarker = in.NextMarker;
  if (in.Items) {
    out.Items = std::make_shared<std::vector<std::shared_ptr<BaseHostingFileResponse>>>();
    for (const auto& item : *in.Items) out.Items->push_back(item ? fileFrom(*item) : nullptr);
  }
  return out;
}

HostingCreateFileResponse convert(const sdk::HostingCreateFileResponse& in) {
  return {in.FilePath, in.UploadId, partsFrom(in.PartInfoList)};
}

BaseHostingFileResponse convert(const sdk::HostingGetFileResponse& in) { return *fileFrom(in); }

HostingListUploadedPartResponse convert(const sdk::HostingListUploadedPartResponse& in) {
  return {in.FilePath, in.NextPartNumberMarker, in.UploadId, partsFrom(in.UploadedParts)};
}

HostingGetDownloadUrlResponse convert(const sdk::HostingGetDownloadUrlResponse& in) {
  return {in.Expiration, in.Method, in.Url};
}

HostingCompleteFileResponse convert(const sdk::HostingCompleteFileResponse&) { return {}; }

HostingGetUploadUrlResponse convert(const sdk::HostingGetUploadUrlResponse& in) {
  return {in.FilePath, in.UploadId, partsFrom(in.PartInfoList)};
}

// The plain form's result as the interface's: headers (absent values left out) and the body.
template <class B, class W>
HostingResult<B> resultOf(std::pair<std::shared_ptr<W>, base::Error> r) {
  auto model = std::make_shared<HostingModel<B>>();
  if (r.first && r.first->Headers) {
    model->Headers = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
    for (const auto& [name, value] : *r.first->Headers) {
      if (value) model->Headers->emplace_back(name, *value);
    }
  }
  if (r.first && r.first->Body) model->Body = std::make_shared<B>(convert(*r.first->Body));
  return {std::move(model), std::move(r.second)};
}

class SdkHostingClient final : public HostingClient {
 public:
  explicit SdkHostingClient(std::shared_ptr<sdk::Client> client) : client_(std::move(client)) {}

  const std::shared_ptr<sdk::Client>& Sdk() const { return client_; }

  bool HasAccessTokenCredential() const override {
    return client_->GetAccessTokenCredential() != nullptr;
  }
  void SetAccessToken(const std::string& token) override { client_->SetAccessToken(token); }
  void SetRefreshToken(const std::string& token) override { client_->SetRefreshToken(token); }
  void SetExpireTime(const std::string& expireTime) override {
    // The registry writes texts it formats itself; one that does not parse keeps the old expiry.
    (void)client_->SetExpireTime(expireTime);
  }

  HostingResult<HostingListFileResponse> ListFile(const HostingListFileRequest& r) override {
    sdk::HostingListFileRequest req;
    req.DriveId = r.DriveId;
    req.ShareId = r.ShareId;
    req.ParentFilePath = r.ParentFilePath;
    req.Marker = r.Marker;
    req.Limit = r.Limit;
    return resultOf<HostingListFileResponse>(client_->ListFile(req));
  }

  HostingResult<HostingCreateFileResponse> CreateFile(const HostingCreateFileRequest& r) override {
    sdk::HostingCreateFileRequest req;
    req.DriveId = r.DriveId;
    req.ShareId = r.ShareId;
    req.Name = r.Name;
    req.Type = r.Type;
    req.Size = r.Size;
    req.ParentFilePath = r.ParentFilePath;
    req.ContentType = r.ContentType;
    return resultOf<HostingCreateFileResponse>(client_->CreateFile(req));
  }

  HostingResult<HostingGetFileResponse> GetFile(const HostingGetFileRequest& r) override {
    sdk::HostingGetFileRequest req;
    req.ShareId = r.ShareId;
    req.DriveId = r.DriveId;
    req.FilePath = r.FilePath;
    return resultOf<HostingGetFileResponse>(client_->GetFile(req));
  }

  HostingResult<HostingListUploadedPartResponse> ListUploadedParts(
      const HostingListUploadedPartRequest& r) override {
    sdk::HostingListUploadedPartRequest req;
    req.DriveId = r.DriveId;
    req.ShareId = r.ShareId;
    req.FilePath = r.FilePath;
    req.UploadId = r.UploadId;
    req.Limit = r.Limit;
    req.PartNumberMarker = r.PartNumberMarker;
    return resultOf<HostingListUploadedPartResponse>(client_->ListUploadedParts(req));
  }

  HostingResult<HostingGetDownloadUrlResponse> GetDownloadUrl(
      const HostingGetDownloadUrlRequest& r) override {
    sdk::HostingGetDownloadUrlRequest req;
    req.DriveId = r.DriveId;
    req.ShareId = r.ShareId;
    req.FilePath = r.FilePath;
    req.ExpireSec = r.ExpireSec;
    return resultOf<HostingGetDownloadUrlResponse>(client_->GetDownloadUrl(req));
  }

  HostingResult<HostingCompleteFileResponse> CompleteFile(
      const HostingCompleteFileRequest& r) override {
    sdk::HostingCompleteFileRequest req;
    req.DriveId = r.DriveId;
    req.ShareId = r.ShareId;
    req.FilePath = r.FilePath;
    req.UploadId = r.UploadId;
    return resultOf<HostingCompleteFileResponse>(client_->CompleteFile(req));
  }

  HostingResult<HostingGetUploadUrlResponse> GetUploadUrl(
      const HostingGetUploadUrlRequest& r) override {
    sdk::HostingGetUploadUrlRequest req;
    req.DriveId = r.DriveId;
    req.FilePath = r.FilePath;
    req.UploadId = r.UploadId;
    req.PartInfoList = copyParts<sdk::UploadPartInfo>(r.PartInfoList);
    return resultOf<HostingGetUploadUrlResponse>(client_->GetUploadUrl(req));
  }

 private:
  const std::shared_ptr<sdk::Client> client_;
};

}  // namespace

std::pair<std::shared_ptr<HostingClient>, base::Error> NewSdkHostingClient(
    const HostingConfig& config) {
  sdk::Config c;
  c.DomainId = config.DomainId;
  c.Endpoint = config.Endpoint;
  c.Protocol = config.Protocol;
  c.AccessToken = config.AccessToken;
  c.UserAgent = config.UserAgent;
  auto [client, err] = sdk::NewClient(&c);
  return {std::make_shared<SdkHostingClient>(std::move(client)), std::move(err)};
}

std::shared_ptr<sdk::Client> SdkClientOf(const std::shared_ptr<HostingClient>& client) {
  auto* own = dynamic_cast<SdkHostingClient*>(client.get());
  return own ? own->Sdk() : nullptr;
}

}  // namespace zel::zelclient
