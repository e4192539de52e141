#include "platform/peerowner/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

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
    end = endpointOf(ss);
    port = end.port;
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
  Endpoint end;  // the address and port it listens on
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

    auto owner = SocketOwner(peer, {server.end});
    ASSERT_TRUE(owner) << owner.error().Text();
    EXPECT_EQ(*owner, ::geteuid());
    // The server's own end of the connection is no client of the server.
    const Endpoint serverEnd{peer.family, peer.address, server.port};
    EXPECT_FALSE(SocketOwner(serverEnd, {server.end}));
  }
}

// A closed socket lingers in the table in TIME_WAIT, where it is listed as user 0's: it must
// not pass for root's socket, nor may a socket connected elsewhere.
TEST(SocketOwner, ClosedAndOtherConnectionsHaveNoOwner) {
  Listener server(AF_INET, "127.0.0.1");
  Listener other(AF_INET, "127.0.0.1");
  Fd client = connectTo(AF_INET, "127.0.0.1", server.port);
  auto [conn, peer] = server.Accept();
  ASSERT_TRUE(SocketOwner(peer, {server.end}));
  EXPECT_FALSE(SocketOwner(peer, {other.end}));

  // The client closes first, so its end is the one left in TIME_WAIT.
  client.Reset();
  char byte;
  EXPECT_EQ(::read(conn.Get(), &byte, 1), 0);
  conn.Reset();
  auto owner = SocketOwner(peer, {server.end});
  ASSERT_FALSE(owner) << "owner " << *owner;
  EXPECT_EQ(owner.error().Text(), "the socket at " + peer.Text() + " is closed");
}

// A socket bound to `port` of 127.0.0.1, which another socket may share, connected to `to`;
// invalid when the port is held by a socket that does not share it.
Fd connectFrom(uint16_t port, const sockaddr_storage& to) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int yes = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  auto from = socketAddress(AF_INET, "127.0.0.1", port);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&from), sizeOf(from)) != 0) return Fd();
  EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeOf(to)), 0)
      << std::strerror(errno);
  return fd;
}

// Two sockets share a source port and go to the same port number on two loopback addresses.
// Only the one whose remote end is the server's names the server's peer: while it is open, and
// half-closed, it is found; once it is closed, the other one does not stand in for it.
TEST(SocketOwner, OnlyTheSocketConnectedToTheServersAddressIsThePeers) {
  Listener server(AF_INET, "127.0.0.1");
  // The same port number on a second loopback address.
  Fd second(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto secondAddress = socketAddress(AF_INET, "127.0.0.2", server.port);
  if (::bind(second.Get(), reinterpret_cast<sockaddr*>(&secondAddress), sizeOf(secondAddress)) !=
      0) {
    GTEST_SKIP() << "127.0.0.2:" << server.port << " cannot be bound: " << std::strerror(errno);
  }
  ASSERT_EQ(::listen(second.Get(), 4), 0);
  // The first socket's port is the kernel's choice, which a socket of another test may hold
  // too, without sharing it: then another.
  Fd elsewhere, client;
  sockaddr_storage own{};
  for (int attempt = 0; attempt < 20 && !client.Valid(); ++attempt) {
    elsewhere = connectFrom(0, secondAddress);
    socklen_t len = sizeof(own);
    ::getsockname(elsewhere.Get(), reinterpret_cast<sockaddr*>(&own), &len);
    client = connectFrom(endpointOf(own).port, socketAddress(AF_INET, "127.0.0.1", server.port));
  }
  ASSERT_TRUE(client.Valid()) << "no port could be shared";
  auto [conn, peer] = server.Accept();
  ASSERT_EQ(peer.port, endpointOf(own).port);

  auto owner = SocketOwner(peer, {server.end});
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_EQ(*owner, ::geteuid());
  ASSERT_EQ(::shutdown(client.Get(), SHUT_WR), 0);
  owner = SocketOwner(peer, {server.end});
  ASSERT_TRUE(owner) << "half-closed: " << owner.error().Text();
  client.Reset();
  owner = SocketOwner(peer, {server.end});
  ASSERT_FALSE(owner) << "closed, and found as uid " << *owner;
  EXPECT_EQ(owner.error().Text(), "the socket at " + peer.Text() + " is closed");
}

// The same with a child of another user on the second address, which borrows the port of a
// socket of this test's user: the socket it connects from is its own, however it ends it.
TEST(SocketOwner, ABorrowedPortIsTheBorrowersSocket) {
  if (const char* why = test::OtherUserUnavailable()) GTEST_SKIP() << why;
  using End = test::BorrowedPort::End;
  struct Case {
    const char* name;
    End end;
    std::optional<uid_t> owner;  // empty: none is found
  };
  const Case cases[] = {
      {"open", End::Open, test::kOtherUser},
      {"half-closed", End::HalfClose, test::kOtherUser},
      {"closed", End::Close, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener server(AF_INET, "127.0.0.1");
    test::BorrowedPort borrowed(server.port, "", c.end);
    borrowed.Go();
    ASSERT_TRUE(borrowed.WaitEnded()) << "the borrower's step " << borrowed.ChildStatus();
    auto [conn, peer] = server.Accept();
    ASSERT_EQ(peer.port, borrowed.SourcePort());
    auto owner = SocketOwner(peer, {server.end});
    if (c.owner) {
      EXPECT_EQ(owner.value_or(4242), *c.owner) << (owner ? "" : owner.error().Text());
    } else {
      EXPECT_FALSE(owner) << "found as uid " << *owner;
    }
    const Verdict v = Check(SocketOwner, "127.0.0.1", peer.port, {server.end});
    EXPECT_FALSE(v.served);
  }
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

  auto owner = SocketOwner(peer, {server.end});
  ASSERT_TRUE(owner) << owner.error().Text();
  EXPECT_EQ(*owner, test::kOtherUser);
  const Verdict v = Check(SocketOwner, "127.0.0.1", peer.port, {server.end});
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
    const Endpoint serverEnd = *ParseEndpoint("127.0.0.1", 4100);
    const Verdict v = Check(
        [&](const Endpoint& peer, const std::vector<Endpoint>& server) {
          ++asked;
          EXPECT_EQ(peer.port, 5000);
          EXPECT_EQ(server.size(), 1u);
          EXPECT_EQ(server.at(0).Text(), "127.0.0.1:4100");
          return c.owner;
        },
        c.address, 5000, {serverEnd});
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

TEST(ListenEndpoints, NamesAndAddressesGiveTheEndsABoundServerHas) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1:4100"},
      {"[::1]", "[::1]:4100"},
      {"::1", "[::1]:4100"},
  };
  for (const auto& [host, want] : cases) {
    auto ends = ListenEndpoints(host, 4100);
    ASSERT_TRUE(ends) << host << ": " << ends.error().Text();
    ASSERT_EQ(ends->size(), 1u) << host;
    EXPECT_EQ(ends->at(0).Text(), want);
  }
  // The loopback name gives loopback addresses, each once.
  auto local = ListenEndpoints("localhost", 4100);
  ASSERT_TRUE(local) << local.error().Text();
  ASSERT_FALSE(local->empty());
  for (size_t i = 0; i < local->size(); ++i) {
    const std::string text = local->at(i).Text();
    EXPECT_TRUE(text.starts_with("127.") || text == "[::1]:4100") << text;
    for (size_t j = 0; j < i; ++j) EXPECT_NE(local->at(j).Text(), text);
  }
  EXPECT_FALSE(ListenEndpoints("no-such-host.invalid", 4100));
}

}  // namespace
}  // namespace platform::peerowner
