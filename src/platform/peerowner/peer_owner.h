// Who is on the other end of a loopback TCP connection, and whether a local port serves them.
//
// A port on the loopback interface can be reached by every process of the machine, whatever
// user runs it. A server that must serve only its own user asks the kernel which user owns the
// client's socket: the one socket whose own address and port are the peer's and whose remote
// port is the server's. On Linux that is read from the socket table through the sock_diag
// netlink interface (INET_DIAG), filtered by the two ports in the kernel. The owner of a socket
// is the user that made it, and no process can change it afterwards.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/log/logger.h"

namespace platform::peerowner {

// One end of a TCP connection.
struct Endpoint {
  int family = 0;                     // AF_INET or AF_INET6
  std::array<uint8_t, 16> address{};  // network order; AF_INET uses the first 4 bytes
  uint16_t port = 0;

  // "127.0.0.1:5000", "[::1]:5000".
  std::string Text() const;
};

// The endpoint of an address in text ("127.0.0.1", "::1" or "[::1]") and a port.
base::Result<Endpoint> ParseEndpoint(std::string_view address, uint16_t port);

// The user ID that owns the established TCP socket whose own end is `peer` and whose remote
// port is `localPort` of this host. An IPv4 peer is also looked for among IPv6 sockets (under
// its mapped address), where a dual-stack client keeps it. An error when no such socket is
// found (a socket that has closed, TIME_WAIT included, has no owner any more), when sockets of
// two users match, or when the table cannot be read.
base::Result<uid_t> SocketOwner(const Endpoint& peer, uint16_t localPort);

// SocketOwner, or what a test puts in its place.
using OwnerLookup = std::function<base::Result<uid_t>(const Endpoint& peer, uint16_t localPort)>;

// Whether a local port serves the user `uid`: the user this process runs as, and root.
bool MayServe(uid_t uid);

// The check of one peer.
struct Verdict {
  std::string peer;  // the peer's address and port, as Endpoint::Text writes them
  bool served = false;
  std::optional<uid_t> owner;  // empty when it could not be found
  base::Error lookupError;     // why not
  // For a refused peer, what it is told: whom the port serves and who the peer is.
  std::string refusal;
};

// Finds the owner of the peer at `address` (text, as ParseEndpoint takes it) and `port`,
// connected to `localPort`, with `lookup`, and decides. A peer whose address cannot be read or
// whose owner cannot be found is refused.
Verdict Check(const OwnerLookup& lookup, std::string_view address, uint16_t port,
              uint16_t localPort);

// Logs a refusal as a warning `event` with the peer (`Peer`) and its user ID (`PeerUID`), or
// why no owner was found (`error`).
void WarnRefused(base::log::Msg event, const Verdict& verdict);

}  // namespace platform::peerowner
