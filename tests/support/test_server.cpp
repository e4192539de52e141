/*
 * Runs an httplib server on a thread of its own and keeps a copy of the requests that handlers
 * pass to Record. The constructor binds the port, Start runs the accept loop, and Stop opens the
 * gate, ends the loop and joins the thread. Handlers run on httplib's worker threads while the
 * test reads from its own, so the request list and the gate each have a mutex.
 */
#include "support/test_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <chrono>

namespace testsupport {

std::optional<std::string> Received::Header(std::string_view name) const {
  auto it = headers.find(std::string(name));  // httplib compares names regardless of case
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

bool Received::HasExactName(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return true;
  }
  return false;
}

void Gate::Arrive() {
  std::lock_guard lock(mu_);
  ++arrived_;
  cv_.notify_all();
}

void Gate::Wait() {
  std::unique_lock lock(mu_);
  // The predicate makes the order harmless: after Open, a later Wait returns at once, and open_ is
  // not reset.
  cv_.wait(lock, [&] { return open_; });
}

void Gate::Open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

bool Gate::WaitArrived(int n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= n; });
}

TestServer::TestServer(Connections connections)
    : TestServer(std::make_unique<httplib::Server>(), connections) {}

TestServer::TestServer(std::unique_ptr<httplib::Server> server, Connections connections)
    : server_(std::move(server)) {
  // A maximum of 1 closes the connection after its first response; the other branch limits how
  // long an idle connection holds a worker.
  if (connections == Connections::OneRequestEach) {
    server_->set_keep_alive_max_count(1);
  } else {
    server_->set_keep_alive_timeout(1);
  }
  // Binding here rather than in Start makes port_ known early, so host and Url work before the
  // server runs.
  port_ = server_->bind_to_any_port("127.0.0.1");
  EXPECT_GT(port_, 0) << "the test server could not bind a loopback port";
}

void TestServer::Start() {
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() before the loop runs would be lost and the join would hang: wait until it runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(server_->is_running()) << "the test server did not start";
}

void TestServer::Stop() {
  // This must precede the join: a handler still blocked in gate.Wait would keep its worker busy
  // and the join would not return. The joinable test lets Stop run before Start, or a second time
  // from the destructor.
  gate.Open();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string TestServer::host() const { return fmt::format("127.0.0.1:{}", port_); }

std::string TestServer::Url(std::string_view path, std::string_view host,
                            std::string_view scheme) const {
  return fmt::format("{}://{}:{}{}", scheme, host, port_, path);
}

void TestServer::Record(const httplib::Request& req) {
  Received r{req.method, req.path, req.target, req.body, req.remote_addr, {}, {}};
  r.params.insert(req.params.begin(), req.params.end());
  for (const auto& [n, v] : req.headers) {
    // httplib adds these itself.
    if (n == "REMOTE_ADDR" || n == "REMOTE_PORT" || n == "LOCAL_ADDR" || n == "LOCAL_PORT") {
      continue;
    }
    r.headers.emplace(n, v);
  }
  std::lock_guard lock(mu_);
  received_.push_back(std::move(r));
}

void TestServer::Serve(const std::string& pattern, int status, std::string body) {
  // body is captured by value because the handler outlives this call.
  auto handler = [this, status, body](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    res.status = status;
    res.set_content(body, "text/plain");
  };
  server_->Get(pattern, handler);
  server_->Post(pattern, handler);
  server_->Put(pattern, handler);
  server_->Delete(pattern, handler);
  server_->Patch(pattern, handler);
}

std::vector<Received> TestServer::received() const {
  std::lock_guard lock(mu_);
  // The copy is made under the lock, so the caller can walk it while handlers go on recording.
  return received_;
}

Received TestServer::last() const {
  std::lock_guard lock(mu_);
  return received_.empty() ? Received{} : received_.back();
}

}  // namespace testsupport
