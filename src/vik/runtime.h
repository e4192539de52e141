// The typed view of one call's runtime options, and the key of the pooled HTTP client that
// serves it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "vik/utils/logger.h"
#include "vik/utils/progress.h"

namespace vik {

struct RuntimeObject {
  std::optional<bool> IgnoreSSL;             // "ignoreSSL": no server-certificate verification
  std::optional<int64_t> ReadTimeout;        // "readTimeout", ms, whole exchange; 0: none
  std::optional<int64_t> ConnectTimeout;     // "connectTimeout", ms; 0: serviceLimits.connect
  std::optional<std::string> LocalAddr;      // "localAddr": local IP to bind; empty: any
  std::optional<std::string> HttpProxy;      // "httpProxy": proxy URL for "http" requests
  std::optional<std::string> HttpsProxy;     // "httpsProxy": proxy URL for "https" requests
  std::optional<std::string> NoProxy;        // "noProxy": hosts that bypass the proxy, ","-joined
  std::optional<int64_t> MaxIdleConns;       // "maxIdleConns": read, used by nothing
  std::optional<std::string> Key;            // "key": PEM private key of a client certificate
  std::optional<std::string> Cert;           // "cert": PEM client certificate
  std::optional<std::string> CA;             // "ca": PEM certificates replacing the trusted roots
  std::optional<std::string> Socks5Proxy;    // "socks5Proxy": SOCKS5 proxy URL
  std::optional<std::string> Socks5NetWork;  // "socks5NetWork": tcp, tcp4 or tcp6
  // Objects cannot travel in the option map: the caller sets these directly.
  std::shared_ptr<utils::ProgressListener> Listener;
  std::shared_ptr<utils::ReaderTracker> Tracker;
  std::shared_ptr<utils::Logger> Logger;

  // The pool key of a call to `domain` (the "host" header): the options that shape the
  // transport, as text, then the domain, then a digest of the TLS material and of those options
  // framed one by one (so option sets that only concatenate alike stay apart).
  std::string getClientTag(std::string_view domain) const;
};

// Reads the keys above from an object value; a Null (absent map) gives every field unset. A
// value of another type than the key's (a caller's mistake) leaves the field unset.
RuntimeObject NewRuntimeObject(const base::json::Value& runtime);

}  // namespace vik
