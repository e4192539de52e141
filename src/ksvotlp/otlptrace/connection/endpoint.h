// What an export target's host says about where credentials may go.
#pragma once

#include <string>
#include <string_view>

namespace ksvotlp::otlptrace::connection {

// The host of a gRPC target "host:port", "[v6]:port", "dns:///host:port" or "unix://path"
// (empty for unix), in lower case.
std::string EndpointHost(std::string_view endpoint);

// True when the host is `domain` itself or ends in "." + `domain` (compared without case):
// "a.logs.example.com" is in "logs.example.com"; "evillogs.example.com" and
// "logs.example.com.evil.test" are not. An empty domain holds no host.
bool EndpointInDomain(std::string_view endpoint, std::string_view domain);

// True for "localhost", 127.0.0.0/8, "::1" and unix sockets: a plaintext channel to these never
// leaves the machine, so it may carry the credential headers.
bool IsLoopbackEndpoint(std::string_view endpoint);

}  // namespace ksvotlp::otlptrace::connection
