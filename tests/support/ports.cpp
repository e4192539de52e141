#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <thread>

namespace testsupport {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool WaitForPort(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A program that is starting up gives no signal to wait on but its port.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

namespace {

// Calls `row` with the local port, remote port and state of each socket of the kernel's table of
// IPv4 TCP sockets that runs from and to 127.0.0.1. The table gives addresses as hexadecimal
// address:port (the address in network byte order, read as a number), the state as its number.
template <class Row>
void forEachLoopbackSocket(Row row) {
  static const char* const kStates[] = {"",           "ESTABLISHED", "SYN_SENT",  "SYN_RECV",
                                        "FIN_WAIT1",  "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                        "CLOSE_WAIT", "LAST_ACK",    "LISTEN",    "CLOSING"};
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    unsigned localAddr = 0, localPort = 0, remoteAddr = 0, remotePort = 0, state = 0;
    if (std::sscanf(line.c_str(), " %*d: %x:%x %x:%x %x", &localAddr, &localPort, &remoteAddr,
                    &remotePort, &state) != 5) {
      continue;
    }
    if (ntohl(localAddr) == INADDR_LOOPBACK && ntohl(remoteAddr) == INADDR_LOOPBACK) {
      row(static_cast<int>(localPort), static_cast<int>(remotePort),
          state < std::size(kStates) ? std::string(kStates[state]) : std::to_string(state));
    }
  }
}

}  // namespace

std::string TcpState(int local_port, int remote_port) {
  std::string found;
  forEachLoopbackSocket([&](int local, int remote, const std::string& state) {
    if (local == local_port && remote == remote_port) found = state;
  });
  return found;
}

std::map<int, std::string> TcpConnectionsTo(int remote_port) {
  std::map<int, std::string> found;
  forEachLoopbackSocket([&](int local, int remote, const std::string& state) {
    if (remote == remote_port) found[local] = state;
  });
  return found;
}

}  // namespace testsupport
