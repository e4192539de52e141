// The golden request table of the management operations: a Client aimed at a recording fake
// on loopback, and one check per row that the operation sent exactly the request the row
// describes (method, host, path and query, header set, further headers, body bytes) with a
// signature that verifies over what was sent.
//
// Every host, the service host and each "<project>.logs.test", reaches the fake: the client's
// HTTP client uses the fake as its HTTP proxy, so the fake sees the absolute URL and the Host
// of each request while no name is ever resolved.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error/error.h"
#include "fakes/log_service/fake_log_service.h"
#include "logservice-sdk/client.h"
#include "logservice-sdk/manage.h"

namespace logservicesdk::testing {

inline constexpr const char* kServiceHost = "logs.test";
inline constexpr const char* kAccessKeyID = "golden-id";
inline constexpr const char* kAccessKeySecret = "golden-secret";

struct GoldenRow {
  std::string name;  // the operation, for failure messages
  // Runs the operation once; it must succeed against `reply`.
  std::function<base::Error(Client&)> call;
  std::string method;
  std::string host;    // "proj.logs.test", or kServiceHost for account operations
  std::string target;  // path and query exactly as sent
  HeaderSet headers = HeaderSet::Bare;
  bool deflate = false;
  HeaderMap extra;   // further headers the request must carry, with these values
  std::string body;  // the body bytes (empty for the bare and empty-body sets)
  fakes::log_service::Reply reply{200, {}, "{}"};
};

class ManageHarness {
 public:
  ManageHarness();

  fakes::log_service::FakeLogService fake;
  // Endpoint "http://logs.test", the golden credentials, back-off of a few milliseconds.
  std::shared_ptr<Client> client;

  // Runs the row and checks the one request it made; failures name the row.
  void Check(const GoldenRow& row);
  void CheckAll(const std::vector<GoldenRow>& rows) {
    for (const auto& row : rows) Check(row);
  }
  // The requests that arrived since the last call of Take or Check.
  std::vector<fakes::log_service::ReceivedRequest> Take();

 private:
  size_t seen_ = 0;
};

// The error of an operation's results, whatever their form (base::Error, base::Result<T>,
// Decoded<T>), for rows and tables that only look at the error.
template <typename R>
base::Error ErrorOf(const R& r) {
  if constexpr (std::is_same_v<R, base::Error>) {
    return r;
  } else if constexpr (requires { r.err; }) {
    return r.err;
  } else {
    return r ? base::Error() : r.error();
  }
}

// The path and query of a received request, as sent.
std::string TargetOf(const fakes::log_service::ReceivedRequest& r);

}  // namespace logservicesdk::testing
