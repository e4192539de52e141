// Test helpers of the credentials library: a loopback HTTP server standing in for the metadata
// and token services, and a capture of the debug lines.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/test_server.h"

namespace credentials::testing {

struct Received {
  std::string path;
  std::map<std::string, std::string> params;  // decoded query parameters
  httplib::Headers headers;
};

struct Reply {
  int status = 200;
  std::string body;
};

// Serves every GET on 127.0.0.1 with the reply that `answer` gives and records the request.
class FakeService {
 public:
  using Answer = std::function<Reply(const Received&)>;

  FakeService() {
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Received r{req.path, {}, req.headers};
      for (const auto& [k, v] : req.params) r.params[k] = v;
      Answer answer;
      {
        std::lock_guard lock(mu_);
        received_.push_back(r);
        answer = answer_;
      }
      Reply reply = answer ? answer(r) : Reply{404, "no answer set"};
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    });
    server_.Start();
  }

  int port() const { return server_.port(); }
  std::string url(const std::string& path) const { return server_.Url(path); }
  void SetAnswer(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  void SetReply(int status, std::string body) {
    SetAnswer([status, body](const Received&) { return Reply{status, body}; });
  }
  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return received_.size();
  }

 private:
  mutable std::mutex mu_;  // guards answer_ and received_
  Answer answer_;
  std::vector<Received> received_;
  testsupport::TestServer server_;  // last: stopped first, while the members it uses live
};

using testsupport::TempDir;

// The debug lines of the library, captured for the whole test binary (see the environment in
// do_action_test.cpp, which switches the "credential" printer on before any test runs).
std::vector<std::string> TakeDebugLines();

}  // namespace credentials::testing
