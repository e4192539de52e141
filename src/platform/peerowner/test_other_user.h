// For tests: a client that another OS user runs, forked from the test, which must run as root.
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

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

}  // namespace platform::peerowner::test
