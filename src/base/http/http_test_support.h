// Loopback servers, child processes and test certificates for the HTTP client's tests.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http.h"

// The tests describe requests and options with designated initializers, which GCC 12 still
// warns about for the members they leave out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern char** environ;

namespace base::http::testing {

namespace fs = std::filesystem;

// The kind of a transport failure; Other for errors of other types.
inline TransportError::Kind KindOf(const Error& e) {
  auto* t = As<TransportError>(e);
  return t ? t->kind() : TransportError::Kind::Other;
}

// A latch that stalled handlers wait on until the test (or its teardown) opens it, and a count
// of the handlers that have arrived at it.
class Gate {
 public:
  void Arrive() {
    std::lock_guard lock(mu_);
    ++arrived_;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until `n` handlers have arrived (at most 10 s); false on the time limit.
  bool WaitArrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= n; });
  }

 private:
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

// One request as the server saw it.
struct Seen {
  std::string method, path, body, remote_addr;
  std::multimap<std::string, std::string> params;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  bool Has(std::string_view name) const {
    for (auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return true;
    }
    return false;
  }
  std::string Get(std::string_view name) const {
    for (auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return {};
  }
};

// An httplib server on an ephemeral 127.0.0.1 port, run on a thread of its own. Destroy the
// clients that talk to it first, so that their idle connections do not hold its workers.
class TestServer {
 public:
  explicit TestServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : server_(std::move(server)) {
    server_->set_keep_alive_timeout(1);
  }
  ~TestServer() { Stop(); }

  httplib::Server& operator*() { return *server_; }
  httplib::Server* operator->() { return server_.get(); }

  void Start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void Stop() {
    gate.Open();
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string Url(std::string_view path, std::string_view host = "127.0.0.1",
                  std::string_view scheme = "http") const {
    return fmt::format("{}://{}:{}{}", scheme, host, port_, path);
  }

  // Records the request.
  void Record(const httplib::Request& req) {
    Seen s{req.method, req.path, req.body, req.remote_addr, {}, {}};
    s.params.insert(req.params.begin(), req.params.end());
    for (auto& [n, v] : req.headers) {
      // httplib adds these itself.
      if (n == "REMOTE_ADDR" || n == "REMOTE_PORT" || n == "LOCAL_ADDR" || n == "LOCAL_PORT") {
        continue;
      }
      s.headers.emplace_back(n, v);
    }
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  Seen last() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }

  Gate gate;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;  // guards seen_
  std::vector<Seen> seen_;
};

// A port on 127.0.0.1 that was free a moment ago.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Waits until something accepts connections on 127.0.0.1:port (at most 10 s).
inline bool WaitForPort(int port) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A child process, killed and reaped when destroyed.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  bool Start(std::vector<std::string> argv, const std::string& log_path) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

inline bool HaveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// A temporary folder removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "http-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Test PKI made with the openssl command: a CA, a server certificate for 127.0.0.1 and
// localhost, a client certificate, and a second CA that signed nothing used here.
struct Pki {
  fs::path dir;
  std::string ca_pem, other_ca_pem, client_cert_pem, client_key_pem, server_cert_pem;
  fs::path ca_file, server_cert, server_key;
  bool ok = false;
};

inline const Pki& TestPki() {
  static TempDir tmp;
  static const Pki pki = [] {
    Pki p;
    p.dir = tmp.path();
    std::string d = p.dir.string();
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    WriteFile(p.dir / "server.ext",
              "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n"
              "extendedKeyUsage=serverAuth\n");
    WriteFile(p.dir / "client.ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n");
    std::string script = fmt::format(
        "set -e; cd '{0}';"
        "openssl req -x509 {1} -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign;"
        "openssl req -x509 {1} -keyout other.key -out other.pem -days 2 -subj /CN=OtherCA"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign;"
        "openssl req {1} -keyout server.key -out server.csr -subj /CN=localhost;"
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out server.pem -days 2 -extfile server.ext;"
        "openssl req {1} -keyout client.key -out client.csr -subj /CN=client;"
        "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out client.pem -days 2 -extfile client.ext",
        d, ec);
    std::string cmd = "sh -c \"" + script + "\" >'" + d + "/openssl.log' 2>&1";
    if (std::system(cmd.c_str()) != 0) return p;
    p.ca_file = p.dir / "ca.pem";
    p.server_cert = p.dir / "server.pem";
    p.server_key = p.dir / "server.key";
    p.ca_pem = ReadFile(p.ca_file);
    p.other_ca_pem = ReadFile(p.dir / "other.pem");
    p.client_cert_pem = ReadFile(p.dir / "client.pem");
    p.client_key_pem = ReadFile(p.dir / "client.key");
    p.server_cert_pem = ReadFile(p.server_cert);
    p.ok = !p.ca_pem.empty() && !p.client_key_pem.empty();
    return p;
  }();
  return pki;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value.empty()) {
      unsetenv(name);
    } else {
      setenv(name, value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace base::http::testing
