// A loopback HTTP(S) server for tests: httplib on an ephemeral 127.0.0.1 port, served on a
// thread of its own that the object stops and joins; it records the requests it is told to
// record, and holds a gate for handlers that must stall until the test lets them go.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// One request as the server saw it.
struct Received {
  std::string method;
  std::string path;    // without the query
  std::string target;  // the request target as sent: path and query, or an absolute URL
  std::string body;
  std::string remoteAddr;
  std::multimap<std::string, std::string> params;  // decoded query parameters
  httplib::Headers headers;                        // names as sent, found regardless of case

  bool Has(std::string_view name) const { return Header(name).has_value(); }
  std::optional<std::string> Header(std::string_view name) const;
  // Whether a header line with exactly this name (letter case included) arrived.
  bool HasExactName(std::string_view name) const;
};

// A latch that stalled handlers wait on until the test (or the server's Stop) opens it, and a
// count of the handlers that have arrived at it.
class Gate {
 public:
  void Arrive();
  void Wait();
  void Open();
  // Waits until `n` handlers have arrived (at most 10 s); false on the time limit.
  bool WaitArrived(int n);

 private:
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

class TestServer {
 public:
  enum class Connections {
    // Connections stay open between requests for a second (tests of connection reuse).
    KeepAlive,
    // One request per connection: a pooled client's idle connection cannot hold up Stop.
    OneRequestEach,
  };

  // Bound to its port at once (connections queue), serving from Start. Give an
  // httplib::SSLServer for TLS.
  explicit TestServer(Connections connections = Connections::KeepAlive);
  explicit TestServer(std::unique_ptr<httplib::Server> server,
                      Connections connections = Connections::KeepAlive);
  ~TestServer() { Stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Register handlers on the server before Start.
  httplib::Server& server() { return *server_; }
  httplib::Server& operator*() { return *server_; }
  httplib::Server* operator->() { return server_.get(); }

  // Serves the handlers registered so far; returns once the loop runs.
  void Start();
  // Opens the gate, stops the loop and joins its thread. Destroy the clients that talk to the
  // server first, so that their kept-alive connections do not hold its workers.
  void Stop();

  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string host() const;
  std::string Url(std::string_view path, std::string_view host = "127.0.0.1",
                  std::string_view scheme = "http") const;

  // Records the request; for handlers of the test's own.
  void Record(const httplib::Request& req);
  // Records every request to `pattern` (any method) and answers with `status` and `body`.
  void Serve(const std::string& pattern, int status = 200, std::string body = "ok");

  std::vector<Received> received() const;
  // The last request recorded; an empty one when there is none.
  Received last() const;

  Gate gate;

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  mutable std::mutex mu_;  // guards received_
  std::vector<Received> received_;
  std::thread thread_;
};

}  // namespace testsupport
