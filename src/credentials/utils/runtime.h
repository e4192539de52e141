// Connection settings of one credential's token and metadata requests.
#pragma once

#include <cstdint>
#include <string>

#include "base/http/http.h"

namespace credentials::utils {

struct Runtime {
  int64_t ReadTimeout = 0;     // seconds, limit on the whole exchange; 0: none
  int64_t ConnectTimeout = 0;  // seconds, limit on opening the connection; 0: none
  std::string Proxy;           // proxy URL ("http://...", "socks5://..."); empty: none
  std::string Host;            // replaces the token-service host (key-pair credential only)
};

Runtime NewRuntime(int64_t readTimeout, int64_t connectTimeout, std::string proxy,
                   std::string host);

// The transport of one exchange under `runtime`: its two time limits and its proxy. The
// transport's own connect limit stands in for a dial function with a timeout; it tries IPv6 and
// IPv4 addresses as the resolver gives them.
base::http::TransportOptions TransportOptionsFor(const Runtime& runtime);

}  // namespace credentials::utils
