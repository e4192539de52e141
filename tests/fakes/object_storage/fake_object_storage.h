// A fake object storage on loopback for tests: presigned PUT of parts and ranged GET of
// objects, answered as the real storage answers (ETag, "X-Ymt-Hash-Crc64ecma", XML error bodies
// with "X-Ymt-Request-Id", expiry by "x-ymt-expires"), with faults scripted per request.
//
// It speaks HTTP/1.1 on raw sockets so that a fault can do what a real network does: reset the
// connection in the middle of a body, end a body short, or stall.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fakes::object_storage {

enum class Fault {
  None,
  // Answers `status` with an XML error body of `code` and `message` (no body when both are
  // empty); "BadXML" as the code sends a body that is not XML.
  Status,
  // PUT: reads half of the body, then resets the connection. GET: sends half of the body,
  // then resets the connection.
  ResetMidBody,
  // GET: announces the whole range, sends half of it and closes the connection normally.
  TruncatedBody,
  // GET: 206 with a Content-Range one byte off the range asked for.
  WrongContentRange,
  // GET: 200 and the whole object, whatever range was asked for.
  IgnoreRange,
  // PUT: stores the part but reports a CRC-64 that is off by one.
  WrongCrc,
  // Holds the request without answering until Release() or the end of the fake.
  Stall,
  // Holds the request as Stall does, then, at Release(), answers it as if nothing had held it:
  // a peer that is slow for a while.
  Hold,
};

struct FaultSpec {
  Fault kind = Fault::None;
  int status = 500;
  std::string code;
  std::string message;
};

struct RecordedRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names lower-cased
  int64_t bodySize = 0;                        // body bytes received
};

class FakeObjectStorage {
 public:
  // Listens on an ephemeral port of 127.0.0.1 until the destructor, which stops and joins
  // every thread.
  FakeObjectStorage();
  ~FakeObjectStorage();
  FakeObjectStorage(const FakeObjectStorage&) = delete;
  FakeObjectStorage& operator=(const FakeObjectStorage&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string endpoint() const;

  // A signed URL of `key` valid until `expiresAt` (seconds since the epoch). A request whose
  // path or query differs from what was signed is refused with 403 "SignatureDoesNotMatch";
  // one after its expiry with 403 "AccessDenied".
  std::string Presign(const std::string& key, int64_t expiresAt) const;
  // A URL of `key` without the expiry parameter (expires as the client assumes).
  std::string PresignWithoutExpiry(const std::string& key) const;

  // The storage's clock, seconds since the epoch (the real clock until set).
  void SetNow(int64_t unixSeconds);

  void PutObject(const std::string& key, std::string data);
  std::optional<std::string> Object(const std::string& key) const;

  // Faults for the next requests, one per request in order; then none.
  void ScriptFaults(std::vector<FaultSpec> faults);
  // Lets stalled requests go (a Stall is then answered with 500, a Hold as usual).
  void Release();
  // Requests being held by a Stall or Hold fault.
  int Stalled() const;

  std::vector<RecordedRequest> Requests() const;

 private:
  struct conn;
  void acceptLoop(std::stop_token stop);
  void serve(int fd);
  std::string sign(const std::string& method, const std::string& path,
                   const std::string& expires) const;

  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  std::optional<int64_t> now_;
  std::map<std::string, std::string> objects_;
  std::deque<FaultSpec> faults_;
  std::vector<RecordedRequest> requests_;
  int stalled_ = 0;
  uint64_t releaseGeneration_ = 0;
  uint64_t requestSeq_ = 0;
  std::list<int> connFds_;            // open connections, shut down on stop
  std::list<std::jthread> handlers_;  // one per connection, joined on stop

  std::jthread acceptor_;  // last: started after, and stopped before, what it uses
};

}  // namespace fakes::object_storage
