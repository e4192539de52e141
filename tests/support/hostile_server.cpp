/*
 * Plays a badly behaved HTTP server on loopback, with a single thread that serves one connection
 * at a time. serve() reads a request head, finds the handler for its path and hands it a
 * HostileConn, through which the handler writes raw bytes, trickles, stalls or holds. The
 * constructor already binds, so the port is known before Start(). The thread reads handlers_ and
 * fallback_ without a lock, so set them before Start(). Blocking waits watch the stop token or the
 * wake descriptor so that Stop() can join. GzipRepeat supplies large compressed bodies from one
 * small repeated block.
 */
#include "support/hostile_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>

namespace testsupport {

bool HostileConn::Write(std::string_view bytes) {
  // send may take part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns a
  // closed peer into an error instead of a SIGPIPE that would end the test process.
  while (!bytes.empty()) {
    if (stop_.stop_requested()) return false;
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Nobody notifies this local condition variable and its predicate stays false, so the wait ends at
// `t` or on a stop; false means stop.
bool HostileConn::waitUntil(std::chrono::steady_clock::time_point t) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop_, t, [] { return false; });
  return !stop_.stop_requested();
}

bool HostileConn::WriteAt(std::string_view bytes, int64_t rate) {
  // A piece is 1/32 of a second's worth. At rate 3200 that is 100 bytes, and the second piece is
  // due at 100 * 1'000'000 / 3200 = 31'250 us. Due times count from the start, so a late piece
  // does not delay those after it. Rates below 1 count as 1.
  const size_t piece = static_cast<size_t>(std::max<int64_t>(1, rate / 32));
  const auto start = std::chrono::steady_clock::now();
  for (size_t sent = 0; sent < bytes.size();) {
    const auto due = start + std::chrono::microseconds(static_cast<int64_t>(sent) * 1'000'000 /
                                                       std::max<int64_t>(1, rate));
    if (!waitUntil(due)) return false;
    const size_t n = std::min(piece, bytes.size() - sent);
    if (!Write(bytes.substr(sent, n))) return false;
    sent += n;
  }
  return true;
}

bool HostileConn::ReadAt(int64_t n, int64_t rate) {
  bodyRead_ = true;  // the server does not read it again
  int64_t fromEarly = 0;
  // Body bytes that arrived with the head are taken first and without pacing: with n = 30 and 10
  // buffered, 20 are read from the socket.
  if (buffered_) {
    fromEarly = std::min<int64_t>(n, static_cast<int64_t>(buffered_->size()));
    buffered_->erase(0, static_cast<size_t>(fromEarly));
  }
  const int64_t piece = rate > 0 ? std::max<int64_t>(1, rate / 32) : 64 * 1024;
  const auto start = std::chrono::steady_clock::now();
  char buf[64 * 1024];
  for (int64_t got = 0; got < n - fromEarly;) {
    if (rate > 0 && !waitUntil(start + std::chrono::microseconds(got * 1'000'000 / rate))) {
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice a stop while the peer sends nothing; a timeout leaves
    // revents 0 and goes round again.
    if (::poll(&p, 1, 50) < 0 || stop_.stop_requested()) return false;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const size_t want = static_cast<size_t>(std::min(piece, n - fromEarly - got));
    const ssize_t r = ::recv(fd_, buf, std::min(want, sizeof buf), 0);
    if (r <= 0) return false;
    got += r;
  }
  return true;
}

// Keeps the connection open and silent until the server stops.
void HostileConn::Stall() {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop_, [] { return false; });
}

// Like Stall(), but Release() ends it too.
void HostileConn::Hold() {
  if (server_) server_->waitReleased(stop_);
}

std::string HostileConn::ReadBody() {
  // The body can be taken once: after an earlier ReadBody() or ReadAt() this gives an empty
  // string.
  if (!server_ || !buffered_ || bodyRead_) return {};
  bodyRead_ = true;
  return server_->readBody(fd_, head_, *buffered_, stop_);
}

HostileServer::HostileServer() {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `a` is 0, so the system picks a free one and getsockname tells which.
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::listen(listen_, 16) == 0) {
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
}

// Accepted sockets inherit the listener's buffer size, so call this before clients connect. A peer
// sending a large body then soon blocks unless a handler reads.
void HostileServer::SmallReceiveBuffer() {
  const int smallest = 1;  // the system raises it to its least size
  ::setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
}

void HostileServer::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

void HostileServer::Stop() {
  // The stop is requested before the wake-ups, so the woken thread sees it. The descriptors close
  // after the join, since the thread still uses them until then. A second call finds nothing left
  // to do.
  if (thread_.joinable()) {
    thread_.request_stop();
    ::shutdown(listen_, SHUT_RDWR);  // wakes accept
    const uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);  // wakes a wait for a request
    thread_.join();
  }
  if (listen_ >= 0) {
    ::close(listen_);
    listen_ = -1;
  }
  if (wake_ >= 0) {
    ::close(wake_);
    wake_ = -1;
  }
}

void HostileServer::Release() {
  std::lock_guard lock(mu_);
  // Stays set, so a Hold() that begins after the release returns at once.
  released_ = true;
  released_cv_.notify_all();
}

void HostileServer::waitReleased(std::stop_token stop) {
  std::unique_lock lock(mu_);
  released_cv_.wait(lock, stop, [&] { return released_; });
}

std::string HostileServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

bool HostileServer::receive(int fd, std::string& into, std::stop_token stop) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
  // Waits without a time limit for data or the wake descriptor. Nothing drains the wake
  // descriptor, so once Stop() has written to it every later receive fails as well.
  if (stop.stop_requested() || ::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return false;
  char buf[4096];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> HostileServer::readHead(int fd, std::string& buffered,
                                                   std::stop_token stop) {
  // Starts from what the previous request left over. "GET / HTTP/1.1\r\n\r\nabc" gives a head that
  // includes the blank line and leaves "abc" buffered.
  std::string head = std::move(buffered);
  buffered.clear();
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    // A peer that stops midway yields the partial head; nullopt means that not one byte came.
    if (!receive(fd, head, stop)) return head.empty() ? std::nullopt : std::optional(head);
  }
  buffered = head.substr(end + 4);
  head.resize(end + 4);
  return head;
}

std::string HostileServer::readBody(int fd, const std::string& head, std::string& buffered,
                                    std::stop_token stop) {
  size_t length = 0;
  // Starts at the first line break, which skips the request line; at + 2 is where each header line
  // begins. Without a Content-Length the body is empty.
  for (size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();
       at = head.find("\r\n", at + 2)) {
    constexpr std::string_view kName = "content-length:";
    if (::strncasecmp(head.c_str() + at + 2, kName.data(), kName.size()) == 0) {
      length = std::strtoull(head.c_str() + at + 2 + kName.size(), nullptr, 10);
    }
  }
  while (buffered.size() < length && receive(fd, buffered, stop)) {
  }
  // Bytes beyond the body belong to the next request and stay buffered. If the peer ends early,
  // the body is what had arrived.
  std::string body = buffered.substr(0, length);
  buffered.erase(0, body.size());
  return body;
}

void HostileServer::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Further connections wait in the listen backlog until this one is done. Stop() shuts the
    // listener down, which makes accept fail and ends the thread.
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string buffered;  // bytes that came beyond the request head being served
    for (int request = 1;; ++request) {
      // The first request is answered however much of it came; a later one only once it came.
      std::optional<std::string> head = readHead(fd, buffered, stop);
      if (!head && request > 1) break;
      // "GET /path HTTP/1.1": the path is the second word.
      const std::string h = head.value_or("");
      const size_t sp = h.find(' ');
      // With no first space, npos carries through and the path is empty, so a broken head goes to
      // the fallback or the 404.
      const size_t sp2 = sp == std::string::npos ? sp : h.find(' ', sp + 1);
      const std::string path = sp2 == std::string::npos ? "" : h.substr(sp + 1, sp2 - sp - 1);
      // The connection shares `buffered`, so what a handler reads of the body is gone before the
      // next head is looked for.
      HostileConn conn(fd, stop, this, request, h, &buffered);
      if (auto it = handlers_.find(path); it != handlers_.end()) {
        it->second(conn);
      } else if (fallback_) {
        fallback_(conn);
      } else {
        (void)conn.Write(
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      }
      if (!conn.keptOpen() || stop.stop_requested()) break;
      // The request's body, unread by the handler, comes before the next request.
      if (!conn.bodyRead()) (void)readBody(fd, h, buffered, stop);
    }
    ::close(fd);
  }
}

// Listens without accepting: the kernel completes connections into the backlog, so a client
// connects and then gets no answer.
SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0) {
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
}

std::string SilentListener::host() const { return "127.0.0.1:" + std::to_string(port_); }

void SilentListener::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Equals the bytes that WriteTo() sends, so a reply can state its length without building the
// body.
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

// Holds the full encoding in memory, unlike WriteTo(), which sends the same block again and again.
std::string GzipRepeat::Whole() const {
  std::string s = head;
  for (int64_t i = 0; i < times; ++i) s += block;
  return s + tail;
}

uint32_t RepeatedCrc32(std::string_view block, int64_t times) {
  // Computes the checksum of one block, then combines it with itself arithmetically, so the
  // repeated data is never built. With times 0 the result is the checksum of no bytes.
  const uLong one =
      crc32(0, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
  uLong whole = crc32(0, nullptr, 0);
  for (int64_t i = 0; i < times; ++i) {
    whole = crc32_combine(whole, one, static_cast<z_off_t>(block.size()));
  }
  return static_cast<uint32_t>(whole);
}

HostileServer::Handler TricklingJsonReply(std::string status, std::string json, int64_t rate) {
  // The strings move into the handler because it runs after this function has returned. The head
  // goes out at full speed; the JSON alone is paced.
  return [status = std::move(status), json = std::move(json), rate](HostileConn& c) {
    (void)c.ReadBody();
    const std::string head =
        "HTTP/1.1 " + status +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
        "\r\n\r\n";
    (void)(c.Write(head) && c.WriteAt(json, rate));  // until the peer goes
  };
}

GzipRepeat MakeGzipRepeat(std::string_view block, int64_t times) {
  GzipRepeat g;
  g.times = times;
  g.blockSize = static_cast<int64_t>(block.size());
  // A gzip header with no name, no time and "unknown" as the system.
  g.head = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  z_stream z{};
  // Negative window bits select raw deflate, since the gzip header and trailer are written by hand
  // here.
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  auto run = [&](std::string_view in, int flush) {
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char buf[64 * 1024];
    // A full output buffer means that deflate may hold more, so the loop ends when it leaves room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    return out;
  };
  // A full flush ends on a byte boundary and forgets earlier data, so the encoded block refers to
  // nothing before it and can be repeated any number of times. The tail then holds just the end of
  // the stream.
  g.block = run(block, Z_FULL_FLUSH);
  g.tail = run({}, Z_FINISH);
  deflateEnd(&z);
  const uint32_t crc = RepeatedCrc32(block, times);
  // The gzip trailer keeps the size modulo 2^32: 4096 blocks of 1 MiB give 0. Checksum and size
  // follow in that order, low byte first.
  const uint32_t size = static_cast<uint32_t>(static_cast<uint64_t>(block.size()) * times);
  for (uint32_t v : {crc, size}) {
    for (int i = 0; i < 4; ++i) g.tail.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  return g;
}

}  // namespace testsupport
