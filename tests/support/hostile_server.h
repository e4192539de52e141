// A loopback HTTP server that answers as a hostile or broken peer would: each path has a
// handler that writes raw bytes (status line, headers, body) to the connection, so replies can
// be cut short, corrupt, contradictory or enormous. One connection is served at a time, on a
// thread the object stops and joins, and closed after its reply.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace testsupport {

// The connection of one request, as a handler writes to it.
class HostileConn {
 public:
  HostileConn(int fd, std::stop_token stop) : fd_(fd), stop_(std::move(stop)) {}
  // Writes all of `bytes`; false once the peer is gone or the server stops.
  bool Write(std::string_view bytes);
  // Answers nothing and holds the connection open until the server stops: a peer that took the
  // request and stalls.
  void Stall();

 private:
  int fd_;
  std::stop_token stop_;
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
  void Start();
  void Stop();

  int port() const { return port_; }
  std::string Url(std::string_view path) const;

 private:
  void serve(std::stop_token stop);

  int listen_ = -1;
  int port_ = 0;
  std::map<std::string, Handler> handlers_;
  Handler fallback_;
  std::jthread thread_;
};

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
