// A loopback HTTP server that answers as a hostile or broken peer would: each path has a
// handler that writes raw bytes (status line, headers, body) to the connection, so replies can
// be cut short, corrupt, contradictory or enormous. One connection is served at a time and
// closed after its reply.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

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
  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      if (stop_.stop_requested()) return false;
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  std::stop_token stop_;
};

class HostileServer {
 public:
  using Handler = std::function<void(HostileConn&)>;

  HostileServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(listen_, 16) == 0) {
      socklen_t len = sizeof a;
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
  }
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;
  ~HostileServer() { Stop(); }

  // Handlers are added before Start.
  void On(const std::string& path, Handler h) { handlers_[path] = std::move(h); }

  void Start() {
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  void Stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    ::shutdown(listen_, SHUT_RDWR);  // wakes accept
    thread_.join();
    ::close(listen_);
  }

  int port() const { return port_; }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      // "GET /path HTTP/1.1": the path is the second word.
      const size_t sp = head.find(' ');
      const size_t sp2 = sp == std::string::npos ? sp : head.find(' ', sp + 1);
      std::string path = sp2 == std::string::npos ? "" : head.substr(sp + 1, sp2 - sp - 1);
      HostileConn conn(fd, stop);
      if (auto it = handlers_.find(path); it != handlers_.end()) {
        it->second(conn);
      } else {
        conn.Write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      }
      ::close(fd);
    }
  }

  int listen_ = -1;
  int port_ = 0;
  std::map<std::string, Handler> handlers_;
  std::jthread thread_;
};

// One gzip stream of `block` repeated `times` times, in pieces small enough to hold however
// large the decoded body: the block is compressed once with a full flush (so it refers to
// nothing before it) and its bytes repeated; the tail holds the final block and the trailer
// (CRC-32 and length) of the whole.
struct GzipRepeat {
  std::string head, block, tail;
  int64_t times = 0;
  int64_t DecodedSize(size_t block_size) const { return static_cast<int64_t>(block_size) * times; }
  int64_t EncodedSize() const {
    return static_cast<int64_t>(head.size() + tail.size()) +
           static_cast<int64_t>(block.size()) * times;
  }
  // Writes the whole stream; false when the peer went away.
  bool WriteTo(HostileConn& c) const {
    if (!c.Write(head)) return false;
    for (int64_t i = 0; i < times; ++i) {
      if (!c.Write(block)) return false;
    }
    return c.Write(tail);
  }
  std::string Whole() const {
    std::string s = head;
    for (int64_t i = 0; i < times; ++i) s += block;
    return s + tail;
  }
};

inline GzipRepeat MakeGzipRepeat(std::string_view block, int64_t times) {
  GzipRepeat g;
  g.times = times;
  g.head = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  auto run = [&](std::string_view in, int flush) {
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char buf[64 * 1024];
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    return out;
  };
  g.block = run(block, Z_FULL_FLUSH);
  g.tail = run({}, Z_FINISH);
  deflateEnd(&z);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(block.data()), block.size());
  uLong whole = crc32(0, nullptr, 0);
  for (int64_t i = 0; i < times; ++i) whole = crc32_combine(whole, crc, block.size());
  const uint32_t size = static_cast<uint32_t>(static_cast<uint64_t>(block.size()) * times);
  for (uint32_t v : {static_cast<uint32_t>(whole), size}) {
    for (int i = 0; i < 4; ++i) g.tail.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  return g;
}

}  // namespace testsupport
