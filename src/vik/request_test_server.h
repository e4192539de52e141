// Test helpers for the request runtime: a loopback HTTP server that records what it receives,
// a listener that records progress events, and a sink for debug lines.
#pragma once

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
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "debug/debug.h"
#include "vik/request.h"
#include "vik/utils/progress.h"

namespace vik::testing {

// What the server received, one entry per request.
struct Received {
  std::string method;
  std::string target;  // raw request target: path and query as sent
  std::string body;
  httplib::Headers headers;  // names as sent
  std::string remoteAddr;

  // Whether a header line with exactly this name (letter case included) arrived.
  bool HasExactName(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return true;
    }
    return false;
  }
  std::optional<std::string> Header(const std::string& name) const {
    auto it = headers.find(name);  // case-insensitive
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

class TestServer {
 public:
  // Bound (connections queue) but not serving until Start.
  // One request per connection: an idle kept-alive connection of a pooled client would hold
  // the server's stop for its keep-alive time.
  TestServer() : port_(bindAndConfigure(server_)) {}
  ~TestServer() {
    if (!thread_.joinable()) return;
    // stop() only ends a loop that has started.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    server_.stop();
  }
  // Serves the handlers registered so far.
  void Start() {
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  httplib::Server& server() { return server_; }
  int port() const { return port_; }
  std::string host() const { return fmt::format("127.0.0.1:{}", port_); }

  // Records every request to `pattern` (any method) and answers with `status` and `body`.
  // Register handlers before Start.
  void Record(const std::string& pattern, int status = 200, std::string body = "ok") {
    auto handler = [this, status, body](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        received_.push_back(
            Received{req.method, req.target, req.body, req.headers, req.remote_addr});
      }
      res.status = status;
      res.set_content(body, "text/plain");
    };
    server_.Get(pattern, handler);
    server_.Post(pattern, handler);
    server_.Put(pattern, handler);
    server_.Delete(pattern, handler);
    server_.Patch(pattern, handler);
  }

  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  static int bindAndConfigure(httplib::Server& s) {
    s.set_keep_alive_max_count(1);
    return s.bind_to_any_port("127.0.0.1");
  }

  httplib::Server server_;
  int port_;
  mutable std::mutex mu_;  // guards received_
  std::vector<Received> received_;
  std::jthread thread_;  // last: joined first, while the members it uses still live
};

class RecordingListener final : public utils::ProgressListener {
 public:
  void ProgressChanged(const utils::ProgressEvent& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  std::vector<utils::ProgressEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;  // guards events_
  std::vector<utils::ProgressEvent> events_;
};

// Captures debug lines while alive and turns the runtime's printer on.
class DebugLines {
 public:
  DebugLines() : savedPrint_(debug::hookPrint), savedPrinter_(debugLog()) {
    debug::hookPrint = [this](std::string_view s) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(s);
    };
    debugLog() = debug::Printer(true);
  }
  ~DebugLines() {
    debugLog() = savedPrinter_;
    debug::hookPrint = savedPrint_;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Contains(const std::string& line) const {
    for (const auto& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
  std::function<void(std::string_view)> savedPrint_;
  debug::Printer savedPrinter_;
};

// A loopback port that nothing listens on at the moment of the call.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Whether something accepts connections on 127.0.0.1:port within `limit`.
inline bool waitListening(int port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // poll interval
  }
  return false;
}

// A helper program (proxy) run for one test; its output goes to /dev/null. Ended and reaped
// when the object goes.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace vik::testing
