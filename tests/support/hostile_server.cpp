#include "support/hostile_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <condition_variable>
#include <mutex>

namespace testsupport {

bool HostileConn::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stop_.stop_requested()) return false;
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void HostileConn::Stall() {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop_, [] { return false; });
}

HostileServer::HostileServer() {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

void HostileServer::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

void HostileServer::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    ::shutdown(listen_, SHUT_RDWR);  // wakes accept
    thread_.join();
  }
  if (listen_ >= 0) {
    ::close(listen_);
    listen_ = -1;
  }
}

std::string HostileServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void HostileServer::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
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
    const std::string path = sp2 == std::string::npos ? "" : head.substr(sp + 1, sp2 - sp - 1);
    HostileConn conn(fd, stop);
    if (auto it = handlers_.find(path); it != handlers_.end()) {
      it->second(conn);
    } else if (fallback_) {
      fallback_(conn);
    } else {
      (void)conn.Write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    ::close(fd);
  }
}

int64_t GzipRepeat::EncodedSize() const {
  return static_cast<int64_t>(head.size() + tail.size()) +
         static_cast<int64_t>(block.size()) * times;
}

bool GzipRepeat::WriteTo(HostileConn& c) const {
  if (!c.Write(head)) return false;
  for (int64_t i = 0; i < times; ++i) {
    if (!c.Write(block)) return false;
  }
  return c.Write(tail);
}

std::string GzipRepeat::Whole() const {
  std::string s = head;
  for (int64_t i = 0; i < times; ++i) s += block;
  return s + tail;
}

uint32_t RepeatedCrc32(std::string_view block, int64_t times) {
  const uLong one =
      crc32(0, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
  uLong whole = crc32(0, nullptr, 0);
  for (int64_t i = 0; i < times; ++i) {
    whole = crc32_combine(whole, one, static_cast<z_off_t>(block.size()));
  }
  return static_cast<uint32_t>(whole);
}

GzipRepeat MakeGzipRepeat(std::string_view block, int64_t times) {
  GzipRepeat g;
  g.times = times;
  g.blockSize = static_cast<int64_t>(block.size());
  // A gzip header with no name, no time and "unknown" as the system.
  g.head = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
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
  const uint32_t crc = RepeatedCrc32(block, times);
  const uint32_t size = static_cast<uint32_t>(static_cast<uint64_t>(block.size()) * times);
  for (uint32_t v : {crc, size}) {
    for (int i = 0; i < 4; ++i) g.tail.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  return g;
}

}  // namespace testsupport
