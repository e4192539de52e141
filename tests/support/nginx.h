// nginx on a loopback port as a child of the test: a real HTTP server for ranged downloads, TLS
// and HTTP/2, in front of a folder of files and, optionally, of a fake service it proxies to.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

struct NginxOptions {
  // Served as static files under "/"; empty: none.
  std::filesystem::path root;
  // TLS with the test PKI's server certificate (see test_ca.h).
  bool tls = false;
  // HTTP/2 offered by ALPN on the TLS listener.
  bool http2 = false;
  // Requests whose path starts with `proxyPrefix` go unchanged, over HTTP/1.1, to
  // 127.0.0.1:`proxyPort`; 0: none.
  int proxyPort = 0;
  std::string proxyPrefix = "/";
};

class Nginx {
 public:
  // Where Debian installs nginx (outside the PATH of a plain user).
  static constexpr const char* kProgram = "/usr/sbin/nginx";
  static bool Installed();

  // Writes the configuration into `dir` (its logs and temporary files stay there) and starts
  // nginx in the foreground.
  Nginx(const std::filesystem::path& dir, const NginxOptions& options);
  // Whether nginx accepts connections.
  bool Ready() const;
  // "http://127.0.0.1:<port>" or "https://...", without a final "/".
  std::string Origin() const;
  // Origin() followed by "/" and `path`.
  std::string URL(const std::string& path) const;
  // The protocol of every request served so far, in order ("HTTP/1.1", "HTTP/2.0"). nginx
  // logs a request after its reply has gone out, so a client can be done before the line is
  // written: this waits (up to a deadline) until at least `expected` requests are logged.
  std::vector<std::string> Protocols(size_t expected) const;

 private:
  std::filesystem::path dir_;
  bool tls_ = false;
  int port_ = 0;
  ChildProcess process_;
};

}  // namespace testsupport
