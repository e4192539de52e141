/*
 * Runs one nginx for a test: the constructor picks a port, writes a configuration that fits the
 * options and spawns the program, without waiting for it to listen. Ready does that waiting, so
 * call it before sending requests to URL. The access log is the way back: a line of it holds a
 * request's protocol and nothing else, and Protocols polls it.
 */
#include "support/nginx.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/files.h"
#include "support/ports.h"
#include "support/test_ca.h"

namespace testsupport {

namespace fs = std::filesystem;

bool Nginx::Installed() { return fs::exists(kProgram); }

Nginx::Nginx(const fs::path& dir, const NginxOptions& o) : dir_(dir), tls_(o.tls) {
  port_ = FreePort();
  const std::string tmp = (dir / "tmp").string();
  fs::create_directories(tmp);
  std::ostringstream conf;
  // Without a daemon or a master process, the spawned process is the very one that serves, so
  // killing process_ leaves no worker behind.
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
       << "pid " << (dir / "nginx.pid").string() << ";\n"
       << "error_log " << (dir / "error.log").string() << ";\n"
       << "events { worker_connections 256; }\n"
       << "http {\n"
       << "  log_format protocol '$server_protocol';\n"
       << "  access_log " << (dir / "access.log").string() << " protocol;\n"
       << "  client_body_temp_path " << tmp << ";\n"
       << "  proxy_temp_path " << tmp << ";\n"
       << "  fastcgi_temp_path " << tmp << ";\n"
       << "  uwsgi_temp_path " << tmp << ";\n"
       << "  scgi_temp_path " << tmp << ";\n"
       << "  client_max_body_size 0;\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << port_ << (o.tls ? " ssl" : "") << (o.http2 ? " http2" : "")
       << ";\n";
  if (o.tls) {
    const Pki& pki = TestPki();
    conf << "    ssl_certificate " << pki.server_cert.string() << ";\n"
         << "    ssl_certificate_key " << pki.server_key.string() << ";\n";
  }
  if (!o.root.empty()) conf << "    root " << o.root.string() << ";\n";
  // With no path after the port, proxy_pass forwards the request's own path: with prefix /api/, a
  // request for /api/x reaches the service as /api/x. With buffering off both ways, bodies stream
  // through as they arrive.
  if (o.proxyPort != 0) {
    conf << "    location " << o.proxyPrefix << " {\n"
         << "      proxy_pass http://127.0.0.1:" << o.proxyPort << ";\n"
         << "      proxy_http_version 1.1;\n"
         << "      proxy_request_buffering off;\n"
         << "      proxy_buffering off;\n"
         << "    }\n";
  }
  conf << "  }\n}\n";
  const fs::path confPath = dir / "nginx.conf";
  WriteFile(confPath, conf.str());
  process_.Start({kProgram, "-p", dir.string() + "/", "-c", confPath.string()},
                 (dir / "nginx.out").string());
}

// A failed spawn shows here, and testing started() first spares it the wait for the port.
bool Nginx::Ready() const { return process_.started() && WaitForPort(port_); }

std::string Nginx::Origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string Nginx::URL(const std::string& path) const { return Origin() + "/" + path; }

std::vector<std::string> Nginx::Protocols(size_t expected) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::vector<std::string> out;
    std::istringstream log(ReadFile(dir_ / "access.log"));
    for (std::string line; std::getline(log, line);) {
      if (!line.empty()) out.push_back(line);
    }
    // At the deadline the result may hold fewer than `expected` entries; with 0 the first read is
    // returned.
    if (out.size() >= expected || std::chrono::steady_clock::now() >= deadline) return out;
    // The log file gives no signal to wait on but its content.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace testsupport
