// The core every generated REST client of the drive service shares: where requests go
// (endpoint, protocol, path prefix), the user agent they carry, and the credentials that
// authorise them. A client is ClientCore over its own Config record and its generated
// ClientOperations; the operations read it once per attempt through AttemptTarget.
//
// Threads. Operations of one client may run on any number of threads while another thread
// replaces the token, expiry, user agent or domain. The client's own fields are guarded by one
// mutex held only while they are copied or replaced; the access-token credential guards its
// fields itself. Each attempt takes one snapshot of the client, so it never sees a value
// half-replaced or a domain from one update and a user agent from another.
//
// The member functions are defined here but instantiated once per client, in that client's own
// .cpp (see the extern template declaration beside each client).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error/error.h"
#include "base/json/value.h"
#include "credentials/credential.h"
#include "credentials/credentials.h"
#include "vik-core/operation.h"
#include "vik-utils/service/service.h"
#include "vik/sdk_error.h"
#include "vik/validate.h"
#include "zel-credentials/service/access_token_credential.h"

namespace vikcore {

// `Config` is the client's configuration record (Endpoint, DomainId, ClientId, RefreshToken,
// ClientSecret, AccessToken, ExpireTime, Protocol, Type, SecurityToken, AccessKeyId,
// AccessKeySecret, Nickname, UserAgent); `Operations` its generated operations, an
// OperationClient.
template <class Config, class Operations>
class ClientCore : public Operations {
 public:
  ClientCore() = default;
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  // Fills the client from the configuration; null stands for an absent one. The caller's
  // configuration gets Type "access_key" when it names an access key without a type. The first
  // failure ends it; what the earlier steps stored stays.
  base::Error Init(Config* config);

  // Request path: `path`, or "/" + nickname + path when the nickname is non-empty.
  static std::string GetPathname(const std::optional<std::string>& nickname,
                                 const std::optional<std::string>& path) {
    return vikcore::GetPathname(nickname, path.value_or(""));
  }

  // Gives the access-token credential the expiry (RFC 3339) and returns the credential's error:
  // a text that does not parse leaves the expiry unchanged. No error without a credential.
  base::Error SetExpireTime(const std::optional<std::string>& expireTime) {
    auto credential = GetAccessTokenCredential();
    return credential ? credential->SetExpireTime(expireTime) : base::Error();
  }
  // The credential's expiry text (absent when it has none); empty without a credential.
  std::optional<std::string> GetExpireTime() const {
    auto credential = GetAccessTokenCredential();
    return credential ? credential->GetExpireTime() : std::optional<std::string>("");
  }
  // No effect without an access-token credential (none is made).
  void SetRefreshToken(const std::optional<std::string>& token) {
    if (auto credential = GetAccessTokenCredential()) credential->SetRefreshToken(token);
  }
  std::optional<std::string> GetRefreshToken() const {
    auto credential = GetAccessTokenCredential();
    return credential ? credential->GetRefreshToken() : std::optional<std::string>("");
  }
  void SetAccessToken(const std::optional<std::string>& token) {
    if (auto credential = GetAccessTokenCredential()) credential->SetAccessToken(token);
  }
  // Empty text without a credential; else the credential's token, refreshed first when due.
  base::Result<std::optional<std::string>> GetAccessToken() {
    return zelcredentials::service::GetAccessToken(GetAccessTokenCredential().get());
  }

  void SetUserAgent(const std::optional<std::string>& userAgent) {
    std::lock_guard lock(mu_);
    fields_.UserAgent = userAgent;
  }
  // The old user agent (absent counts as empty), a blank and `userAgent`.
  void AppendUserAgent(const std::optional<std::string>& userAgent) {
    std::lock_guard lock(mu_);
    fields_.UserAgent = fields_.UserAgent.value_or("") + " " + userAgent.value_or("");
  }
  // The runtime's default user agent, then a blank and the client's part when it is non-empty.
  std::string GetUserAgent() const {
    return vikutils::service::GetUserAgent(GetClientUserAgent()).value_or("");
  }

  // Empty texts without an access-key credential.
  base::Result<std::string> GetAccessKeyId() {
    auto credential = GetCredential();
    return credential ? credential->GetAccessKeyId() : std::string();
  }
  base::Result<std::string> GetAccessKeySecret() {
    auto credential = GetCredential();
    return credential ? credential->GetAccessKeySecret() : std::string();
  }
  base::Result<std::string> GetSecurityToken() {
    auto credential = GetCredential();
    return credential ? credential->GetSecurityToken() : std::string();
  }

  // The client's fields, each read or replaced whole.
  std::optional<std::string> GetDomainId() const { return read(&Fields::DomainId); }
  void SetDomainId(const std::optional<std::string>& domainId) {
    std::lock_guard lock(mu_);
    fields_.DomainId = domainId;
  }
  std::optional<std::string> GetEndpoint() const { return read(&Fields::Endpoint); }
  std::optional<std::string> GetProtocol() const { return read(&Fields::Protocol); }
  std::optional<std::string> GetNickname() const { return read(&Fields::Nickname); }
  std::optional<std::string> GetClientUserAgent() const { return read(&Fields::UserAgent); }
  // The credentials; the access-token credential's setters are safe to call at any time.
  std::shared_ptr<zelcredentials::service::AccessTokenCredential> GetAccessTokenCredential() const {
    return read(&Fields::AccessTokenCredential);
  }
  std::shared_ptr<credentials::Credential> GetCredential() const {
    return read(&Fields::Credential);
  }

  base::Result<CallTarget> AttemptTarget() override;

 private:
  struct Fields {
    std::optional<std::string> DomainId;
    std::shared_ptr<zelcredentials::service::AccessTokenCredential> AccessTokenCredential;
    std::optional<std::string> Endpoint;
    std::optional<std::string> Protocol;
    std::optional<std::string> Nickname;
    std::optional<std::string> UserAgent;
    std::shared_ptr<credentials::Credential> Credential;
  };

  template <class T>
  T read(T Fields::*member) const {
    std::lock_guard lock(mu_);
    return fields_.*member;
  }

  // Guards fields_; never held across a credential call or an exchange.
  mutable std::mutex mu_;
  Fields fields_;
};

template <class Config, class Operations>
base::Error ClientCore<Config, Operations>::Init(Config* config) {
  auto nonEmpty = [](const std::optional<std::string>& s) { return s && !s->empty(); };
  if (!config) {
    base::json::Object map;
    map.emplace("message", base::json::Value("'config' can not be unset"));
    return vik::NewSDKError(base::json::Value(std::move(map)));
  }
  if (base::Error err = vik::ValidateRecord(Config::Info(), config)) return err;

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

template <class Config, class Operations>
base::Result<CallTarget> ClientCore<Config, Operations>::AttemptTarget() {
  Fields f;
  {
    std::lock_guard lock(mu_);
    f = fields_;
  }
  CallTarget target;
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

}  // namespace vikcore
