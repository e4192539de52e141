/*
 * Serves log writes over HTTP: the handler splits the target, decodes the body into a log group,
 * and passes the request to handle(), which picks the reply, updates the counts and wakes waiters.
 * The listening server and its thread can be torn down and rebuilt by Stop() and Start(), while
 * the port, script, judge, records and counts live on in the object. A body that cannot be decoded
 * is still recorded and answered; it just has a decodeError and no group.
 */
#include "fakes/log_service/fake_log_service.h"

#include <fmt/format.h>
#include <httplib.h>
#include <lz4.h>

#include <algorithm>
#include <cctype>
#include <thread>

namespace fakes::log_service {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void splitTarget(const std::string& target, std::string& path, std::string& query) {
  std::string rest = target;
  if (auto scheme = rest.find("://"); scheme != std::string::npos && rest.front() != '/') {
    auto slash = rest.find('/', scheme + 3);
    rest = slash == std::string::npos ? "/" : rest.substr(slash);
  }
  auto q = rest.find('?');
  path = rest.substr(0, q);
  query = q == std::string::npos ? "" : rest.substr(q + 1);
}

// Fills either r.group or r.decodeError and leaves r.body as sent. A body without the lz4 header
// is parsed as it is.
void decodeBody(ReceivedRequest& r) {
  std::string raw = r.body;
  if (r.Header("x-log-compresstype") == "lz4") {
    long long size = 0;
    try {
      // A missing header reads as an empty string, on which stoll throws, so it ends up here as a
      // bad size too.
      size = std::stoll(r.Header("x-log-bodyrawsize"));
    } catch (...) {
      r.decodeError = "bad x-log-bodyrawsize";
      return;
    }
    raw.assign(static_cast<size_t>(size), '\0');
    int n = LZ4_decompress_safe(r.body.data(), raw.data(), static_cast<int>(r.body.size()),
                                static_cast<int>(size));
    // LZ4 returns a negative number for a malformed block and the decoded length otherwise. A
    // block that decodes to 90 bytes under a declared 100 is therefore an error as well.
    if (n != size) {
      r.decodeError = "lz4 block does not decode to x-log-bodyrawsize bytes";
      return;
    }
  }
  logservicesdk::LogGroup g;
  if (auto err = logservicesdk::Unmarshal(g, raw)) {
    r.decodeError = err.Text();
    return;
  }
  r.group = std::move(g);
}

}  // namespace

std::string ReceivedRequest::Header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

struct FakeLogService::Runner {
  httplib::Server& server;
  std::jthread thread;
  // The thread is declared after the server reference because it uses it at once. It is also what
  // joins: the jthread is destroyed after the destructor's body has called stop().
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

FakeLogService::FakeLogService() { listen(); }

FakeLogService::~FakeLogService() { runner_.reset(); }

void FakeLogService::listen() {
  server_ = std::make_unique<httplib::Server>();
  // One request per connection, so that a client's idle connection cannot hold up a stop.
  server_->set_keep_alive_max_count(1);
  // 64 << 20 is 67,108,864 bytes; httplib refuses a larger body itself, so it is never recorded.
  server_->set_payload_max_length(64 << 20);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    ReceivedRequest r;
    r.method = req.method;
    r.target = req.target;
    splitTarget(req.target, r.path, r.query);
    for (const auto& [name, value] : req.headers) r.headers.emplace(lower(name), value);
    r.body = req.body;
    decodeBody(r);
    Reply reply = handle(std::move(r));
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (!reply.cutAfter) {
      res.set_content(reply.body, reply.contentType);
      return;
    }
    // A provider that gives up after the cut makes the server drop the connection there.
    const size_t whole = reply.body.size();
    const size_t cut = std::min(*reply.cutAfter, whole);
    res.set_content_provider(
        whole, reply.contentType,
        [body = std::move(reply.body), cut](size_t offset, size_t length, httplib::DataSink& sink) {
          if (offset >= cut) return false;
          sink.write(body.data() + offset, std::min(length, cut - offset));
          return true;
        });
  };
  server_->Post(".*", handler);
  server_->Get(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  // Zero means the first start; a later one must reuse the port, since clients hold the old
  // endpoint.
  if (port_ == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    // The port was ours a moment ago; another process may take it meanwhile, which a test
    // then sees as a failure to come back.
    for (int i = 0; i < 100 && !server_->bind_to_port("127.0.0.1", port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  runner_ = std::make_unique<Runner>(*server_);
}

void FakeLogService::Stop() {
  // The thread runs inside the server, so it must be joined before the server is destroyed.
  runner_.reset();
  server_.reset();
}

void FakeLogService::Start() {
  if (!server_) listen();
}

std::string FakeLogService::endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FakeLogService::Script(std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  script_.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

void FakeLogService::SetDefault(Reply reply) {
  std::lock_guard lock(mu_);
  default_ = std::move(reply);
}

void FakeLogService::SetJudge(std::function<std::optional<Reply>(const ReceivedRequest&)> judge) {
  std::lock_guard lock(mu_);
  judge_ = std::move(judge);
}

std::vector<ReceivedRequest> FakeLogService::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeLogService::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

size_t FakeLogService::AcceptedRecords() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

bool FakeLogService::WaitForAcceptedRecords(size_t n, std::chrono::milliseconds timeout) const {
  // Requests from before the call count too, as the totals run from the construction of the fake.
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return accepted_ >= n; });
}

bool FakeLogService::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

Reply FakeLogService::handle(ReceivedRequest request) {
  std::lock_guard lock(mu_);
  std::optional<Reply> reply;
  // The judge runs with mu_ held, so it must not call methods of this fake that lock it, such as
  // RequestCount(). When it answers, the script is not advanced and its front reply waits for the
  // next request.
  if (judge_) reply = judge_(request);
  if (!reply && !script_.empty()) {
    reply = std::move(script_.front());
    script_.pop_front();
  }
  if (!reply) reply = default_;
  // Only a status of exactly 200 counts, and it counts even if cutAfter keeps the client from
  // reading the whole reply.
  if (reply->status == 200 && request.group) accepted_ += request.group->Logs.size();
  requests_.push_back(std::move(request));
  cv_.notify_all();
  return *reply;
}

}  // namespace fakes::log_service
