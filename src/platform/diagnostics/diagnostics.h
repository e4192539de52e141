// The run-time diagnostics pages of the process, served over plain HTTP on loopback.
//
// Under "/debug/pprof/": an index, "threads" (every thread of the process with its state and
// CPU times), "memory" (resident and virtual sizes, peaks) and "build" (what the owner hands in:
// version, revision, compiler). The pages are read from /proc/self when asked for, so an idle
// listener costs nothing but its blocked accept.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/error/error.h"

namespace httplib {
class Server;
}

namespace platform::diagnostics {

class Listener {
 public:
  // `buildInfo`: the text of the "build" page.
  explicit Listener(std::string buildInfo);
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
