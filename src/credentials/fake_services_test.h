// Test helpers of the credentials library: a loopback HTTP server standing in for the metadata
// and token services, a capture of the debug lines, and a guard for environment variables.
#pragma once

#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace credentials::testing {

struct Received {
  std::string path;
  std::map<std::string, std::string> params;  // decoded query parameters
  httplib::Headers headers;
};

struct Reply {
  int status = 200;
  std::string body;
};

// Serves every GET on 127.0.0.1 with the reply that `answer` gives and records the request.
class FakeService {
 public:
  using Answer = std::function<Reply(const Received&)>;

  FakeService() : port_(server_.bind_to_any_port("127.0.0.1")) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Received r{req.path, {}, req.headers};
      for (const auto& [k, v] : req.params) r.params[k] = v;
      Answer answer;
      std::vector<std::pair<std::string, std::string>> headers;
      {
        std::lock_guard lock(mu_);
        received_.push_back(r);
        answer = answer_;
        headers = replyHeaders_;
      }
      Reply reply = answer ? answer(r) : Reply{404, "no answer set"};
      res.status = reply.status;
      for (const auto& [name, value] : headers) res.set_header(name, value);
      res.set_content(reply.body, "application/json");
    });
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
  }
  ~FakeService() {
    // stop() only ends a loop that has started.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    server_.stop();
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  void SetAnswer(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  void SetReply(int status, std::string body) {
    SetAnswer([status, body](const Received&) { return Reply{status, body}; });
  }
  // Headers every reply carries beside Content-Type.
  void SetReplyHeaders(std::vector<std::pair<std::string, std::string>> headers) {
    std::lock_guard lock(mu_);
    replyHeaders_ = std::move(headers);
  }
  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return received_.size();
  }

 private:
  httplib::Server server_;
  int port_;
  mutable std::mutex mu_;  // guards answer_, replyHeaders_ and received_
  Answer answer_;
  std::vector<std::pair<std::string, std::string>> replyHeaders_;
  std::vector<Received> received_;
  std::jthread thread_;
};

// Sets or unsets environment variables for one scope and puts the old values back.
class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void Set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A private temporary folder (0700), removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "credentials-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `name` in the folder (mode 0600) and returns the file's path.
  std::string Write(const std::string& name, const std::string& content) const {
    auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    std::filesystem::permissions(
        p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

// The debug lines of the library, captured for the whole test binary (see the environment in
// do_action_test.cpp, which switches the "credential" printer on before any test runs).
std::vector<std::string> TakeDebugLines();

}  // namespace credentials::testing
