// A fake drive service on loopback for tests: it records every request it receives and answers
// each with the next scripted reply. It also takes requests meant for other hosts when a client
// uses it as its HTTP proxy (absolute request targets), so a test can see the host a client
// chose without resolving it.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {
class TestServer;
}

namespace fakes::drive_service {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: a path, or an absolute URL through the proxy
  std::string path;    // the path of the target, without scheme, host and query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> Header(const std::string& lowerName) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string contentType = "application/json";
};

class FakeDriveService {
 public:
  // Listens on an ephemeral port of 127.0.0.1 and serves on a thread of its own until the
  // destructor, which stops and joins it.
  FakeDriveService();
  ~FakeDriveService();
  FakeDriveService(const FakeDriveService&) = delete;
  FakeDriveService& operator=(const FakeDriveService&) = delete;

  int port() const;
  // "127.0.0.1:<port>": an endpoint for a client, or the host of a proxy URL.
  std::string host() const;
  std::string proxyURL() const { return "http://" + host(); }

  // Replies for the next requests, in order; once they are used up, the default reply.
  void Script(std::vector<Reply> replies);
  void SetDefault(Reply reply);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  void Clear();

 private:
  Reply next(RecordedRequest request);

  mutable std::mutex mu_;  // guards script_, default_, requests_
  std::deque<Reply> script_;
  Reply default_;
  std::vector<RecordedRequest> requests_;
  std::unique_ptr<testsupport::TestServer> server_;  // last: stopped first, while the members
                                                     // it uses live
};

}  // namespace fakes::drive_service
