/*
 * Reduces a gRPC target to a lower-case host with one parser, on which both the domain check and
 * the loopback check then build.
 */
#include "ksvotlp/otlptrace/connection/endpoint.h"

#include <arpa/inet.h>

#include "base/text/text.h"

namespace ksvotlp::otlptrace::connection {

std::string EndpointHost(std::string_view endpoint) {
  std::string e = base::text::ToLower(endpoint);
  std::string_view s = e;
  if (s.starts_with("unix:")) return {};
  if (s.starts_with("dns:")) {
    s.remove_prefix(4);
    if (s.starts_with("//")) {
      s.remove_prefix(2);
      s = s.substr(s.find('/') == std::string_view::npos ? s.size() : s.find('/') + 1);
    }
  }
  if (s.starts_with("[")) {
    const size_t close = s.find(']');
    return std::string(s.substr(1, close == std::string_view::npos ? s.npos : close - 1));
  }
  const size_t colon = s.rfind(':');
  std::string host(colon == std::string_view::npos ? s : s.substr(0, colon));
  while (host.ends_with('.')) host.pop_back();  // a fully qualified name's final dot
  return host;
}

bool EndpointInDomain(std::string_view endpoint, std::string_view domain) {
  std::string d = base::text::ToLower(domain);
  while (d.starts_with('.')) d.erase(0, 1);
  // Without this return an empty domain would equal the empty host of a unix target.
  if (d.empty()) return false;
  const std::string host = EndpointHost(endpoint);
  return host == d || host.ends_with("." + d);
}

bool IsLoopbackEndpoint(std::string_view endpoint) {
  // Tested before the host is taken, since EndpointHost gives an empty string for unix targets.
  if (base::text::ToLower(endpoint).starts_with("unix:")) return true;
  const std::string host = EndpointHost(endpoint);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace ksvotlp::otlptrace::connection
