#include "credentials/credentials.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "credentials/provider.h"
#include "credentials/session_credentials.h"
#include "credentials/static_credentials.h"
#include "credentials/utils/runtime.h"

namespace credentials {

namespace {

// Longest line of a key file; a longer one ends the reading.
constexpr size_t kMaxKeyLine = 65536;

std::string text(const std::optional<std::string>& v) { return v.value_or(std::string()); }

}  // namespace

base::Result<std::string> readPrivateKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::Fail(base::Errorf("InvalidPath: Can not open PrivateKeyFile, err is open {}: {}",
                                   path, std::strerror(errno)));
  }
  std::string key;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxKeyLine) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("----")) continue;
    key += line;
    key.push_back('\n');
  }
  return key;
}

base::Result<std::shared_ptr<Credential>> NewCredential(std::optional<Config> config) {
  if (!config) {
    auto found = defaultChain().resolve();
    if (!found) return base::Fail(found.error());
    config = std::move(*found);
  }
  const Config& c = *config;
  const std::string type = text(c.Type);
  auto runtime = [&] {
    return utils::NewRuntime(c.Timeout.value_or(0), c.ConnectTimeout.value_or(0), text(c.Proxy),
                             text(c.Host));
  };

  if (type == "access_key") {
    if (auto err = checkAccessKey(c)) return base::Fail(err);
    return newAccessKeyCredential(*c.AccessKeyId, *c.AccessKeySecret);
  }
  if (type == "sts") {
    if (auto err = checkSTS(c)) return base::Fail(err);
    return newStsTokenCredential(*c.AccessKeyId, *c.AccessKeySecret, *c.SecurityToken);
  }
  if (type == "bearer") {
    if (text(c.BearerToken).empty())
      return base::Fail(base::NewError("BearerToken cannot be empty"));
    return newBearerTokenCredential(*c.BearerToken);
  }
  if (type == "qnb_pvk_role") {
    return newQnbPVKRoleCredential(text(c.RoleName), c.InAdvanceScale.value_or(0), runtime());
  }
  if (type == "pvk_role_arn") {
    if (auto err = checkPVKRoleArn(c)) return base::Fail(err);
    return newPVKRoleArnCredential(*c.AccessKeyId, *c.AccessKeySecret, *c.RoleArn,
                                   *c.RoleSessionName, text(c.Policy),
                                   c.RoleSessionExpiration.value_or(0), runtime());
  }
  if (type == "rsa_key_pair") {
    if (auto err = checkRSAKeyPair(c)) return base::Fail(err);
    auto key = readPrivateKeyFile(*c.PrivateKeyFile);
    if (!key) return base::Fail(key.error());
    return newRsaKeyPairCredential(std::move(*key), *c.PublicKeyId, c.SessionExpiration.value_or(0),
                                   runtime());
  }
  return base::Fail(base::NewError(
      "Invalid type option, support: access_key, sts, qnb_pvk_role, pvk_role_arn, rsa_key_pair"));
}

}  // namespace credentials
