#include "platform/peerowner/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/fs/fs.h"
#include "platform/peerowner/test_other_user.h"

namespace platform::peerowner {
namespace {

using base::fs::Fd;

// An address of `family` in text, with a port, as a socket address.
sockaddr_storage socketAddress(int family, const char* text, uint16_t port) {
  sockaddr_storage ss{};
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, text, &a->sin_addr), 1) << text;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET6, text, &a->sin6_addr), 1) << text;
  }
  return ss;
}

socklen_t sizeOf(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

Endpoint endpointOf(const sockaddr_storage& ss) {
  Endpoint e;
  e.family = ss.ss_family;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(e.address.data(), &a->sin_addr, 4);
    e.port = ntohs(a->sin_port);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::memcpy(e.address.data(), &a->sin6_addr, 16);
    e.port = ntohs(a->sin6_port);
  }
  return e;
}

// A listening socket on a loopback address and a free port.
struct Listener {
  Listener(int family, const char* address) : fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    auto ss = socketAddress(family, address, 0);
    EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), sizeOf(ss)), 0) << address;
    EXPECT_EQ(::listen(fd.Get(), 8), 0);
    socklen_t len = sizeof(ss);
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
    port = endpointOf(ss).port;
  }
  // The next connection, and its peer as the server sees it.
  std::pair<Fd, Endpoint> Accept() {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    Fd conn(::accept4(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC));
    EXPECT_TRUE(conn.Valid()) << std::strerror(errno);
    return {std::move(conn), endpointOf(ss)};
  }
  Fd fd;
  uint16_t port = 0;
};

Fd connectTo(int family, const char* address, uint16_t port) {
  Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (family == AF_INET6) {
    const int no = 0;  // dual stack, for the mapped IPv4 address
    ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
  }
  auto ss = socketAddress(family, address, port);
  EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), sizeOf(ss)), 0)
      << address << ": " << std::strerror(errno);
  return fd;
}

TEST(SocketOwner, TheClientOfAnOpenLoopbackConnectionIsOwnedByItsUser) {
  struct Case {
    const char* name;
    int listenFamily;
    const char* listenAddress;
    int clientFamily;
    const char* connectAddress;
    const char* peerAddress;  // as the server sees it
  };
  const Case cases[] = {
      {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1", "127.0.0.1"},
      {"IPv6", AF_INET6, "::1", AF_INET6, "::1", "[::1]"},
      // A dual-stack client keeps the IPv4 address it connects from as a mapped one.
      {"IPv4 from an IPv6 socket", AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener server(c.listenFamily, c.listenAddress);
    Fd client = connectTo(c.clientFamily, c.connectAddress, server.port);
    auto [conn, peer] = server.Accept();
    EXPECT_EQ(peer.Text().substr(0, peer.Text().rfind(':')), c.peerAddress);

    auto owner = SocketOwner(peer, server.port);
    ASSERT_TRUE(owner) << owner.error().Text();
    EXPECT_EQ(*owner, ::geteuid());
    // The server's own end of the connection is no client of the server's port.
    const Endpoint serverEnd{peer.family, peer.address, server.port};
    EXPECT_FALSE(SocketOwner(serverEnd, server.port));
  }
}

// A closed socket lingers in the table in TIME_WAIT, where it is listed as user 0's: it must
// not pass for root's socket, nor may a socket connected elsewhere.
TEST(SocketOwner, ClosedAndOtherConnectionsHaveNoOwner) {
  Listener server(AF_INET, "127.0.0.1");
  Listener other(AF_INET, "127.0.0.1");
  Fd client = connectTo(AF_INET, "127.0.0.1", server.port);
  auto [conn, peer] = server.Accept();
  ASSERT_TRUE(SocketOwner(peer, server.port));
  EXPECT_FALSE(SocketOwner(peer, other.port));

  // The client closes first, so its end is the one left in TIME_WAIT.
  client.Reset();
  char byte;
  EXPECT_EQ(::read(conn.Get(), &byte, 1), 0);
  conn.Reset();
  auto owner = SocketOwner(peer, server.port);
  ASSERT_FALSE(owner) << "owner " << *owner;
  EXPECT_NE(owner.error().Text().find("no open socket at 127.0.0.1:"), std::string::npos)
      << owner.error().Text();
}

TEST(SocketOwner, ASocketMadeByAnotherUserIsTheirs) {
  if (const char* why = test::OtherUserUnavailable()) GTEST_SKIP() << why;
  Listener server(AF_INET, "127.0.0.1");
  int toParent[2], toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  const uint16_t serverPort = server.port;
  test::OtherUserChild child([&]() -> int {
    ::close(toChild[1]);  // else its own copy keeps the pipe open
    if (test::ConnectLoopback(serverPort) < 0) return 1;
    char ready = 'c';
    if (::write(toParent[1], &ready, 1) != 1) return 2;
    char done;
    return ::read(toChild[0], &done, 1) >= 0 ? 0 : 3;  // holds the connection until told
  });
  ASSERT_TRUE(child.started());
  ::close(toParent[1]);
  ::close(toChild[0]);
  char ready = 0;
  ASSERT_EQ(::read(toParent[0], &ready, 1), 1) << "the child did not connect";
  auto [conn, peer] = server.Accept();

  auto owner = SocketOwner(peer, server.port);
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_EQ(*owner, test::kOtherUser);
  const Verdict v = Check(SocketOwner, "127.0.0.1", peer.port, server.port);
  EXPECT_FALSE(v.served);
  EXPECT_NE(v.refusal.find("this connection belongs to uid 65534"), std::string::npos) << v.refusal;

  ::close(toChild[1]);
  ::close(toParent[0]);
  EXPECT_EQ(child.Wait(), 0);
}

TEST(Check, OnlyThisProcesssUserAndRootAreServed) {
  const uid_t self = ::geteuid();
  const uid_t stranger = self == test::kOtherUser ? 4242 : test::kOtherUser;
  struct Case {
    const char* name;
    const char* address;
    base::Result<uid_t> owner;
    bool served;
    std::string refusal;  // a part of it
  };
  const Case cases[] = {
      {"own user", "127.0.0.1", self, true, ""},
      {"root", "::1", 0u, true, ""},
      {"another user", "127.0.0.1", stranger, false,
       "this connection belongs to uid " + std::to_string(stranger)},
      {"owner not found", "127.0.0.1", base::Fail(base::NewError("gone")), false,
       "the owner of this connection could not be found"},
      {"no address", "localhost", self, false, "could not be found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    const Verdict v = Check(
        [&](const Endpoint& peer, uint16_t localPort) {
          ++asked;
          EXPECT_EQ(peer.port, 5000);
          EXPECT_EQ(localPort, 4100);
          return c.owner;
        },
        c.address, 5000, 4100);
    EXPECT_EQ(v.served, c.served);
    EXPECT_EQ(asked, std::string(c.address) == "localhost" ? 0 : 1);
    if (c.served) {
      EXPECT_EQ(v.refusal, "");
      continue;
    }
    EXPECT_TRUE(
        v.refusal.starts_with("permission denied: only the user this program runs as (uid " +
                              std::to_string(self) + ") and root may connect; "))
        << v.refusal;
    EXPECT_NE(v.refusal.find(c.refusal), std::string::npos) << v.refusal;
  }
}

TEST(ParseEndpoint, TakesBothFamiliesAndRefusesNames) {
  const std::pair<const char*, const char*> good[] = {
      {"127.0.0.1", "127.0.0.1:7"},
      {"::1", "[::1]:7"},
      {"[::1]", "[::1]:7"},
      {"::ffff:127.0.0.1", "[::ffff:127.0.0.1]:7"},
  };
  for (const auto& [in, want] : good) {
    auto e = ParseEndpoint(in, 7);
    ASSERT_TRUE(e) << in;
    EXPECT_EQ(e->Text(), want);
  }
  for (const char* bad : {"localhost", "", "[127.0.0.1", "1.2.3.4.5"}) {
    EXPECT_FALSE(ParseEndpoint(bad, 7)) << bad;
  }
}

}  // namespace
}  // namespace platform::peerowner
