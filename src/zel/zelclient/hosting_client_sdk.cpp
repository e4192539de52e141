/*
 * Adapts the generated hosting client to the HostingClient interface. NewSdkHostingClient copies
 * the pair's settings into the generated client's config, builds that client and wraps it; later
 * calls are forwarded to it and their results handed back unchanged. The wrapper's one piece of
 * state is the shared pointer, through which SdkClientOf leads back to the generated client.
 */
#include "zel/zelclient/hosting_client_sdk.h"

#include <string>

#include "hosting-sdk/client/client.h"

namespace zel::zelclient {

namespace sdk = hostingsdk::client;

namespace {

class SdkHostingClient final : public HostingClient {
 public:
  explicit SdkHostingClient(std::shared_ptr<sdk::Client> client) : client_(std::move(client)) {}

  const std::shared_ptr<sdk::Client>& Sdk() const { return client_; }

  bool HasAccessTokenCredential() const override {
    // The presence of a credential object is what counts; neither its token nor its expiry is
    // looked at.
    return client_->GetAccessTokenCredential() != nullptr;
  }
  void SetAccessToken(const std::string& token) override { client_->SetAccessToken(token); }
  void SetRefreshToken(const std::string& token) override { client_->SetRefreshToken(token); }
  void SetExpireTime(const std::string& expireTime) override {
    // The registry writes texts it formats itself; one that does not parse keeps the old expiry.
    (void)client_->SetExpireTime(expireTime);
  }

  HostingResult<sdk::ListFileModel> ListFile(const sdk::HostingListFileRequest& r) override {
    return client_->ListFile(r);
  }
  HostingResult<sdk::CreateFileModel> CreateFile(const sdk::HostingCreateFileRequest& r) override {
    return client_->CreateFile(r);
  }
  HostingResult<sdk::GetFileModel> GetFile(const sdk::HostingGetFileRequest& r) override {
    return client_->GetFile(r);
  }
  HostingResult<sdk::ListUploadedPartsModel> ListUploadedParts(
      const sdk::HostingListUploadedPartRequest& r) override {
    return client_->ListUploadedParts(r);
  }
  HostingResult<sdk::GetDownloadUrlModel> GetDownloadUrl(
      const sdk::HostingGetDownloadUrlRequest& r) override {
    return client_->GetDownloadUrl(r);
  }
  HostingResult<sdk::CompleteFileModel> CompleteFile(
      const sdk::HostingCompleteFileRequest& r) override {
    return client_->CompleteFile(r);
  }
  HostingResult<sdk::GetUploadUrlModel> GetUploadUrl(
      const sdk::HostingGetUploadUrlRequest& r) override {
    return client_->GetUploadUrl(r);
  }

 private:
  // Const, so a wrapper stays bound to one generated client; sharing it lets a holder of
  // SdkClientOf's result outlive the wrapper.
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
  // Wraps the client without looking at err, so a failed initialisation also yields a wrapper and
  // the caller has to read the error.
  return {std::make_shared<SdkHostingClient>(std::move(client)), std::move(err)};
}

std::shared_ptr<sdk::Client> SdkClientOf(const std::shared_ptr<HostingClient>& client) {
  // The cast gives null for a null client as well as for another implementation, and both end in a
  // null result.
  auto* own = dynamic_cast<SdkHostingClient*>(client.get());
  return own ? own->Sdk() : nullptr;
}

}  // namespace zel::zelclient
