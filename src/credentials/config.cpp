#include "credentials/config.h"

#include <string_view>

#include "base/json/writer.h"

namespace credentials {

namespace {

void writeText(base::json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.Key(key);
  if (v) {
    w.String(*v);
  } else {
    w.Null();
  }
}

void writeInt(base::json::Writer& w, std::string_view key, const std::optional<int64_t>& v) {
  w.Key(key);
  if (v) {
    w.Int(*v);
  } else {
    w.Null();
  }
}

bool missing(const std::optional<std::string>& v) { return !v || v->empty(); }

}  // namespace

std::string Config::String() const {
  base::json::WriteOptions options;
  options.indent = "   ";
  base::json::Writer w(options);
  w.BeginObject();
  writeText(w, "type", Type);
  writeText(w, "access_key_id", AccessKeyId);
  writeText(w, "role_arn", RoleArn);
  writeText(w, "role_session_name", RoleSessionName);
  writeText(w, "public_key_id", PublicKeyId);
  writeText(w, "role_name", RoleName);
  writeInt(w, "session_expiration", SessionExpiration);
  writeText(w, "private_key_file", PrivateKeyFile);
  // The wire key carries a doubled "o"; peers that read this text expect it so.
  writeInt(w, "role_session_expiratioon", RoleSessionExpiration);
  writeText(w, "policy", Policy);
  writeText(w, "host", Host);
  writeInt(w, "timeout", Timeout);
  writeInt(w, "connect_timeout", ConnectTimeout);
  writeText(w, "proxy", Proxy);
  w.Key("inAdvanceScale");
  if (InAdvanceScale) {
    w.Double(*InAdvanceScale);
  } else {
    w.Null();
  }
  w.EndObject();
  if (w.error()) return {};
  return w.Take();
}

Config& Config::SetType(std::string v) {
  Type = std::move(v);
  return *this;
}
Config& Config::SetAccessKeyId(std::string v) {
  AccessKeyId = std::move(v);
  return *this;
}
Config& Config::SetAccessKeySecret(std::string v) {
  AccessKeySecret = std::move(v);
  return *this;
}
Config& Config::SetSecurityToken(std::string v) {
  SecurityToken = std::move(v);
  return *this;
}
Config& Config::SetRoleArn(std::string v) {
  RoleArn = std::move(v);
  return *this;
}
Config& Config::SetRoleSessionName(std::string v) {
  RoleSessionName = std::move(v);
  return *this;
}
Config& Config::SetPublicKeyId(std::string v) {
  PublicKeyId = std::move(v);
  return *this;
}
Config& Config::SetRoleName(std::string v) {
  RoleName = std::move(v);
  return *this;
}
Config& Config::SetPrivateKeyFile(std::string v) {
  PrivateKeyFile = std::move(v);
  return *this;
}
Config& Config::SetBearerToken(std::string v) {
  BearerToken = std::move(v);
  return *this;
}
Config& Config::SetPolicy(std::string v) {
  Policy = std::move(v);
  return *this;
}
Config& Config::SetHost(std::string v) {
  Host = std::move(v);
  return *this;
}
Config& Config::SetProxy(std::string v) {
  Proxy = std::move(v);
  return *this;
}
Config& Config::SetSessionExpiration(int64_t v) {
  SessionExpiration = v;
  return *this;
}
Config& Config::SetRoleSessionExpiration(int64_t v) {
  RoleSessionExpiration = v;
  return *this;
}
Config& Config::SetTimeout(int64_t v) {
  Timeout = v;
  return *this;
}
Config& Config::SetConnectTimeout(int64_t v) {
  ConnectTimeout = v;
  return *this;
}

base::Error checkAccessKey(const Config& c) {
  if (missing(c.AccessKeyId)) return base::NewError("AccessKeyId cannot be empty");
  if (missing(c.AccessKeySecret)) return base::NewError("AccessKeySecret cannot be empty");
  return {};
}

base::Error checkSTS(const Config& c) {
  if (auto err = checkAccessKey(c)) return err;
  if (missing(c.SecurityToken)) return base::NewError("SecurityToken cannot be empty");
  return {};
}

base::Error checkPVKRoleArn(const Config& c) {
  if (missing(c.AccessKeySecret)) return base::NewError("AccessKeySecret cannot be empty");
  if (missing(c.RoleArn)) return base::NewError("RoleArn cannot be empty");
  if (missing(c.RoleSessionName)) return base::NewError("RoleSessionName cannot be empty");
  if (missing(c.AccessKeyId)) return base::NewError("AccessKeyId cannot be empty");
  return {};
}

base::Error checkRSAKeyPair(const Config& c) {
  if (missing(c.PrivateKeyFile)) return base::NewError("PrivateKeyFile cannot be empty");
  if (missing(c.PublicKeyId)) return base::NewError("PublicKeyId cannot be empty");
  return {};
}

}  // namespace credentials
