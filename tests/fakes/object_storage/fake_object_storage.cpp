/*
 * Plays a storage server on raw sockets: acceptLoop() gives each connection a thread running
 * serve(), which reads a request, takes one fault from the script, records the request, and then
 * checks signature and expiry before it touches the objects. A fault takes effect at the step it
 * concerns, so its place in serve() decides what has already happened by then. In that loop,
 * "continue" goes on to the next request if the connection is kept, and "break" closes it. Test
 * and connection threads share state under mu_, and held requests wait on cv_.
 */
#include "fakes/object_storage/fake_object_storage.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <isa-l/crc64.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

namespace fakes::object_storage {

namespace {

// Goes into the signature both when a URL is made and when it is checked.
constexpr const char* kSecret = "fake-storage-signing-secret";
// Both slashes matter: Presign() appends the key directly, and serve() cuts exactly this prefix
// off to get the key back.
constexpr const char* kBucket = "/bucket/";

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ECMA-182 polynomial, reflected, starting from 0. Checksum headers, ETags and signatures are all
// made from it.
uint64_t crc64(std::string_view data) {
  return crc64_ecma_refl(0, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

// send() may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
// write to a closed peer into a false result; otherwise SIGPIPE would end the test process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Closes with a TCP reset instead of an orderly end.
void resetConnection(int fd) {
  // Lingering for zero seconds makes the later close() in serve() send the reset, so the caller
  // must leave its loop after this.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::shutdown(fd, SHUT_RD);
}

// Values are returned undecoded, the last one wins when a name repeats, and a missing name gives
// the same empty string as an empty value. For "a=1&b=2" and "b" the result is "2".
std::string queryParam(const std::string& query, const std::string& name) {
  size_t pos = 0;
  std::string found;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (pair.rfind(name + "=", 0) == 0) found = pair.substr(name.size() + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return found;
}

// The "body-" prefix makes the ID here differ from the one in the header, "body-req-1" against
// "req-1", so a test can tell which of them a client reports.
std::string errorBody(const std::string& code, const std::string& message,
                      const std::string& requestID) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>{}</Code><Message>{}</Message>"
      "<RequestId>body-{}</RequestId><HostId>fake-host</HostId></Error>",
      code, message, requestID);
}

const char* reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    // Keeps the status line complete for scripted codes that are not listed.
    default:
      return "Status";
  }
}

// Buffered reading from a connection.
class connReader {
 public:
  explicit connReader(int fd) : fd_(fd) {}
  // Reads up to and including "\r\n\r\n"; false at the end of the connection.
  bool Head(std::string& head) {
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        // Whatever follows the blank line stays in buf_, as it may be the start of the body or the
        // next request.
        head = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        return true;
      }
      if (!fill()) return false;
    }
  }
  // Gives the line without its "\r\n", though both are consumed; chunked bodies are read with it.
  bool Line(std::string& line) {
    for (;;) {
      size_t end = buf_.find("\r\n");
      if (end != std::string::npos) {
        line = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        return true;
      }
      if (!fill()) return false;
    }
  }
  // Reads exactly `n` bytes (fewer at the end of the connection).
  bool Bytes(size_t n, std::string& out) {
    while (buf_.size() < n) {
      if (!fill()) {
        out = buf_;
        buf_.clear();
        return false;
      }
    }
    out = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
  }

 private:
  // False means that the peer closed or the read failed; callers treat both as the end of the
  // connection. A signal only repeats the read.
  bool fill() {
    char tmp[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }
  int fd_;
  // Bytes received but not yet used. One reader must serve the connection for its whole life, or
  // those bytes would be lost between requests.
  std::string buf_;
};

}  // namespace

FakeObjectStorage::FakeObjectStorage() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed sin_port asks the kernel for a free port, and getsockname() then writes the chosen
  // one into addr.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 256) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wakePipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("fake object storage: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::jthread([this](std::stop_token stop) { acceptLoop(stop); });
}

FakeObjectStorage::~FakeObjectStorage() {
  // The order matters. The acceptor is joined first, so that no connection or handler is added
  // afterwards. Taking mu_ before the notify also ensures that a handler about to wait on cv_
  // either sees stopping_ or is already waiting and gets woken.
  stopping_ = true;
  acceptor_.request_stop();
  (void)::write(wakePipe_[1], "x", 1);
  acceptor_.join();
  std::list<std::jthread> handlers;
  {
    std::lock_guard lock(mu_);
    // Makes a handler blocked in recv() or send() return. The descriptor itself is closed by that
    // handler.
    for (int fd : connFds_) ::shutdown(fd, SHUT_RDWR);
    handlers.swap(handlers_);
  }
  cv_.notify_all();
  // Joined without mu_, since serve() needs the lock to finish.
  handlers.clear();  // joins
  ::close(listenFd_);
  ::close(wakePipe_[0]);
  ::close(wakePipe_[1]);
}

std::string FakeObjectStorage::endpoint() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

// A 16-digit hex CRC-64 of path, expiry and secret joined by newlines. serve() computes it again
// from the target as received, so a key must already be in the form the client will send; a "?" in
// it would end the path early.
std::string FakeObjectStorage::sign(const std::string& method, const std::string& path,
                                    const std::string& expires) const {
  (void)method;  // one URL serves the part's PUT and the object's GET alike
  return fmt::format("{:016x}", crc64(path + "\n" + expires + "\n" + kSecret));
}

std::string FakeObjectStorage::Presign(const std::string& key, int64_t expiresAt) const {
  std::string path = kBucket + key;
  std::string expires = std::to_string(expiresAt);
  return fmt::format("{}{}?x-ymt-expires={}&Signature={}", endpoint(), path, expires,
                     sign("", path, expires));
}

std::string FakeObjectStorage::PresignWithoutExpiry(const std::string& key) const {
  std::string path = kBucket + key;
  // The empty expiry matches what serve() finds when the parameter is absent, and an empty expiry
  // is not checked against the clock.
  return fmt::format("{}{}?Signature={}", endpoint(), path, sign("", path, ""));
}

void FakeObjectStorage::SetNow(int64_t unixSeconds) {
  std::lock_guard lock(mu_);
  // The clock then stands still at this value until the next call.
  now_ = unixSeconds;
}

void FakeObjectStorage::PutObject(const std::string& key, std::string data) {
  std::lock_guard lock(mu_);
  objects_[key] = std::move(data);
}

std::optional<std::string> FakeObjectStorage::Object(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

void FakeObjectStorage::ScriptFaults(std::vector<FaultSpec> faults) {
  std::lock_guard lock(mu_);
  // Replaces faults not used yet.
  faults_.assign(faults.begin(), faults.end());
}

void FakeObjectStorage::Release() {
  {
    std::lock_guard lock(mu_);
    // A counter rather than a flag, so that a release reaches only requests already held. One held
    // at generation 3 goes on when it becomes 4; one that comes later notes 4 and waits for the
    // next call. A test should therefore see Stalled() rise before it releases.
    ++releaseGeneration_;
  }
  cv_.notify_all();
}

int FakeObjectStorage::Stalled() const {
  std::lock_guard lock(mu_);
  return stalled_;
}

std::vector<RecordedRequest> FakeObjectStorage::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeObjectStorage::acceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // poll() does not notice a stop token, so the pipe is what ends an endless wait when the fake
    // is destroyed.
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Listed under the same lock that serve() takes to remove it, so the entry is there before the
    // handler can end. A finished handler's thread stays in handlers_ until the destructor.
    connFds_.push_back(fd);
    handlers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeObjectStorage::serve(int fd) {
  connReader in(fd);
  bool keep = true;
  while (keep && !stopping_) {
    std::string head;
    if (!in.Head(head)) break;
    RecordedRequest rec;
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    size_t sp1 = requestLine.find(' ');
    // The last space sets off the HTTP version, and the target is what lies between.
    size_t sp2 = requestLine.rfind(' ');
    rec.method = requestLine.substr(0, sp1);
    rec.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    for (size_t pos = lineEnd + 2; pos < head.size();) {
      size_t e = head.find("\r\n", pos);
      if (e == pos || e == std::string::npos) break;
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // A repeated header keeps its last value. Lookups below rely on the lower-case names.
        rec.headers[lower(line.substr(0, colon))] = value;
      }
      pos = e + 2;
    }
    if (auto c = rec.headers.find("connection");
        c != rec.headers.end() && lower(c->second) == "close") {
      keep = false;
    }

    // One fault is used up per request, even if it does not apply to the method: a WrongCrc that
    // meets a GET changes nothing and is gone.
    FaultSpec fault;
    std::string requestID;
    {
      std::lock_guard lock(mu_);
      if (!faults_.empty()) {
        fault = faults_.front();
        faults_.pop_front();
      }
      requestID = fmt::format("req-{}", ++requestSeq_);
    }

    // The body.
    std::string body;
    // A client that sent Expect may hold its body back until it gets this.
    if (rec.headers.count("expect")) sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    if (auto cl = rec.headers.find("content-length"); cl != rec.headers.end()) {
      size_t n = std::stoull(cl->second);
      // With a length of 10, 5 bytes are read. The request is recorded here because the break
      // skips the usual recording below, and nothing is stored.
      if (fault.kind == Fault::ResetMidBody && rec.method == "PUT") {
        std::string half;
        in.Bytes(n / 2, half);
        rec.bodySize = static_cast<int64_t>(half.size());
        {
          std::lock_guard lock(mu_);
          requests_.push_back(rec);
        }
        resetConnection(fd);
        break;
      }
      if (!in.Bytes(n, body)) keep = false;
    } else if (auto te = rec.headers.find("transfer-encoding");
               te != rec.headers.end() && lower(te->second) == "chunked") {
      for (;;) {
        std::string sizeLine, chunk, crlf;
        if (!in.Line(sizeLine)) break;
        // Chunk sizes are hexadecimal: "1f4" is 500 bytes. Each chunk has a line end of its own,
        // which must be read before the next size.
        size_t n = std::stoull(sizeLine, nullptr, 16);
        if (n == 0) {
          in.Line(crlf);
          break;
        }
        if (!in.Bytes(n, chunk) || !in.Line(crlf)) break;
        body += chunk;
      }
    }
    rec.bodySize = static_cast<int64_t>(body.size());
    {
      // Recorded before any hold or answer, so Requests() already shows a stalled request.
      std::lock_guard lock(mu_);
      requests_.push_back(rec);
    }

    // An announced length above the content's makes the client wait for bytes that do not come.
    // False means a send failed and the connection is of no more use.
    auto reply = [&](int status, const std::vector<std::pair<std::string, std::string>>& headers,
                     std::string_view content, std::optional<size_t> announced = std::nullopt) {
      std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason(status));
      out += fmt::format("X-Ymt-Request-Id: {}\r\n", requestID);
      for (auto& [k, v] : headers) out += k + ": " + v + "\r\n";
      out += fmt::format("Content-Length: {}\r\n\r\n", announced.value_or(content.size()));
      return sendAll(fd, out) && sendAll(fd, content);
    };

    if (fault.kind == Fault::Stall || fault.kind == Fault::Hold) {
      std::unique_lock lock(mu_);
      ++stalled_;
      uint64_t gen = releaseGeneration_;
      // The wait gives up mu_, so other connections and the test go on meanwhile.
      cv_.wait(lock, [&] { return stopping_ || releaseGeneration_ != gen; });
      --stalled_;
      lock.unlock();
      if (stopping_) break;
      // A Stall ends here with a 500; a Hold falls through to the normal handling.
      if (fault.kind == Fault::Stall) {
        reply(500, {}, errorBody("InternalError", "released", requestID));
        continue;
      }
    }
    // Comes before the signature check, so the scripted status is sent even for a bad URL, and a
    // PUT stores nothing.
    if (fault.kind == Fault::Status) {
      std::string content;
      if (fault.code == "BadXML") {
        content = "<html>bad gateway</html";
      } else if (!fault.code.empty() || !fault.message.empty()) {
        content = errorBody(fault.code, fault.message, requestID);
      }
      // The reply stands before "&& keep" so that it is sent even when the connection is to close
      // afterwards.
      keep = reply(fault.status, {{"Content-Type", "application/xml"}}, content) && keep;
      continue;
    }

    // Signature and expiry.
    size_t q = rec.target.find('?');
    std::string path = rec.target.substr(0, q);
    std::string query = q == std::string::npos ? "" : rec.target.substr(q + 1);
    std::string expires = queryParam(query, "x-ymt-expires");
    if (path.rfind(kBucket, 0) != 0 || queryParam(query, "Signature") != sign("", path, expires)) {
      keep = reply(403, {}, errorBody("SignatureDoesNotMatch", "signature mismatch", requestID)) &&
             keep;
      continue;
    }
    int64_t now;
    {
      std::lock_guard lock(mu_);
      now = now_.value_or(std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
    }
    // The second of expiry itself is still valid: with an expiry of 1000, a clock at 1000 passes
    // and 1001 is refused.
    if (!expires.empty() && std::stoll(expires) < now) {
      keep = reply(403, {}, errorBody("AccessDenied", "Request has expired", requestID)) && keep;
      continue;
    }
    std::string key = path.substr(std::string(kBucket).size());

    if (rec.method == "PUT") {
      uint64_t crc = crc64(body);
      {
        std::lock_guard lock(mu_);
        objects_[key] = body;
      }
      // Only the checksum header is changed; the stored data and the ETag stay right.
      if (fault.kind == Fault::WrongCrc) ++crc;
      keep = reply(200,
                   {{"ETag", fmt::format("\"{:016x}\"", crc64(body))},
                    {"X-Ymt-Hash-Crc64ecma", std::to_string(crc)}},
                   "") &&
             keep;
      continue;
    }
    if (rec.method != "GET") {
      keep = reply(400, {}, errorBody("BadRequest", "method", requestID)) && keep;
      continue;
    }
    // A copy, so a PUT on another connection cannot change the data while it is being sent without
    // the lock.
    std::optional<std::string> object = Object(key);
    if (!object) {
      keep =
          reply(404, {}, errorBody("NoSuchKey", "The specified key does not exist.", requestID)) &&
          keep;
      continue;
    }
    const std::string& data = *object;
    // The whole object by default. For an empty one last is -1, which makes the length below 0.
    int64_t first = 0, last = static_cast<int64_t>(data.size()) - 1;
    int status = 200;
    if (auto r = rec.headers.find("range");
        r != rec.headers.end() && fault.kind != Fault::IgnoreRange) {
      // Both ends are required and the end is not clamped. For an object of 10 bytes, "bytes=2-5"
      // gives 4 bytes with 206, while "bytes=2-10" and "bytes=2-" give 416.
      if (std::sscanf(r->second.c_str(), "bytes=%ld-%ld", &first, &last) != 2 || first > last ||
          last >= static_cast<int64_t>(data.size())) {
        keep = reply(416, {}, errorBody("InvalidRange", "range", requestID)) && keep;
        continue;
      }
      status = 206;
    }
    std::string_view content = std::string_view(data).substr(first, last - first + 1);
    std::vector<std::pair<std::string, std::string>> headers = {
        {"ETag", fmt::format("\"{:016x}\"", crc64(data))},
        {"X-Ymt-Hash-Crc64ecma", std::to_string(crc64(data))}};
    if (status == 206) {
      // For bytes 2-5 of 10 the fault reports "bytes 3-6/10" but still sends bytes 2-5.
      int64_t shift = fault.kind == Fault::WrongContentRange ? 1 : 0;
      headers.push_back({"Content-Range",
                         fmt::format("bytes {}-{}/{}", first + shift, last + shift, data.size())});
    }
    if (fault.kind == Fault::ResetMidBody || fault.kind == Fault::TruncatedBody) {
      // Content of 4 bytes is announced as 4 and sent as 2. The two faults differ only in how the
      // connection then ends.
      reply(status, headers, content.substr(0, content.size() / 2), content.size());
      if (fault.kind == Fault::ResetMidBody) resetConnection(fd);
      break;
    }
    keep = reply(status, headers, content) && keep;
  }
  std::lock_guard lock(mu_);
  // Removed before the close, under the lock: once closed, the number can be given to a new
  // connection, and the destructor would otherwise act on a stale entry.
  connFds_.remove(fd);
  ::close(fd);
}

}  // namespace fakes::object_storage
