// The configuration of an access-key credential: input of NewCredential, output of the
// providers. Every field is optional; where the library reads one, absent counts as empty or 0.
// A plain record without a lock: one thread fills it before handing it on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error/error.h"

namespace credentials {

class Config {
 public:
  std::optional<std::string> Type;               // "access_key", "sts", "bearer", "qnb_pvk_role",
                                                 // "pvk_role_arn" or "rsa_key_pair"
  std::optional<std::string> AccessKeyId;        // long-term key id (access_key, sts, pvk_role_arn)
  std::optional<std::string> AccessKeySecret;    // long-term key secret (same kinds)
  std::optional<std::string> RoleArn;            // role to assume (pvk_role_arn)
  std::optional<std::string> RoleSessionName;    // session name of the assumed role (pvk_role_arn)
  std::optional<std::string> PublicKeyId;        // key pair's public-key id (rsa_key_pair)
  std::optional<std::string> RoleName;           // instance role (qnb_pvk_role); empty: looked up
  std::optional<int64_t> SessionExpiration;      // session lifetime, seconds (rsa_key_pair)
  std::optional<std::string> PrivateKeyFile;     // key pair's private-key file (rsa_key_pair)
  std::optional<std::string> BearerToken;        // bearer
  std::optional<std::string> SecurityToken;      // token of temporary keys (sts)
  std::optional<int64_t> RoleSessionExpiration;  // assumed role's lifetime, seconds
  std::optional<std::string> Policy;             // narrows the assumed role (pvk_role_arn)
  std::optional<std::string> Host;               // token-service host override (rsa_key_pair)
  std::optional<int64_t> Timeout;                // read timeout of the fetches, seconds; 0: none
  std::optional<int64_t> ConnectTimeout;         // connect timeout of the fetches, seconds; 0: none
  std::optional<std::string> Proxy;              // proxy URL of the fetches; empty: none
  std::optional<double> InAdvanceScale;          // renewal point as a fraction of the lifetime

  // Indented JSON (three blanks per level), every key in field order, absent fields as null.
  // AccessKeySecret, BearerToken and SecurityToken are left out, so the text is safe to log.
  // Empty when the record cannot be written (a non-finite InAdvanceScale).
  std::string String() const;
  std::string GoString() const { return String(); }

  Config& SetType(std::string v);
  Config& SetAccessKeyId(std::string v);
  Config& SetAccessKeySecret(std::string v);
  Config& SetSecurityToken(std::string v);
  Config& SetRoleArn(std::string v);
  Config& SetRoleSessionName(std::string v);
  Config& SetPublicKeyId(std::string v);
  Config& SetRoleName(std::string v);
  Config& SetPrivateKeyFile(std::string v);
  Config& SetBearerToken(std::string v);
  Config& SetPolicy(std::string v);
  Config& SetHost(std::string v);
  Config& SetProxy(std::string v);
  Config& SetSessionExpiration(int64_t v);
  Config& SetRoleSessionExpiration(int64_t v);
  Config& SetTimeout(int64_t v);
  Config& SetConnectTimeout(int64_t v);
};

// Field checks of the factory: the first missing (absent or empty) field, in the order the kind
// tests them, as an error; no error when all are there.
base::Error checkAccessKey(const Config& config);
base::Error checkSTS(const Config& config);
base::Error checkPVKRoleArn(const Config& config);
base::Error checkRSAKeyPair(const Config& config);

}  // namespace credentials
