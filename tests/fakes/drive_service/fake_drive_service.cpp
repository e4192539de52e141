/*
 * Runs an HTTP server whose handler turns a request into a record, takes the next reply for it and
 * writes that reply out. The server's threads and the test meet in the members guarded by mu_,
 * which next() updates for each request and the public methods read or replace. A test scripts its
 * replies, points a client at host() or proxyURL(), and then looks at Requests().
 */
#include "fakes/drive_service/fake_drive_service.h"

#include "base/text/text.h"
#include "support/test_server.h"

namespace fakes::drive_service {

namespace {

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

FakeDriveService::FakeDriveService()
    // One request per connection, so that a pooled client's idle connection cannot hold up the
    // stop of the server.
    : server_(std::make_unique<testsupport::TestServer>(
          testsupport::TestServer::Connections::OneRequestEach)) {
  default_.status = 599;
  default_.body = R"({"code":"NoScriptedReply","message":"the fake has no reply left"})";
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    r.path = pathOf(req.target);
    // emplace keeps the value it meets first when a header is repeated.
    for (const auto& [name, value] : req.headers)
      r.headers.emplace(base::text::ToLower(name), value);
    r.body = req.body;
    Reply reply = next(std::move(r));
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(reply.body, reply.contentType);
  };
  server_->server().Post(".*", handler);
  server_->server().Get(".*", handler);
  server_->server().Put(".*", handler);
  // Starts last, since requests can reach the handler from here on.
  server_->Start();
}

FakeDriveService::~FakeDriveService() { server_.reset(); }

int FakeDriveService::port() const { return server_->port(); }

std::string FakeDriveService::host() const { return server_->host(); }

void FakeDriveService::Script(std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  script_.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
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

// The default reply stays as it was set.
void FakeDriveService::Clear() {
  std::lock_guard lock(mu_);
  requests_.clear();
  script_.clear();
}

Reply FakeDriveService::next(RecordedRequest request) {
  std::lock_guard lock(mu_);
  // One lock covers the record and the choice of reply, so parallel requests take replies in the
  // order they are recorded.
  requests_.push_back(std::move(request));
  if (script_.empty()) return default_;
  Reply reply = std::move(script_.front());
  script_.pop_front();
  return reply;
}

}  // namespace fakes::drive_service
