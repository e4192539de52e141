#include "credentials/utils/runtime.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace credentials::utils {

Runtime NewRuntime(int64_t readTimeout, int64_t connectTimeout, std::string proxy,
                   std::string host) {
  return Runtime{readTimeout, connectTimeout, std::move(proxy), std::move(host)};
}

namespace {

// The longest limit handed to the transport: settings may hold any 64-bit number of seconds,
// and one beyond this would overflow the milliseconds (and the deadline the transport computes
// from them). A century is no limit in practice.
constexpr int64_t kLongestLimitSeconds = int64_t{100} * 365 * 24 * 3600;

std::chrono::seconds limit(int64_t seconds) {
  return std::chrono::seconds(std::min(seconds, kLongestLimitSeconds));
}

}  // namespace

base::http::TransportOptions TransportOptionsFor(const Runtime& runtime) {
  base::http::TransportOptions options;
  if (runtime.ConnectTimeout > 0) options.connect_timeout = limit(runtime.ConnectTimeout);
  if (runtime.ReadTimeout > 0) options.total_timeout = limit(runtime.ReadTimeout);
  if (!runtime.Proxy.empty()) {
    if (runtime.Proxy.starts_with("socks5://") || runtime.Proxy.starts_with("socks5h://")) {
      options.socks5_proxy = runtime.Proxy;
    } else {
      options.http_proxy = runtime.Proxy;
    }
  }
  return options;
}

}  // namespace credentials::utils
