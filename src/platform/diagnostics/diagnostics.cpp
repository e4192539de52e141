#include "platform/diagnostics/diagnostics.h"

#include <dirent.h>
#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace platform::diagnostics {
namespace {

constexpr std::string_view kPrefix = "/debug/pprof/";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> threadIDs() {
  std::vector<std::string> ids;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return ids;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ids.emplace_back(e->d_name);
  }
  closedir(dir);
  return ids;
}

// The fields of /proc/.../stat after the command name, which may itself hold spaces.
std::vector<std::string> statFields(const std::string& stat) {
  std::vector<std::string> fields;
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 1));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

}  // namespace

std::string ThreadsPage() {
  std::ostringstream out;
  const auto ids = threadIDs();
  out << "threads: " << ids.size() << "\n\n";
  out << "tid\tstate\tutime\tstime\tname\n";
  for (const auto& id : ids) {
    const std::string base = "/proc/self/task/" + id;
    std::string name = readFile(base + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    const auto f = statFields(readFile(base + "/stat"));
    // After the name: state is field 3 of the file, utime 14 and stime 15.
    const std::string state = f.size() > 0 ? f[0] : "?";
    const std::string utime = f.size() > 11 ? f[11] : "?";
    const std::string stime = f.size() > 12 ? f[12] : "?";
    out << id << '\t' << state << '\t' << utime << '\t' << stime << '\t' << name << '\n';
  }
  return out.str();
}

std::string MemoryPage() {
  std::istringstream status(readFile("/proc/self/status"));
  std::ostringstream out;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Vm") || line.starts_with("Rss") || line.starts_with("Threads")) {
      out << line << '\n';
    }
  }
  return out.str();
}

Listener::Listener(std::string buildInfo, peerowner::OwnerLookup owner)
    : server_(std::make_unique<httplib::Server>()) {
  // Pages are asked for now and then by a person: two threads serve them, one request per
  // connection (which makes the check of each request the check of its connection).
  server_->new_task_queue = [] { return new httplib::ThreadPool(2); };
  server_->set_keep_alive_max_count(1);
  server_->set_pre_routing_handler([owner = std::move(owner)](const httplib::Request& req,
                                                              httplib::Response& res) {
    // The server's end of this connection, as the accepted socket has it.
    std::vector<peerowner::Endpoint> server;
    if (auto local =
            peerowner::ParseEndpoint(req.local_addr, static_cast<uint16_t>(req.local_port))) {
      server.push_back(*local);
    }
    const peerowner::Verdict v =
        peerowner::Check(owner, req.remote_addr, static_cast<uint16_t>(req.remote_port), server);
    if (v.served) return httplib::Server::HandlerResponse::Unhandled;
    peerowner::WarnRefused("DiagnosticsPeerRefused", v);
    res.status = 403;
    res.set_content(v.refusal + "\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });
  // httplib's default adds SO_REUSEPORT, which would let a second process share the port.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  auto text = [](httplib::Response& res, const std::string& body) {
    res.set_content(body, "text/plain; charset=utf-8");
  };
  server_->Get(std::string(kPrefix), [text](const httplib::Request&, httplib::Response& res) {
    text(res,
         "/debug/pprof/\n\n"
         "threads: every thread of the process, its state and CPU ticks\n"
         "memory: resident and virtual memory of the process\n"
         "build: version and build of the program\n");
  });
  server_->Get(
      std::string(kPrefix) + "threads",
      [text](const httplib::Request&, httplib::Response& res) { text(res, ThreadsPage()); });
  server_->Get(
      std::string(kPrefix) + "memory",
      [text](const httplib::Request&, httplib::Response& res) { text(res, MemoryPage()); });
  server_->Get(std::string(kPrefix) + "build",
               [text, info = std::move(buildInfo)](const httplib::Request&,
                                                   httplib::Response& res) { text(res, info); });
}

Listener::~Listener() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

base::Error Listener::Start(const std::string& host, int port) {
  if (port == 0) {
    port_ = server_->bind_to_any_port(host);
    if (port_ < 0) return base::Errorf("diagnostics: cannot listen on {}", host);
  } else {
    if (!server_->bind_to_port(host, port)) {
      return base::Errorf("diagnostics: cannot listen on {}:{}", host, port);
    }
    port_ = port;
  }
  thread_ = std::jthread([this] { server_->listen_after_bind(); });
  // A stop before the loop runs would be lost (httplib only stops a running loop) and the
  // destructor would wait for ever; the loop marks itself running first thing.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

}  // namespace platform::diagnostics
