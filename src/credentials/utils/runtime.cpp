#include "credentials/utils/runtime.h"

#include <chrono>
#include <utility>

namespace credentials::utils {

Runtime NewRuntime(int64_t readTimeout, int64_t connectTimeout, std::string proxy, std::string host) {
  return Runtime{readTimeout, connectTimeout, std::move(proxy), std::move(host)};
}

base::http::TransportOptions TransportOptionsFor(const Runtime& runtime) {
  base::http::TransportOptions options;
  if (runtime.ConnectTimeout > 0) options.connect_timeout = std::chrono::seconds(runtime.ConnectTimeout);
  if (runtime.ReadTimeout > 0) options.total_timeout = std::chrono::seconds(runtime.ReadTimeout);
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
