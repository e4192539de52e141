// The kinds whose values are fixed when they are made: immutable, so any number of threads may
// read them.
#pragma once

#include <memory>
#include <string>

#include "credentials/credential.h"

namespace credentials {

// Holds an id and a secret and nothing else. For what it lacks it answers with an empty string and
// not with an error, so a caller has to test for empty.
class AccessKeyCredential final : public Credential {
 public:
  AccessKeyCredential(std::string accessKeyId, std::string accessKeySecret)
      : AccessKeyId(std::move(accessKeyId)), AccessKeySecret(std::move(accessKeySecret)) {}
  // Returned by value: the caller gets its own copy, which stays good after the credential is
  // gone.
  base::Result<std::string> GetAccessKeyId() override { return AccessKeyId; }
  base::Result<std::string> GetAccessKeySecret() override { return AccessKeySecret; }
  std::string GetBearerToken() override { return {}; }
  // An explicit empty string makes this a success whose value is empty.
  base::Result<std::string> GetSecurityToken() override { return std::string(); }
  std::string GetType() override { return "access_key"; }

 private:
  // Being const, the fields need no lock when read. It also rules out assigning one credential to
  // another.
  const std::string AccessKeyId;
  const std::string AccessKeySecret;
};

// Three fixed values with no expiry beside them. Nothing here renews them, so new keys mean a new
// object.
class StsTokenCredential final : public Credential {
 public:
  StsTokenCredential(std::string accessKeyId, std::string accessKeySecret,
                     std::string securityToken)
      : AccessKeyId(std::move(accessKeyId)),
        AccessKeySecret(std::move(accessKeySecret)),
        SecurityToken(std::move(securityToken)) {}
  base::Result<std::string> GetAccessKeyId() override { return AccessKeyId; }
  base::Result<std::string> GetAccessKeySecret() override { return AccessKeySecret; }
  std::string GetBearerToken() override { return {}; }
  // Unlike the access key kind, this passes on a stored token, which may be empty if it was built
  // that way.
  base::Result<std::string> GetSecurityToken() override { return SecurityToken; }
  std::string GetType() override { return "sts"; }

 private:
  const std::string AccessKeyId;
  const std::string AccessKeySecret;
  const std::string SecurityToken;
};

// The reverse of the other two: only the bearer token is filled in, and asking for the key id or
// secret succeeds with an empty string.
class BearerTokenCredential final : public Credential {
 public:
  explicit BearerTokenCredential(std::string bearerToken) : BearerToken(std::move(bearerToken)) {}
  base::Result<std::string> GetAccessKeyId() override { return std::string(); }
  base::Result<std::string> GetAccessKeySecret() override { return std::string(); }
  std::string GetBearerToken() override { return BearerToken; }
  base::Result<std::string> GetSecurityToken() override { return std::string(); }
  std::string GetType() override { return "bearer"; }

 private:
  const std::string BearerToken;
};

// The helpers are inline because they are defined in a header, which several source files may
// include.
inline std::shared_ptr<AccessKeyCredential> newAccessKeyCredential(std::string id,
                                                                   std::string secret) {
  return std::make_shared<AccessKeyCredential>(std::move(id), std::move(secret));
}
inline std::shared_ptr<StsTokenCredential> newStsTokenCredential(std::string id, std::string secret,
                                                                 std::string token) {
  return std::make_shared<StsTokenCredential>(std::move(id), std::move(secret), std::move(token));
}
inline std::shared_ptr<BearerTokenCredential> newBearerTokenCredential(std::string token) {
  return std::make_shared<BearerTokenCredential>(std::move(token));
}

}  // namespace credentials
