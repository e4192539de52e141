// The process-wide pool of HTTP clients of the SDK runtime: one client per key (the options
// that shape a transport, and the host), built once by the first call that needs it and kept
// for the whole process so that connections to a host are reused across calls.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/http/http.h"
#include "base/http/limits.h"
#include "vik/request.h"
#include "vik/runtime.h"

namespace vik {

struct vikClient {
  // Held only while ifInit is tested and the client is built and installed; sends run in
  // parallel without it. Guards httpClient and ifInit.
  std::mutex Mutex;
  std::shared_ptr<base::http::Client> httpClient;
  bool ifInit = false;
};

// The limits that every pooled client's connections get, whatever the call's options say, so
// that no service call waits for ever on a peer that has gone silent or trickles: `connect`
// where the options set no connect limit of their own, `exchange` (the whole exchange) where
// they set no read limit of their own, and always `tlsHandshake` and `silence` (see
// base::http::TransportOptions). A client is built with the values of the moment; replace them
// in tests only, before the calls they are to shorten.
struct ServiceLimits {
  std::chrono::milliseconds connect = base::http::kServiceConnectTimeout;
  std::chrono::milliseconds tlsHandshake = base::http::kServiceTLSHandshakeTimeout;
  std::chrono::milliseconds silence = base::http::kServiceSilenceTimeout;
  std::chrono::milliseconds exchange = base::http::kServiceExchangeTimeout;
};
extern ServiceLimits serviceLimits;

// The entry of `key`, made unbuilt when missing. Concurrent first callers of one key all get
// the same entry. Entries are never removed.
std::shared_ptr<vikClient> getVikClient(const std::string& key);

// The transport of a pool entry, from the request (protocol and domain, defaults applied) and
// the options of the call that builds it. Proxy URLs, the client key pair and the trusted roots
// are checked when the client is made from it (base::http::Client::New).
base::Result<base::http::TransportOptions> getHttpTransport(const Request& request,
                                                            const RuntimeObject& runtime);

// The HTTP client of a pool entry, made from getHttpTransport. Proxy URLs that do not parse, a
// client key pair that cannot be made and trusted roots without a readable certificate ("Failed
// to parse root certificate") fail here.
base::Result<std::shared_ptr<base::http::Client>> newHttpClient(const Request& request,
                                                                const RuntimeObject& runtime);

// The hosts that bypass the HTTP proxy: the "noProxy" option when not empty, else NO_PROXY,
// else no_proxy, split at "," with entries kept as written (not trimmed).
std::vector<std::string> getNoProxy(std::string_view protocol, const RuntimeObject& runtime);

// The HTTP proxy URL for a call to `host`: none when a no-proxy entry equals the host exactly
// (port included); else for "https" the first non-empty of the "httpsProxy" option,
// HTTPS_PROXY, https_proxy, and for any other protocol of "httpProxy", HTTP_PROXY, http_proxy.
std::optional<std::string> getHttpProxy(std::string_view protocol, std::string_view host,
                                        const RuntimeObject& runtime);

// The SOCKS5 proxy URL when the option is set and not empty.
std::optional<std::string> getSocks5Proxy(const RuntimeObject& runtime);

// Direct-connection settings: connect limit (the option's, else serviceLimits.connect) and local
// address. A local address that is not an IPv4 or IPv6 address is refused.
base::Error setDialContext(const RuntimeObject& runtime, base::http::TransportOptions& options);

}  // namespace vik
