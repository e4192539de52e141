// The drive-service REST client of one domain: where requests go (endpoint, protocol, path
// prefix), the user agent they carry, and the credentials that authorise them. The operations
// themselves are generated (ClientOperations); this class is what each of their attempts reads.
//
// Threads. Operations of one client may run on any number of threads while another thread
// replaces the token, expiry, user agent or domain. The client's own fields are guarded by one
// mutex held only while they are copied or replaced; the access-token credential guards its
// fields itself. Each attempt takes one snapshot of the client (AttemptTarget), so it never sees
// a value half-replaced or a domain from one update and a user agent from another.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "credentials/credential.h"
#include "vik/operation.h"
#include "zel-credentials/service/access_token_credential.h"
#include "zel-sdk/client/client_operations.h"
#include "zel-sdk/client/hosts.h"
#include "zel-sdk/client/models.h"

namespace zelsdk::client {

class Client final : public ClientOperations {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fills the client from the configuration; null stands for an absent one. The caller's
  // configuration gets Type "access_key" when it names an access key without a type.
  base::Error Init(Config* config);

  // Request path: `path`, or "/" + nickname + path when the nickname is non-empty.
  static std::string GetPathname(const std::optional<std::string>& nickname,
                                 const std::optional<std::string>& path);

  // Gives the access-token credential the expiry (RFC 3339); a text that does not parse
  // leaves the expiry unchanged. Never fails.
  base::Error SetExpireTime(const std::optional<std::string>& expireTime);
  // The credential's expiry text (absent when it has none); empty without a credential.
  std::optional<std::string> GetExpireTime() const;
  void SetRefreshToken(const std::optional<std::string>& token);
  std::optional<std::string> GetRefreshToken() const;
  // No effect without an access-token credential (none is made).
  void SetAccessToken(const std::optional<std::string>& token);
  // Empty text without a credential; else the credential's token, refreshed first when due.
  base::Result<std::optional<std::string>> GetAccessToken();

  void SetUserAgent(const std::optional<std::string>& userAgent);
  // The old user agent (absent counts as empty), a blank and `userAgent`.
  void AppendUserAgent(const std::optional<std::string>& userAgent);
  // The runtime's default user agent, then a blank and the client's part when it is non-empty.
  std::string GetUserAgent() const;

  // Empty texts without an access-key credential.
  base::Result<std::string> GetAccessKeyId();
  base::Result<std::string> GetAccessKeySecret();
  base::Result<std::string> GetSecurityToken();

  // The client's fields, each read or replaced whole.
  std::optional<std::string> GetDomainId() const;
  void SetDomainId(const std::optional<std::string>& domainId);
  std::optional<std::string> GetEndpoint() const;
  std::optional<std::string> GetProtocol() const;
  std::optional<std::string> GetNickname() const;
  std::optional<std::string> GetClientUserAgent() const;
  // The credentials; the access-token credential's setters are safe to call at any time.
  std::shared_ptr<zelcredentials::service::AccessTokenCredential> GetAccessTokenCredential() const;
  std::shared_ptr<credentials::Credential> GetCredential() const;

  base::Result<vik::CallTarget> AttemptTarget() override;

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
  Fields snapshot() const;

  // Guards fields_; never held across a credential call or an exchange.
  mutable std::mutex mu_;
  Fields fields_;
};

// A new client, filled by Init; returned even when Init failed, as far as Init got.
std::pair<std::shared_ptr<Client>, base::Error> NewClient(Config* config);

}  // namespace zelsdk::client
