// The request signature of the log service and the parts of a request that every operation of
// the library shares, on both of its request paths (the log-store writes with their retries and
// the one-attempt path of the management operations): the signed headers, the HMAC-SHA1 digest
// and the reading of an error reply.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "logservice-sdk/errors.h"

namespace logservicesdk {

// Header names exactly as the caller writes them, one value each. The signature reads the
// lower-cased forms; the HTTP layer sends the canonical capitalisation.
using HeaderMap = std::map<std::string, std::string>;

inline constexpr std::string_view kAPIVersion = "0.6.0";
inline constexpr std::string_view kSignatureMethod = "hmac-sha1";
// The library's User-Agent when the client sets none.
const std::string& DefaultUserAgent();

// The current time in RFC 1123 form in GMT: "Thu, 01 Sep 2022 08:05:09 GMT".
std::string nowRFC1123();

// The text that is signed: method, Content-MD5, Content-Type, Date, the canonical "x-log-" and
// "x-ovm-" headers and the canonical resource, joined by line feeds. Fails without a "Date"
// header ("Can't find 'Date' header") or when `uri` does not parse.
base::Result<std::string> StringToSign(std::string_view method, std::string_view uri,
                                       const HeaderMap& headers);
// Base64 of HMAC-SHA1 of StringToSign, keyed with the secret.
base::Result<std::string> signature(std::string_view accessKeySecret, std::string_view method,
                                    std::string_view uri, const HeaderMap& headers);

// One snapshot of a client's credentials.
struct Credentials {
  std::string AccessKeyID;
  std::string AccessKeySecret;
  std::string SecurityToken;
};

// Fills `headers` for one signed attempt, in this order: checks "x-log-bodyrawsize"; sets
// "Date", "x-log-apiversion", "x-log-signaturemethod", "User-Agent" (the default when
// `userAgent` is empty) and, with a security token, "x-ovm-security-token"; with a body
// (an empty one counts) sets "Content-MD5" and checks "Content-Type"; signs and sets
// "Authorization" ("KSV <id>:<digest>"). Failures are plain errors: "Can't find
// 'x-log-bodyrawsize' header", "Can't find 'Content-Type' header", or the signature's.
base::Error signRequest(HeaderMap& headers, std::string_view method, std::string_view uri,
                        const std::string* body, const Credentials& credentials,
                        std::string_view userAgent);

// Reads an error reply's JSON body into an Error with HTTPCode `status` (members matched
// without regard to letter case; unknown members ignored; a "httpCode" member never replaces
// the status received), then sets RequestID to `requestID`
// (the "x-log-requestid" header). `complete` tells whether the body decoded as such an object;
// when it did not, the record holds what could be read.
Error decodeErrorBody(int status, std::string_view body, std::string requestID, bool& complete);

// Upper-case hexadecimal MD5 of `data`.
std::string contentMD5(std::string_view data);

}  // namespace logservicesdk
