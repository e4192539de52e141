// Access-key signing of REST requests: the canonical text of a request (the string to sign)
// and its signature, the Base64 of an HMAC-SHA1 over that text keyed with the access-key
// secret. Everything here is free of shared state; the caller must not change the request's
// header or query map while its string to sign is made.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "vik/request.h"

namespace viksignutils::service {

// Pairs (Keys[i], Vals[i]) that are sorted together by key, byte by byte.
struct Sorter {
  std::vector<std::string> Keys;
  std::vector<std::string> Vals;

  size_t Len() const { return Vals.size(); }
  bool Less(size_t i, size_t j) const { return Keys[i] < Keys[j]; }
  void Swap(size_t i, size_t j);
  void Sort();
};

// The string to sign of the request.
std::string GetStringToSign(const vik::Request& request);

// The canonical resource (pathname, then the sorted query without escaping) and, from it,
// the string to sign.
std::string getStringToSign(const vik::Request& request);

// Method, accept, content-md5, content-type and date, one per line, then the "x-ovm-" headers
// lower-cased and sorted ("name:value\n" each), then the resource.
std::string getSignedStr(const vik::Request& request, const std::string& canonicalizedResource);

// Base64 (standard, padded: 28 characters) of HMAC-SHA1(secret, stringToSign); absent texts
// count as empty.
std::string GetSignature(const std::optional<std::string>& stringToSign,
                         const std::optional<std::string>& secret);

}  // namespace viksignutils::service
