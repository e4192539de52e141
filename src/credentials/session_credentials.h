// The kinds that fetch temporary keys themselves and renew them before they run out: the
// instance role (metadata service), the assumed role and the key pair (token service).
//
// Thread safety: a credential is shared by every operation of its client. Its keys and renewal
// figures are guarded by one mutex, held only to read or replace them; a second mutex lets one
// fetch run at a time, so threads that find the keys due while another thread renews them wait
// for that renewal and use its keys instead of sending a request of their own. Each getter
// returns a complete value of one set of keys, or an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/time/clock.h"
#include "credentials/credential.h"
#include "credentials/utils/runtime.h"

namespace credentials {

// The metadata base URL the instance role is fetched from; kSecurityCredURL unless replaced
// before any use (tests point it at a loopback server).
extern std::string securityCredURL;

class credentialUpdater {
 public:
  int64_t credentialExpiration = 0;  // lifetime of the current keys, seconds from their fetch
  int64_t lastUpdateTimestamp = 0;   // Unix seconds of the last successful fetch
  double inAdvanceScale = 0;         // share of the lifetime after which to renew; 0: 0.95

  // True when the keys are due: at least lifetime * scale seconds since the fetch.
  bool needUpdateCredential(int64_t nowUnix);
};

struct sessionCredential {
  std::string AccessKeyId;
  std::string AccessKeySecret;
  std::string SecurityToken;
};

// What the session kinds share: the keys, their renewal and the getter rules.
class sessionCredentialBase : public Credential {
 public:
  base::Result<std::string> GetAccessKeyId() override;
  base::Result<std::string> GetAccessKeySecret() override;
  base::Result<std::string> GetSecurityToken() override;
  std::string GetBearerToken() override { return {}; }

 protected:
  // Fallback: a failed renewal still serves keys within their lifetime (instance role).
  // Strict: a failed renewal fails the getter (token service).
  enum class Rule { Fallback, Strict };

  // `clock` (renewal decisions and request time stamps) must outlive the credential.
  sessionCredentialBase(Rule rule, double inAdvanceScale, std::optional<utils::Runtime> runtime,
                        const base::Clock& clock);

  // Fetches and stores fresh keys (through storeReply). Runs with the fetch mutex held, so the
  // kind's own mutable state (the learnt role name) needs no further guard.
  virtual base::Error updateCredential() = 0;

  // Replaces the keys and the renewal figures from a reply. An `expiration` that does not parse
  // still stores the keys, with a lifetime already over, and returns the parse error.
  base::Error storeReply(sessionCredential keys, std::string_view expiration);

  // The credential's runtime, made without limits, proxy or host when it was given none.
  const utils::Runtime& runtime() const { return runtime_; }
  std::chrono::system_clock::time_point now() const { return clock_.Now(); }
  int64_t nowUnix() const;

 private:
  base::Result<sessionCredential> currentKeys();

  const Rule rule_;
  const utils::Runtime runtime_;
  const base::Clock& clock_;
  std::mutex fetchMu_;  // one fetch at a time; taken before mu_, never while holding it
  std::mutex mu_;       // guards updater_ and session_
  credentialUpdater updater_;
  std::optional<sessionCredential> session_;
};

// Keys of the instance's role, from the metadata service. Type "qnb_pvk_role".
class QnbPVKRoleCredential final : public sessionCredentialBase {
 public:
  QnbPVKRoleCredential(std::string roleName, double inAdvanceScale,
                       std::optional<utils::Runtime> runtime,
                       const base::Clock& clock = base::RealClock());
  std::string GetType() override { return "qnb_pvk_role"; }

 protected:
  base::Error updateCredential() override;

 private:
  base::Result<std::string> getRoleName();

  std::string RoleName;  // empty until known; guarded by the fetch mutex
};

// Keys of an assumed role, from the token service, signed with a long-term key pair. Type
// "pvk_role_arn".
class PVKRoleArnCredential final : public sessionCredentialBase {
 public:
  PVKRoleArnCredential(std::string accessKeyId, std::string accessKeySecret, std::string roleArn,
                       std::string roleSessionName, std::string policy,
                       int64_t roleSessionExpiration, std::optional<utils::Runtime> runtime,
                       const base::Clock& clock = base::RealClock());
  std::string GetType() override { return "pvk_role_arn"; }

 protected:
  base::Error updateCredential() override;

 private:
  const std::string AccessKeyId;
  const std::string AccessKeySecret;
  const std::string RoleArn;
  const std::string RoleSessionName;
  const int64_t RoleSessionExpiration;
  const std::string Policy;
};

// A session key from the token service, the request signed with an RSA private key. Type
// "rsa_key_pair". It has no security token.
class RsaKeyPairCredential final : public sessionCredentialBase {
 public:
  // `privateKey`: the Base64 body of a PKCS #8 key, each line followed by a line feed.
  RsaKeyPairCredential(std::string privateKey, std::string publicKeyId, int64_t sessionExpiration,
                       std::optional<utils::Runtime> runtime,
                       const base::Clock& clock = base::RealClock());
  base::Result<std::string> GetSecurityToken() override { return std::string(); }
  std::string GetType() override { return "rsa_key_pair"; }

 protected:
  base::Error updateCredential() override;

 private:
  const std::string PrivateKey;
  const std::string PublicKeyId;
  const int64_t SessionExpiration;
};

std::shared_ptr<QnbPVKRoleCredential> newQnbPVKRoleCredential(
    std::string roleName, double inAdvanceScale, std::optional<utils::Runtime> runtime);
std::shared_ptr<PVKRoleArnCredential> newPVKRoleArnCredential(
    std::string accessKeyId, std::string accessKeySecret, std::string roleArn,
    std::string roleSessionName, std::string policy, int64_t roleSessionExpiration,
    std::optional<utils::Runtime> runtime);
std::shared_ptr<RsaKeyPairCredential> newRsaKeyPairCredential(
    std::string privateKey, std::string publicKeyId, int64_t sessionExpiration,
    std::optional<utils::Runtime> runtime);

}  // namespace credentials
