// A request of the credentials library: an RPC-style GET to the token service (query
// parameters, signed) or a plain GET of an instance-metadata URL.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace credentials::request {

class CommonRequest {
 public:
  std::string Scheme;    // "HTTPS" for the token service; lower-cased into the URL
  std::string Method;    // "GET" for every request of the library
  std::string Domain;    // token-service host, also the request's host; empty for metadata
  std::string RegionId;  // not used
  std::string URL;       // the URL sent: from BuildURL, or set directly for metadata requests
  std::chrono::seconds ReadTimeout{0};     // not used: the limits come from the Runtime
  std::chrono::seconds ConnectTimeout{0};  // not used
  std::map<std::string, std::string> QueryParams;
  std::map<std::string, std::string> Headers;  // an entry with an empty value is not sent

  // Scheme (lower case) "://" Domain "/?" and the form-encoded QueryParams; also keeps the part
  // from "/?" on, for queries().
  std::string BuildURL();
  // Method "&%2F&" and the percent-encoded canonical query (see the .cpp).
  std::string BuildStringToSign() const;
  // What the last BuildURL put after the host.
  const std::string& queries() const { return queries_; }

 private:
  std::string queries_;
};

// A request with empty maps and empty fields.
CommonRequest NewCommonRequest();

}  // namespace credentials::request
