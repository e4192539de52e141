// A loopback HTTP server that answers as a hostile or broken peer would: each path has a
// handler that writes raw bytes (status line, headers, body) to the connection, so replies can
// be cut short, corrupt, contradictory or enormous. One connection is served at a time, on a
// thread the object stops and joins, and closed after its reply unless its handler keeps it
// open for the next request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace testsupport {

class HostileServer;

// The connection of one request, as a handler writes to it.
class HostileConn {
 public:
  // Made by the server for each request it reads; `buffered` holds what came beyond the head.
  HostileConn(int fd, std::stop_token stop, HostileServer* server = nullptr, int request = 1,
              std::string head = {}, std::string* buffered = nullptr)
      : fd_(fd),
        stop_(std::move(stop)),
        server_(server),
        request_(request),
        head_(std::move(head)),
        buffered_(buffered) {}
  // Writes all of `bytes`; false once the peer is gone or the server stops.
  bool Write(std::string_view bytes);
  // Writes `bytes` at `rate` bytes a second, in pieces of a thirty-second of a second's worth
  // (at least one byte): a slow link.
  bool WriteAt(std::string_view bytes, int64_t rate);
  // Reads and drops the next `n` bytes of the request body at `rate` bytes a second, or as fast
  // as they come when `rate` is 0; the bytes that came with the head go first, at once. False
  // once the peer is gone or the server stops.
  bool ReadAt(int64_t n, int64_t rate);
  // Body bytes that came with the head and are not read yet.
  int64_t Early() const { return buffered_ ? static_cast<int64_t>(buffered_->size()) : 0; }
  // Answers nothing and holds the connection open until the server stops: a peer that took the
  // request and stalls.
  void Stall();
  // Waits until the test calls HostileServer::Release (or the server stops), the connection
  // open and idle: a peer that closes a kept-alive connection when it is told to.
  void Hold();
  // Reads the request's body, by its Content-Length: for a handler that answers once the whole
  // request came.
  std::string ReadBody();
  // Keeps the connection open after this handler: the server reads the next request from it
  // (the body of this one dropped unless the handler read it) and hands it to its handler,
  // until the peer closes it.
  void KeepOpen() { keepOpen_ = true; }
  bool keptOpen() const { return keepOpen_; }
  bool bodyRead() const { return bodyRead_; }
  // Which request of its connection this is: 1 for the first.
  int RequestNumber() const { return request_; }

 private:
  // Waits until `t`; false when the server stops first.
  bool waitUntil(std::chrono::steady_clock::time_point t);

  int fd_;
  std::stop_token stop_;
  HostileServer* server_;
  int request_;
  std::string head_;
  std::string* buffered_;
  bool keepOpen_ = false;
  bool bodyRead_ = false;
};

class HostileServer {
 public:
  using Handler = std::function<void(HostileConn&)>;

  // Bound to an ephemeral 127.0.0.1 port at once; serving from Start.
  HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;
  ~HostileServer() { Stop(); }

  // Handlers are added before Start; a path without one goes to the fallback, or answers 404
  // when there is none. (A request through a proxy names an absolute URL as its path.)
  void On(const std::string& path, Handler h) { handlers_[path] = std::move(h); }
  void OnAnyOtherPath(Handler h) { fallback_ = std::move(h); }
  // Gives the connections the smallest receive buffer the system allows (call before Start): a
  // handler that reads slowly then takes the request's bytes off the network no faster than it
  // reads them, as a slow link would, instead of its system holding a whole window at once.
  void SmallReceiveBuffer();
  void Start();
  void Stop();
  // Lets every handler in HostileConn::Hold go on, and each later one pass at once.
  void Release();

  int port() const { return port_; }
  std::string Url(std::string_view path) const;

 private:
  friend class HostileConn;
  void serve(std::stop_token stop);
  // Appends the next bytes the peer sends on `fd`; false once it closed or the server stops.
  bool receive(int fd, std::string& into, std::stop_token stop);
  // The head of the next request on `fd`, whose first bytes may be in `buffered`, which then
  // holds what came beyond it; what came of a head the peer cut short; nullopt when nothing came.
  std::optional<std::string> readHead(int fd, std::string& buffered, std::stop_token stop);
  // Reads the body of the request with `head`, by its Content-Length, from `buffered` and the
  // connection; what came beyond it stays in `buffered`.
  std::string readBody(int fd, const std::string& head, std::string& buffered,
                       std::stop_token stop);
  void waitReleased(std::stop_token stop);

  int listen_ = -1;
  int wake_ = -1;  // an eventfd that Stop signals, waking a wait for a request
  int port_ = 0;
  std::map<std::string, Handler> handlers_;
  Handler fallback_;
  std::mutex mu_;  // guards released_
  std::condition_variable_any released_cv_;
  bool released_ = false;
  std::jthread thread_;
};

// A listening socket on an ephemeral 127.0.0.1 port that never accepts: the kernel completes
// TCP connects and takes the request's first bytes, and nobody answers, neither a request nor a
// TLS handshake. Close (or the destructor) resets the connections that wait on it.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener() { Close(); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  int fd() const { return fd_; }
  // "127.0.0.1:<port>".
  std::string host() const;
  void Close();

  // Runs `call` on a thread of its own and waits at most `deadline` for it; a call still waiting
  // then is made to return by closing the listener. Gives the call's result, and true when it
  // had to be ended so.
  template <class F>
  auto Await(F call, std::chrono::milliseconds deadline) -> std::pair<decltype(call()), bool> {
    auto result = std::async(std::launch::async, std::move(call));
    const bool ended = result.wait_for(deadline) != std::future_status::ready;
    if (ended) Close();
    return {result.get(), ended};
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A handler that reads the request, sends the head of a reply of `status` (such as
// "201 Created") and `json` at once, and then `json` at `rate` bytes a second: a service whose
// reply trickles.
HostileServer::Handler TricklingJsonReply(std::string status, std::string json, int64_t rate);

// One gzip stream of `block` repeated `times` times, in pieces small enough to hold however
// large the decoded body: the block is compressed once with a full flush (so it refers to
// nothing before it) and its bytes repeated; the tail holds the final block and the trailer
// (CRC-32 and length) of the whole.
struct GzipRepeat {
  std::string head, block, tail;
  int64_t times = 0;
  int64_t blockSize = 0;  // decoded

  int64_t DecodedSize() const { return blockSize * times; }
  int64_t EncodedSize() const;
  // Writes the whole stream; false when the peer went away.
  bool WriteTo(HostileConn& c) const;
  // The whole stream in memory (for small ones).
  std::string Whole() const;
};

GzipRepeat MakeGzipRepeat(std::string_view block, int64_t times);

// The CRC-32 of `block` repeated `times` times.
uint32_t RepeatedCrc32(std::string_view block, int64_t times);

}  // namespace testsupport
