/*
 * Signs requests to the log service with HMAC-SHA1 and turns error replies into records.
 * signRequest completes the caller's header map, signature() builds the text through StringToSign
 * and hashes it, and the digest goes back into the map as "Authorization". Headers that take part
 * in the text must be set before the digest is computed, since a later change would no longer
 * match it. decodeErrorBody works on its own, on the reply side.
 */
#include "logservice-sdk/signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/json/parser.h"
#include "base/text/text.h"
#include "base/time/time.h"

namespace logservicesdk {

namespace {

// Returns a view into the argument, so the caller's text must outlive the result.
std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The name must match in spelling and case. A missing header yields an empty string, which leaves
// its line in the signed text blank instead of shifting the lines after it.
std::string headerOrEmpty(const HeaderMap& h, const std::string& name) {
  auto it = h.find(name);
  return it == h.end() ? std::string() : it->second;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Bytes a path may carry unescaped.
bool pathByteOK(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // "%" is not in the set because escapedPath deals with it before asking.
  return std::string_view("-_.~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string::npos;
}

// The path of `uri` in its escaped form: valid escapes stay as written, bytes a path cannot
// carry are escaped. A "%" without two hexadecimal digits does not parse.
base::Result<std::string> escapedPath(std::string_view uri, std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    if (c == '%') {
      // The length is tested first so that both digits exist before they are read. In a path that
      // ends in "%4", i + 2 equals the size and the escape is refused.
      if (i + 2 >= path.size() || !isHex(path[i + 1]) || !isHex(path[i + 2])) {
        return base::Fail(base::Errorf("parse \"{}\": invalid URL escape \"{}\"", uri,
                                       path.substr(i, std::min<size_t>(3, path.size() - i))));
      }
      // Copied as written, so "%2f" is not changed to "%2F" and an existing escape is not escaped
      // twice.
      out.append(path.substr(i, 3));
      i += 2;
    } else if (pathByteOK(c)) {
      out += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789ABCDEF";
      // The high four bits give the first digit and the low four the second: a space, 0x20,
      // becomes "%20".
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The query goes in decoded and sorted by key: "type=cursor&from=1700000000+%2B1" becomes
// "?from=1700000000 +1&type=cursor". Without a query no "?" is added.
std::string canonicalResource(std::string_view path, std::string_view query) {
  std::string out(path);
  if (query.empty()) return out;
  // Keys in byte order, each key's values in order; pairs that do not decode are left out.
  std::map<std::string, std::vector<std::string>> params;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view part = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      auto k = base::text::QueryUnescape(part.substr(0, eq));
      // A key without "=" counts as having an empty value, so "flag" is written as "flag=".
      auto v = base::text::QueryUnescape(eq == std::string_view::npos ? std::string_view()
                                                                      : part.substr(eq + 1));
      if (k && v) params[*k].push_back(*v);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  out += '?';
  bool first = true;
  for (const auto& [k, values] : params) {
    if (!first) out += '&';
    first = false;
    for (const auto& v : values) {
      out += k;
      out += '=';
      out += v;
    }
  }
  return out;
}

}  // namespace

const std::string& DefaultUserAgent() {
  // Never destroyed: producer threads may still use it while static objects go at exit.
  static const std::string& ua = *new std::string("ksv-log-sdk-v-0.1.0");
  return ua;
}

std::string nowRFC1123() {
  return base::FormatHTTPDate(base::FromSysTime(std::chrono::system_clock::now()));
}

// The digest has 16 bytes, giving 32 digits; empty data has a digest too.
std::string contentMD5(std::string_view data) {
  unsigned char md[MD5_DIGEST_LENGTH];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return base::text::ToUpper(
      base::text::HexEncode(std::string_view(reinterpret_cast<const char*>(md), len)));
}

base::Result<std::string> StringToSign(std::string_view method, std::string_view uri,
                                       const HeaderMap& headers) {
  // Looked up by exact spelling, so a "date" entry does not count.
  auto date = headers.find("Date");
  if (date == headers.end()) return base::Fail(base::NewError("Can't find 'Date' header"));

  std::vector<std::pair<std::string, std::string>> canonical;
  for (const auto& [name, value] : headers) {
    std::string lname = base::text::ToLower(trim(name));
    if (lname.starts_with("x-log-") || lname.starts_with("x-ovm-")) {
      canonical.emplace_back(lname, std::string(trim(value)));
    }
  }
  // The map is ordered by the names as the caller spelled them, where upper case sorts before
  // lower: "X-Log-B" precedes "x-log-a". Once lower-cased they need sorting again.
  std::sort(canonical.begin(), canonical.end());
  std::string headerText;
  for (size_t i = 0; i < canonical.size(); ++i) {
    // Line feeds go between headers, not after the last. With no such headers the text is empty
    // and its line stays blank.
    if (i) headerText += '\n';
    headerText += canonical[i].first + ":" + canonical[i].second;
  }

  // A fragment takes no part in the signature. When there is no "#" or "?", find gives npos and
  // substr keeps everything.
  std::string_view rest = uri.substr(0, uri.find('#'));
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  auto escaped = escapedPath(uri, path);
  if (!escaped) return base::Fail(escaped.error());

  std::string s;
  s += method;
  s += '\n';
  s += headerOrEmpty(headers, "Content-MD5");
  s += '\n';
  s += headerOrEmpty(headers, "Content-Type");
  s += '\n';
  s += date->second;
  s += '\n';
  s += headerText;
  s += '\n';
  s += canonicalResource(*escaped, query);
  return s;
}

base::Result<std::string> signature(std::string_view accessKeySecret, std::string_view method,
                                    std::string_view uri, const HeaderMap& headers) {
  auto text = StringToSign(method, uri, headers);
  if (!text) return base::Fail(text.error());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The raw digest of 20 bytes is encoded, not its hexadecimal form, giving 28 Base64 characters.
  // The buffer fits the largest digest, so only the first `len` bytes count.
  HMAC(EVP_sha1(), accessKeySecret.data(), static_cast<int>(accessKeySecret.size()),
       reinterpret_cast<const unsigned char*>(text->data()), text->size(), md, &len);
  return base::text::Base64Encode(std::span<const uint8_t>(md, len));
}

base::Error signRequest(HeaderMap& headers, std::string_view method, std::string_view uri,
                        const std::string* body, const Credentials& credentials,
                        std::string_view userAgent) {
  // Tested before anything is written, so this failure leaves the map unchanged; later failures
  // leave it partly filled.
  if (!headers.contains("x-log-bodyrawsize")) {
    return base::NewError("Can't find 'x-log-bodyrawsize' header");
  }
  headers["Date"] = nowRFC1123();
  headers["x-log-apiversion"] = std::string(kAPIVersion);
  headers["x-log-signaturemethod"] = std::string(kSignatureMethod);
  headers["User-Agent"] = userAgent.empty() ? DefaultUserAgent() : std::string(userAgent);
  // The "x-ovm-" prefix makes the token part of the signed text, so it has to be in place before
  // the digest.
  if (!credentials.SecurityToken.empty()) {
    headers["x-ovm-security-token"] = credentials.SecurityToken;
  }
  if (body) {
    headers["Content-MD5"] = contentMD5(*body);
    if (!headers.contains("Content-Type")) {
      return base::NewError("Can't find 'Content-Type' header");
    }
  }
  auto digest = signature(credentials.AccessKeySecret, method, uri, headers);
  if (!digest) return digest.error();
  // Written last; the header has neither signed prefix, so a value from an earlier attempt would
  // not affect the digest.
  headers["Authorization"] = "KSV " + credentials.AccessKeyID + ":" + *digest;
  return {};
}

// Reads as much as it can: {"errorCode":5,"errorMessage":"m"} keeps the message "m" but sets
// `complete` to false. A null member is skipped and does not count against completeness.
Error decodeErrorBody(int status, std::string_view body, std::string requestID, bool& complete) {
  Error e;
  e.HTTPCode = status;
  complete = false;
  auto v = base::json::Parse(body);
  if (v && v->IsObject()) {
    complete = true;
    for (const auto& [key, value] : v->object()) {
      std::string k = base::text::ToLower(key);
      if (value.IsNull()) continue;
      // A "httpCode" member is not read: the status that actually arrived stays the record's,
      // whatever the body claims (a 401 claimed by a 200-less reply must not start a refresh).
      if (k == "errorcode" || k == "errormessage" || k == "requestid") {
        if (!value.IsString()) {
          complete = false;
          continue;
        }
        (k == "errorcode" ? e.Code : k == "errormessage" ? e.Message : e.RequestID) = value.text();
      }
    }
  }
  // Replaces whatever the body gave, even when the argument is empty. The body's own id matters
  // only for `complete`, which turns false if it is not text.
  e.RequestID = std::move(requestID);
  return e;
}

}  // namespace logservicesdk
