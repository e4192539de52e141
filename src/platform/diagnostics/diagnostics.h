// The run-time diagnostics pages of the process, served over plain HTTP on loopback.
//
// Under "/debug/pprof/": an index, "threads" (every thread of the process with its state and
// CPU times), "memory" (resident and virtual sizes, peaks) and "build" (what the owner hands in:
// version, revision, compiler). The pages are read from /proc/self when asked for, so an idle
// listener costs nothing but its blocked accept.
//
// The pages tell how the process runs: only the user it runs as and root may read them. Every
// connection serves one request, so the check of the peer's owner (see
// platform/peerowner) is made once per connection, before any page is read; a refused peer
// gets 403 with the reason, its connection is closed, and the warning "DiagnosticsPeerRefused"
// names its user ID.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/error/error.h"
#include "platform/peerowner/peer_owner.h"

namespace httplib {
class Server;
}

namespace platform::diagnostics {

class Listener {
 public:
  // `buildInfo`: the text of the "build" page. `owner` finds who connected.
  explicit Listener(std::string buildInfo, peerowner::OwnerLookup owner = peerowner::SocketOwner);
  // Stops serving and joins the thread.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds `host`:`port` now (the error when it cannot) and serves on a thread of its own.
  // `port` 0 picks a free port (see Port()).
  base::Error Start(const std::string& host, int port);
  int Port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::jthread thread_;  // last: joined before the server goes
};

// The pages' texts, for tests and for the handlers.
std::string ThreadsPage();
std::string MemoryPage();

}  // namespace platform::diagnostics
