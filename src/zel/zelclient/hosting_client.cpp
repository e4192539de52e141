/*
 * Answers for the hosting service where no real client can be had: the file operations ignore
 * their request and give back an empty model with one shared error. The credential is real state
 * all the same: the constructor makes it from the configured token, and the setters and readers
 * share it under mu_, so tokens can be stored and read although no call goes out.
 */
#include "zel/zelclient/hosting_client.h"

namespace zel::zelclient {

const base::Error ErrHostingClientUnavailable =
    base::NewError("the hosting-service client is not available in this build");

namespace {

// The model is a fresh object and not null, so a caller that touches it before looking at the
// error does not follow a null pointer.
template <class B>
HostingResult<B> unavailable() {
  return {std::make_shared<HostingModel<B>>(), ErrHostingClientUnavailable};
}

}  // namespace

UnavailableHostingClient::UnavailableHostingClient(const HostingConfig& config) : config_(config) {
  // With no token, or an empty one, credential_ stays unset; the setters below change an existing
  // credential but do not make one.
  if (config.AccessToken && !config.AccessToken->empty()) {
    credential_ = Credential{*config.AccessToken, "", ""};
  }
}

bool UnavailableHostingClient::HasAccessTokenCredential() const {
  std::lock_guard lock(mu_);
  return credential_.has_value();
}

void UnavailableHostingClient::SetAccessToken(const std::string& token) {
  std::lock_guard lock(mu_);
  if (credential_) credential_->AccessToken = token;
}

void UnavailableHostingClient::SetRefreshToken(const std::string& token) {
  std::lock_guard lock(mu_);
  if (credential_) credential_->RefreshToken = token;
}

void UnavailableHostingClient::SetExpireTime(const std::string& expireTime) {
  std::lock_guard lock(mu_);
  if (credential_) credential_->ExpireTime = expireTime;
}

UnavailableHostingClient::Credential UnavailableHostingClient::GetCredential() const {
  std::lock_guard lock(mu_);
  // Hands out a copy made under the lock, or a default-built credential when there is none.
  return credential_.value_or(Credential{});
}

HostingResult<HostingListFileResponse> UnavailableHostingClient::ListFile(
    const HostingListFileRequest&) {
  return unavailable<HostingListFileResponse>();
}
HostingResult<HostingCreateFileResponse> UnavailableHostingClient::CreateFile(
    const HostingCreateFileRequest&) {
  return unavailable<HostingCreateFileResponse>();
}
HostingResult<HostingGetFileResponse> UnavailableHostingClient::GetFile(
    const HostingGetFileRequest&) {
  return unavailable<HostingGetFileResponse>();
}
HostingResult<HostingListUploadedPartResponse> UnavailableHostingClient::ListUploadedParts(
    const HostingListUploadedPartRequest&) {
  return unavailable<HostingListUploadedPartResponse>();
}
HostingResult<HostingGetDownloadUrlResponse> UnavailableHostingClient::GetDownloadUrl(
    const HostingGetDownloadUrlRequest&) {
  return unavailable<HostingGetDownloadUrlResponse>();
}
HostingResult<HostingCompleteFileResponse> UnavailableHostingClient::CompleteFile(
    const HostingCompleteFileRequest&) {
  return unavailable<HostingCompleteFileResponse>();
}
HostingResult<HostingGetUploadUrlResponse> UnavailableHostingClient::GetUploadUrl(
    const HostingGetUploadUrlRequest&) {
  return unavailable<HostingGetUploadUrlResponse>();
}

}  // namespace zel::zelclient
