/*
 * Turns a call's options, the environment and the service limits into the transport of a pooled
 * HTTP client, and keeps the pool. getVikClient just finds or adds an entry; building its client
 * is a separate step, in which newHttpClient asks getHttpTransport for the settings and passes on
 * the first error. The pool's mutex covers the lookup table, while the client inside an entry is
 * guarded by that entry's own mutex, so a slow build for one key does not hold up lookups of
 * others.
 */
#include "vik/client_pool.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <unordered_map>

#include "base/text/text.h"

namespace vik {

namespace {

struct ClientPool {
  std::mutex mu;  // guards entries
  std::unordered_map<std::string, std::shared_ptr<vikClient>> entries;
};

ClientPool& clientPool() {
  // Never destroyed: calls may still run while the process exits.
  static ClientPool* pool = new ClientPool();
  return *pool;
}

// A variable that is unset and one that is empty look the same to callers. The text is copied
// because a later change of the environment may invalidate the pointer from getenv.
std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string firstNonEmpty(const std::optional<std::string>& option, const char* env1,
                          const char* env2) {
  // An option that is set but empty does not switch the setting off; the search goes on in the
  // environment.
  if (option && !option->empty()) return *option;
  if (std::string v = envText(env1); !v.empty()) return v;
  return envText(env2);
}

}  // namespace

ServiceLimits serviceLimits;

std::shared_ptr<vikClient> getVikClient(const std::string& key) {
  ClientPool& pool = clientPool();
  std::lock_guard lock(pool.mu);
  // A new key gets a null pointer here, which the next line fills under the same lock. Without the
  // lock, two first callers could end up with different entries.
  auto& entry = pool.entries[key];
  if (!entry) entry = std::make_shared<vikClient>();
  return entry;
}

std::vector<std::string> getNoProxy(std::string_view /*protocol*/, const RuntimeObject& runtime) {
  std::string text;
  if (runtime.NoProxy && !runtime.NoProxy->empty()) {
    text = *runtime.NoProxy;
  } else {
    text = envText("NO_PROXY");
    if (text.empty()) text = envText("no_proxy");
  }
  std::vector<std::string> out;
  // Splitting empty text would give one empty entry, which equals the host of a request without a
  // domain and would make it bypass the proxy.
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // For the last piece comma is npos, and npos - start is still at least the length left, so
    // substr takes the rest. Empty pieces are kept: "a,,b" gives "a", "" and "b".
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::optional<std::string> getHttpProxy(std::string_view protocol, std::string_view host,
                                        const RuntimeObject& runtime) {
  for (const auto& entry : getNoProxy(protocol, runtime)) {
    if (entry == host) return std::nullopt;
  }
  std::string proxy = protocol == "https"
                          ? firstNonEmpty(runtime.HttpsProxy, "HTTPS_PROXY", "https_proxy")
                          : firstNonEmpty(runtime.HttpProxy, "HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return std::nullopt;
  return proxy;
}

std::optional<std::string> getSocks5Proxy(const RuntimeObject& runtime) {
  if (runtime.Socks5Proxy && !runtime.Socks5Proxy->empty()) return *runtime.Socks5Proxy;
  return std::nullopt;
}

base::Error setDialContext(const RuntimeObject& runtime, base::http::TransportOptions& options) {
  // Zero and negative limits count as not set: 10000 gives ten seconds, 0 gives
  // serviceLimits.connect.
  const int64_t connect = runtime.ConnectTimeout.value_or(0);
  options.connect_timeout =
      connect > 0 ? std::chrono::milliseconds(connect) : serviceLimits.connect;
  if (runtime.LocalAddr && !runtime.LocalAddr->empty()) {
    // Large enough for either address family. The parsed bytes are thrown away; the check is all
    // that is wanted, and the option's text is what gets passed on.
    unsigned char buf[sizeof(struct in6_addr)];
    const std::string& addr = *runtime.LocalAddr;
    if (inet_pton(AF_INET, addr.c_str(), buf) != 1 && inet_pton(AF_INET6, addr.c_str(), buf) != 1) {
      return base::Errorf("invalid local address {:?}: not an IP address", addr);
    }
    options.local_address = addr;
  }
  return {};
}

base::Result<base::http::TransportOptions> getHttpTransport(const Request& request,
                                                            const RuntimeObject& runtime) {
  base::http::TransportOptions options;
  const std::string protocol = request.Protocol.value_or("");
  const std::string domain = request.Domain.value_or("");

  // The proxy is chosen by the protocol of the call that builds the entry and then serves every
  // request of the client, whatever its protocol.
  if (auto proxy = getHttpProxy(protocol, domain, runtime)) options.http_proxy = *proxy;

  options.insecure_skip_verify = runtime.IgnoreSSL.value_or(false);
  // Key and certificate are used as a pair, and the CA text is read just when both are present on
  // an https call.
  if (protocol == "https" && runtime.Key && runtime.Cert) {
    options.client_key_pem = *runtime.Key;
    options.client_cert_pem = *runtime.Cert;
    if (runtime.CA) options.ca_pem = *runtime.CA;
  }

  if (auto socks5 = getSocks5Proxy(runtime)) {
    options.socks5_proxy = *socks5;
    // An empty or unknown network makes every connection of the client fail.
    options.socks5_network = base::text::ToLower(runtime.Socks5NetWork.value_or(""));
  }
  // The connect limit and local address apply to the SOCKS5 proxy's connection as well.
  if (base::Error err = setDialContext(runtime, options)) return base::Fail(err);

  const int64_t read = runtime.ReadTimeout.value_or(0);
  // The read option limits the whole exchange, not a single read.
  options.total_timeout = read > 0 ? std::chrono::milliseconds(read) : serviceLimits.exchange;
  options.tls_handshake_timeout = serviceLimits.tlsHandshake;
  options.silence_timeout = serviceLimits.silence;
  return options;
}

base::Result<std::shared_ptr<base::http::Client>> newHttpClient(const Request& request,
                                                                const RuntimeObject& runtime) {
  auto options = getHttpTransport(request, runtime);
  if (!options) return base::Fail(options.error());
  auto client = base::http::Client::New(*options);
  // This one error gets a fixed message; other build errors keep their own text.
  if (!client && base::Is(client.error(), base::http::ErrNoRootCertificate)) {
    return base::Fail(base::WithText(client.error(), "Failed to parse root certificate"));
  }
  return client;
}

}  // namespace vik
