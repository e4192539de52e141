// For tests: a client that another OS user runs, forked from the test, which must run as root.
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace platform::peerowner::test {

// A user ID that is neither root's nor the test's: "nobody".
inline constexpr uid_t kOtherUser = 65534;

// Why a test of another user's client is skipped, or nothing when it can run.
inline const char* OtherUserUnavailable() {
  return ::geteuid() == 0 ? nullptr : "needs root, to run a client as another OS user (uid 65534)";
}

// A socket connected to `port` of 127.0.0.1, or -1: system calls only, for a child's body.
inline int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) return -1;
  return fd;
}

// A forked child that takes on the user and group kOtherUser (no supplementary groups), runs
// `body` and exits with what it returns (126 when it cannot take on the user). The child has
// none of the test's other threads, whose locks may be held: `body` makes system calls only
// (no allocation, no locks, no logging). Killed and reaped when the object goes.
class OtherUserChild {
 public:
  explicit OtherUserChild(const std::function<int()>& body) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // The group first: once the user is dropped, the group can no longer be changed.
      if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) {
        ::_exit(126);
      }
      ::_exit(body());
    }
  }
  ~OtherUserChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  OtherUserChild(const OtherUserChild&) = delete;
  OtherUserChild& operator=(const OtherUserChild&) = delete;

  bool started() const { return pid_ > 0; }
  // The child's exit status once it has exited (-1 when not normally), or -2 while it runs.
  int Poll() {
    if (pid_ <= 0) return -1;
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == 0) return -2;
    pid_ = -1;
    return got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The child's exit status, or -1 when it did not exit normally.
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// The borrowed port, the way another user passes for this one on a check that leaves out a
// part of the connection's name. A child of kOtherUser listens on 127.0.0.2 at `port`, the
// port of a server of this test on 127.0.0.1 (the whole of 127/8 is this host's, and the server
// binds one address). A socket of this test's user connects there and stays open, as a user's
// browser keeps open a fetch that a web page makes. The child then connects to 127.0.0.1:`port`
// from that socket's own port and address: a socket may share its port with another while their
// destinations differ (here through SO_REUSEADDR on both; a socket's local port range pinned to
// one port does the same to sockets that never ask). It writes `request`; told to go on, it ends
// its side as `end` says, tells the test, and holds its listener (and a half-closed socket)
// until the object goes.
class BorrowedPort {
 public:
  enum class End { Open, HalfClose, Close };

  BorrowedPort(uint16_t port, std::string request, End end)
      : request_(std::move(request)), end_(end) {
    if (::pipe(toParent_) != 0 || ::pipe(toChild_) != 0) return;
    child_.emplace([this, port]() -> int { return childBody(port); });
    ::close(toParent_[1]);
    ::close(toChild_[0]);
    toParent_[1] = toChild_[0] = -1;
    char got = 0;
    if (!readWithin(&got) || got != 'l') return;
    // The user's socket takes a port of the kernel's choosing, which a socket of another test
    // may hold as well, without sharing it: the child cannot bind that one, and asks for
    // another.
    sockaddr_in own{};
    for (int attempt = 0; attempt < 20 && got != 'w'; ++attempt) {
      if (userSocket_ >= 0) ::close(userSocket_);
      userSocket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int yes = 1;
      ::setsockopt(userSocket_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      const sockaddr_in to = address(0x7f000002, port);
      if (::connect(userSocket_, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) return;
      socklen_t len = sizeof(own);
      ::getsockname(userSocket_, reinterpret_cast<sockaddr*>(&own), &len);
      if (::write(toChild_[1], &own.sin_port, sizeof(own.sin_port)) != sizeof(own.sin_port) ||
          !readWithin(&got)) {
        return;
      }
    }
    if (got == 'w') sourcePort_ = ntohs(own.sin_port);
  }
  ~BorrowedPort() {
    for (int fd : {toParent_[0], toParent_[1], toChild_[0], toChild_[1], userSocket_}) {
      if (fd >= 0) ::close(fd);
    }
    // The child is killed and reaped as child_ goes.
  }
  BorrowedPort(const BorrowedPort&) = delete;
  BorrowedPort& operator=(const BorrowedPort&) = delete;

  // The port both sockets share; 0 when the child could not connect from it and write.
  uint16_t SourcePort() const { return sourcePort_; }
  // Lets the child end its side once it has written the request.
  void Go() {
    if (::write(toChild_[1], "g", 1) != 1) ended_ = false;
  }
  // Whether the child has connected from the shared port, written the request and, let go,
  // ended its side, within 10 s.
  bool WaitEnded() {
    if (!ended_) {
      char done = 0;
      ended_ = readWithin(&done) && done == 'e';
    }
    return *ended_;
  }
  // What the child has come to: the step that failed is its exit status (see childBody), or
  // -2 while it runs.
  int ChildStatus() { return child_ ? child_->Poll() : -1; }

 private:
  static sockaddr_in address(uint32_t host, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(host);
    return a;
  }

  bool readWithin(char* byte) {
    pollfd p{.fd = toParent_[0], .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 10'000) == 1 && ::read(toParent_[0], byte, 1) == 1;
  }

  // System calls only: the child of a test with threads.
  int childBody(uint16_t port) {
    ::close(toParent_[0]);
    ::close(toChild_[1]);
    const int yes = 1;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in second = address(0x7f000002, port);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&second), sizeof(second)) != 0 ||
        ::listen(listener, 4) != 0) {
      return 1;
    }
    if (::write(toParent_[1], "l", 1) != 1) return 2;
    int fd = -1;
    while (true) {
      uint16_t shared = 0;  // network order
      if (::read(toChild_[0], &shared, sizeof(shared)) != sizeof(shared)) return 3;
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      sockaddr_in from = address(0x7f000001, 0);
      from.sin_port = shared;
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) == 0) break;
      ::close(fd);
      if (::write(toParent_[1], "b", 1) != 1) return 4;  // busy: another port
    }
    const sockaddr_in to = address(0x7f000001, port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) return 5;
    if (::write(fd, request_.data(), request_.size()) != static_cast<ssize_t>(request_.size())) {
      return 6;
    }
    if (::write(toParent_[1], "w", 1) != 1) return 7;
    char go = 0;
    if (::read(toChild_[0], &go, 1) != 1 || go != 'g') return 8;
    if (end_ == End::HalfClose) ::shutdown(fd, SHUT_WR);
    if (end_ == End::Close) ::close(fd);
    if (::write(toParent_[1], "e", 1) != 1) return 9;
    char never;
    return ::read(toChild_[0], &never, 1) >= 0 ? 0 : 10;  // until the test lets go
  }

  std::string request_;
  End end_;
  int toParent_[2] = {-1, -1};
  int toChild_[2] = {-1, -1};
  int userSocket_ = -1;
  uint16_t sourcePort_ = 0;
  std::optional<bool> ended_;
  std::optional<OtherUserChild> child_;
};

}  // namespace platform::peerowner::test
