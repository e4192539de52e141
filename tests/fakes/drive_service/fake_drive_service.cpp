#include "fakes/drive_service/fake_drive_service.h"

#include <fmt/format.h>
#include <httplib.h>

#include <cctype>
#include <chrono>
#include <thread>

namespace fakes::drive_service {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string pathOf(const std::string& target) {
  std::string rest = target;
  if (auto scheme = rest.find("://"); scheme != std::string::npos && rest.front() != '/') {
    auto slash = rest.find('/', scheme + 3);
    rest = slash == std::string::npos ? "/" : rest.substr(slash);
  }
  return rest.substr(0, rest.find('?'));
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

struct FakeDriveService::Runner {
  httplib::Server& server;
  std::jthread thread;
  explicit Runner(httplib::Server& s) : server(s), thread([this] { server.listen_after_bind(); }) {}
  ~Runner() {
    // stop() only ends a loop that has started.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    server.stop();
  }
};

FakeDriveService::FakeDriveService() : server_(std::make_unique<httplib::Server>()) {
  // One request per connection, so that a pooled client's idle connection cannot hold up the
  // stop of the server.
  server_->set_keep_alive_max_count(1);
  default_.status = 599;
  default_.body = R"({"code":"NoScriptedReply","message":"the fake has no reply left"})";
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    r.path = pathOf(req.target);
    for (const auto& [name, value] : req.headers) r.headers.emplace(lower(name), value);
    r.body = req.body;
    Reply reply = next(std::move(r));
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(reply.body, reply.contentType);
  };
  server_->Post(".*", handler);
  server_->Get(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  port_ = server_->bind_to_any_port("127.0.0.1");
  runner_ = std::make_unique<Runner>(*server_);
}

FakeDriveService::~FakeDriveService() { runner_.reset(); }

std::string FakeDriveService::host() const { return fmt::format("127.0.0.1:{}", port_); }

void FakeDriveService::Script(std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  script_.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

void FakeDriveService::SetResponder(Responder responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

void FakeDriveService::SetDefault(Reply reply) {
  std::lock_guard lock(mu_);
  default_ = std::move(reply);
}

std::vector<RecordedRequest> FakeDriveService::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeDriveService::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void FakeDriveService::Clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
  script_.clear();
}

Reply FakeDriveService::next(RecordedRequest request) {
  Responder responder;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    responder = responder_;
  }
  if (responder) {
    if (std::optional<Reply> reply = responder(request)) return std::move(*reply);
  }
  std::lock_guard lock(mu_);
  if (script_.empty()) return default_;
  Reply reply = std::move(script_.front());
  script_.pop_front();
  return reply;
}

}  // namespace fakes::drive_service
