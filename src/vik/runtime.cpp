#include "vik/runtime.h"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace vik {

namespace {

void readBool(const base::json::Value& m, std::string_view key, std::optional<bool>& out) {
  const base::json::Value* v = m.Find(key);
  if (v != nullptr && v->IsBool()) out = v->AsBool();
}

void readInt(const base::json::Value& m, std::string_view key, std::optional<int64_t>& out) {
  const base::json::Value* v = m.Find(key);
  if (v == nullptr || !v->IsNumber()) return;
  if (auto i = v->AsInt64()) out = *i;
}

void readText(const base::json::Value& m, std::string_view key, std::optional<std::string>& out) {
  const base::json::Value* v = m.Find(key);
  if (v != nullptr && v->IsString()) out = v->text();
}

// Lower-case hex SHA-256 of the client TLS material and of every other part of the key. Each
// part is framed by presence and length, so no two different option sets give the same input:
// the plain concatenation in front of it cannot tell ReadTimeout 1 and ConnectTimeout 23 from
// 12 and 3, nor an HttpProxy from the same text given as HttpsProxy.
std::string tlsDigest(const RuntimeObject& ro, std::string_view domain) {
  std::string input;
  auto frame = [&input](const std::optional<std::string>& part) {
    if (part.has_value()) {
      input += fmt::format("s{}:", part->size());
      input += *part;
      input += ';';
    } else {
      input += "u;";
    }
  };
  for (const auto* part : {&ro.Key, &ro.Cert, &ro.CA}) frame(*part);
  input += fmt::format("{};{};", ro.ReadTimeout.value_or(0), ro.ConnectTimeout.value_or(0));
  for (const auto* part : {&ro.LocalAddr, &ro.HttpProxy, &ro.HttpsProxy, &ro.NoProxy,
                           &ro.Socks5Proxy, &ro.Socks5NetWork}) {
    frame(std::optional<std::string>(part->value_or("")));
  }
  frame(std::string(domain));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace

RuntimeObject NewRuntimeObject(const base::json::Value& runtime) {
  RuntimeObject ro;
  if (!runtime.IsObject()) return ro;
  readBool(runtime, "ignoreSSL", ro.IgnoreSSL);
  readInt(runtime, "readTimeout", ro.ReadTimeout);
  readInt(runtime, "connectTimeout", ro.ConnectTimeout);
  readText(runtime, "localAddr", ro.LocalAddr);
  readText(runtime, "httpProxy", ro.HttpProxy);
  readText(runtime, "httpsProxy", ro.HttpsProxy);
  readText(runtime, "noProxy", ro.NoProxy);
  readInt(runtime, "maxIdleConns", ro.MaxIdleConns);
  readText(runtime, "key", ro.Key);
  readText(runtime, "cert", ro.Cert);
  readText(runtime, "ca", ro.CA);
  readText(runtime, "socks5Proxy", ro.Socks5Proxy);
  readText(runtime, "socks5NetWork", ro.Socks5NetWork);
  return ro;
}

std::string RuntimeObject::getClientTag(std::string_view domain) const {
  // Calls that differ in their client certificate or trusted roots must never share a pooled
  // client (one would be served with the other's identity), nor calls whose other options only
  // concatenate to the same text; hence the digest at the end. It is always 64 hex digits, so
  // the key stays unambiguous.
  return fmt::format("{}{}{}{}{}{}{}{}{}{}{}", IgnoreSSL.value_or(false) ? "true" : "false",
                     ReadTimeout.value_or(0), ConnectTimeout.value_or(0), LocalAddr.value_or(""),
                     HttpProxy.value_or(""), HttpsProxy.value_or(""), NoProxy.value_or(""),
                     Socks5Proxy.value_or(""), Socks5NetWork.value_or(""), domain,
                     tlsDigest(*this, domain));
}

}  // namespace vik
