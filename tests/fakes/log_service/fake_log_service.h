// A fake log service on loopback for tests: it takes log-store writes (also when a client uses
// it as its HTTP proxy, as clients do for address endpoints), records each request, unpacks the
// LZ4 body and decodes the log group, and answers with scripted replies (200 by default). It can
// be stopped and started again on the same port, to play a service that is down for a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logservice-sdk/log_pb.h"

namespace httplib {
class Server;
}

namespace fakes::log_service {

struct ReceivedRequest {
  std::string method;
  std::string target;  // as sent: a path with its query, or an absolute URL through the proxy
  std::string path;    // without scheme, host and query
  std::string query;   // after "?", as sent
  std::map<std::string, std::string> headers;    // names lower-cased
  std::string body;                              // as sent
  std::optional<logservicesdk::LogGroup> group;  // decoded when the body could be read
  std::string decodeError;

  std::string Header(const std::string& lowerName) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string contentType = "application/json";
  // Set: the reply announces the whole body's length but sends only its first `cutAfter`
  // bytes and then drops the connection, as a peer that goes away mid-reply.
  std::optional<size_t> cutAfter{};
};

class FakeLogService {
 public:
  // Listens on an ephemeral port of 127.0.0.1 and serves on a thread of its own.
  FakeLogService();
  ~FakeLogService();
  FakeLogService(const FakeLogService&) = delete;
  FakeLogService& operator=(const FakeLogService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string endpoint() const;

  // Stops listening (connections are refused) / listens again on the same port.
  void Stop();
  void Start();

  // Replies for the next requests, in order; then the default reply (200, empty body).
  void Script(std::vector<Reply> replies);
  void SetDefault(Reply reply);
  // Decides the reply of a request before the script does; nullopt leaves it to the script.
  void SetJudge(std::function<std::optional<Reply>(const ReceivedRequest&)> judge);

  std::vector<ReceivedRequest> Requests() const;
  size_t RequestCount() const;
  // Records in the groups of requests answered 200.
  size_t AcceptedRecords() const;
  // Waits until AcceptedRecords() reaches `n`; false when `timeout` passed first.
  bool WaitForAcceptedRecords(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Runner;
  Reply handle(ReceivedRequest request);
  void listen();

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  mutable std::mutex mu_;  // guards everything below; cv_ tells waiters that counts changed
  mutable std::condition_variable cv_;
  std::deque<Reply> script_;
  Reply default_;
  std::function<std::optional<Reply>(const ReceivedRequest&)> judge_;
  std::vector<ReceivedRequest> requests_;
  size_t accepted_ = 0;
  std::unique_ptr<Runner> runner_;  // last: stopped first, while the members it uses live
};

}  // namespace fakes::log_service
