#include "zel-sdk/client/client.h"

#include "base/json/value.h"
#include "credentials/credentials.h"
#include "vik-utils/service/service.h"
#include "vik/sdk_error.h"
#include "vik/validate.h"

namespace zelsdk::client {

namespace {

bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

// The API host is the one the access-token credential refreshes at, so both share a setting.
std::string ApiHost() { return zelcredentials::service::DefaultApiHost(); }
void SetApiHost(std::string host) { zelcredentials::service::SetDefaultApiHost(std::move(host)); }

base::Error Client::Init(Config* config) {
  if (!config) {
    base::json::Object map;
    map.emplace("message", base::json::Value("'config' can not be unset"));
    return vik::NewSDKError(base::json::Value(std::move(map)));
  }
  if (base::Error err = vik::Validate(*config)) return err;

  if (nonEmpty(config->AccessToken) || nonEmpty(config->RefreshToken)) {
    zelcredentials::service::Config tokenConfig;
    tokenConfig.AccessToken = config->AccessToken;
    tokenConfig.RefreshToken = config->RefreshToken;
    tokenConfig.Endpoint = config->Endpoint;
    tokenConfig.DomainId = config->DomainId;
    tokenConfig.ClientId = config->ClientId;
    tokenConfig.ClientSecret = config->ClientSecret;
    tokenConfig.ExpireTime = config->ExpireTime;
    auto [credential, err] = zelcredentials::service::NewAccessTokenCredential(tokenConfig);
    {
      std::lock_guard lock(mu_);
      fields_.AccessTokenCredential = std::move(credential);
    }
    if (err) return err;
  }

  if (nonEmpty(config->AccessKeyId)) {
    if (!nonEmpty(config->Type)) config->Type = "access_key";
    credentials::Config keyConfig;
    keyConfig.Type = config->Type;
    keyConfig.AccessKeyId = config->AccessKeyId;
    keyConfig.AccessKeySecret = config->AccessKeySecret;
    keyConfig.SecurityToken = config->SecurityToken;
    auto credential = credentials::NewCredential(keyConfig);
    {
      std::lock_guard lock(mu_);
      fields_.Credential = credential ? *credential : nullptr;
    }
    if (!credential) return credential.error();
  }

  std::lock_guard lock(mu_);
  fields_.Endpoint = config->Endpoint;
  fields_.Protocol = config->Protocol;
  fields_.UserAgent = config->UserAgent;
  fields_.Nickname = config->Nickname;
  fields_.DomainId = config->DomainId;
  return {};
}

std::string Client::GetPathname(const std::optional<std::string>& nickname,
                                const std::optional<std::string>& path) {
  return vik::GetPathname(nickname, path.value_or(""));
}

base::Error Client::SetExpireTime(const std::optional<std::string>& expireTime) {
  if (auto credential = GetAccessTokenCredential()) {
    // A text that does not parse keeps the earlier expiry; the client reports no error.
    (void)credential->SetExpireTime(expireTime);
  }
  return {};
}

std::optional<std::string> Client::GetExpireTime() const {
  auto credential = GetAccessTokenCredential();
  return credential ? credential->GetExpireTime() : std::optional<std::string>("");
}

void Client::SetRefreshToken(const std::optional<std::string>& token) {
  if (auto credential = GetAccessTokenCredential()) credential->SetRefreshToken(token);
}

std::optional<std::string> Client::GetRefreshToken() const {
  auto credential = GetAccessTokenCredential();
  return credential ? credential->GetRefreshToken() : std::optional<std::string>("");
}

void Client::SetAccessToken(const std::optional<std::string>& token) {
  if (auto credential = GetAccessTokenCredential()) credential->SetAccessToken(token);
}

base::Result<std::optional<std::string>> Client::GetAccessToken() {
  return zelcredentials::service::GetAccessToken(GetAccessTokenCredential().get());
}

void Client::SetUserAgent(const std::optional<std::string>& userAgent) {
  std::lock_guard lock(mu_);
  fields_.UserAgent = userAgent;
}

void Client::AppendUserAgent(const std::optional<std::string>& userAgent) {
  std::lock_guard lock(mu_);
  fields_.UserAgent = fields_.UserAgent.value_or("") + " " + userAgent.value_or("");
}

std::string Client::GetUserAgent() const {
  return vikutils::service::GetUserAgent(GetClientUserAgent()).value_or("");
}

base::Result<std::string> Client::GetAccessKeyId() {
  auto credential = GetCredential();
  return credential ? credential->GetAccessKeyId() : std::string();
}

base::Result<std::string> Client::GetAccessKeySecret() {
  auto credential = GetCredential();
  return credential ? credential->GetAccessKeySecret() : std::string();
}

base::Result<std::string> Client::GetSecurityToken() {
  auto credential = GetCredential();
  return credential ? credential->GetSecurityToken() : std::string();
}

std::optional<std::string> Client::GetDomainId() const {
  std::lock_guard lock(mu_);
  return fields_.DomainId;
}

void Client::SetDomainId(const std::optional<std::string>& domainId) {
  std::lock_guard lock(mu_);
  fields_.DomainId = domainId;
}

std::optional<std::string> Client::GetEndpoint() const {
  std::lock_guard lock(mu_);
  return fields_.Endpoint;
}

std::optional<std::string> Client::GetProtocol() const {
  std::lock_guard lock(mu_);
  return fields_.Protocol;
}

std::optional<std::string> Client::GetNickname() const {
  std::lock_guard lock(mu_);
  return fields_.Nickname;
}

std::optional<std::string> Client::GetClientUserAgent() const {
  std::lock_guard lock(mu_);
  return fields_.UserAgent;
}

std::shared_ptr<zelcredentials::service::AccessTokenCredential> Client::GetAccessTokenCredential()
    const {
  std::lock_guard lock(mu_);
  return fields_.AccessTokenCredential;
}

std::shared_ptr<credentials::Credential> Client::GetCredential() const {
  std::lock_guard lock(mu_);
  return fields_.Credential;
}

Client::Fields Client::snapshot() const {
  std::lock_guard lock(mu_);
  return fields_;
}

base::Result<vik::CallTarget> Client::AttemptTarget() {
  Fields f = snapshot();
  vik::CallTarget target;
  if (f.Credential) {
    auto id = f.Credential->GetAccessKeyId();
    if (!id) return base::Fail(id.error());
    auto secret = f.Credential->GetAccessKeySecret();
    if (!secret) return base::Fail(secret.error());
    auto token = f.Credential->GetSecurityToken();
    if (!token) return base::Fail(token.error());
    target.AccessKeyId = std::move(*id);
    target.AccessKeySecret = std::move(*secret);
    target.SecurityToken = std::move(*token);
  }
  auto accessToken = zelcredentials::service::GetAccessToken(f.AccessTokenCredential.get());
  if (!accessToken) return base::Fail(accessToken.error());
  target.AccessToken = std::move(*accessToken);
  target.Protocol = std::move(f.Protocol);
  target.Endpoint = std::move(f.Endpoint);
  target.DomainId = std::move(f.DomainId);
  target.Nickname = std::move(f.Nickname);
  target.UserAgent = std::move(f.UserAgent);
  return target;
}

std::pair<std::shared_ptr<Client>, base::Error> NewClient(Config* config) {
  auto client = std::make_shared<Client>();
  base::Error err = client->Init(config);
  return {std::move(client), std::move(err)};
}

}  // namespace zelsdk::client
