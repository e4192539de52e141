// Who is on the other end of a loopback TCP connection, and whether a local port serves them.
//
// A port on the loopback interface can be reached by every process of the machine, whatever
// user runs it. A server that must serve only its own user asks the kernel which user owns the
// client's socket. That socket is named by all four parts of the connection: its own address
// and port are the peer's, and its remote address and port are the server's end. Fewer parts
// do not name one socket: Linux lets two sockets share a source port when their destinations
// differ, so another user can connect from the port of one of this user's own connections
// elsewhere (to a second loopback address, at the same port number). On Linux the table is
// read through the sock_diag netlink interface (INET_DIAG), filtered by the peer's port in the
// kernel. The owner of a socket is the user that made it, and no process can change it
// afterwards.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The addresses `host` names for a listener (a name such as "localhost" or an address in text,
// "[::1]" too), each with `port`: the ends a server bound to it has.
base::Result<std::vector<Endpoint>> ListenEndpoints(std::string_view host, uint16_t port);

// The user ID that owns the client's socket of a TCP connection to this host: the one socket
// whose own end is `peer` and whose remote end is one of `server`, the ends the server listens
// on. An IPv4 peer and server are also looked for among IPv6 sockets (under their mapped
// addresses), where a dual-stack client keeps them. Sockets are looked for in every state. An
// error when no such socket is found, when several are, when the one found is closed (left in
// TIME_WAIT, or without inode: no process holds it), or when the table cannot be read.
base::Result<uid_t> SocketOwner(const Endpoint& peer, const std::vector<Endpoint>& server);

// SocketOwner, or what a test puts in its place.
using OwnerLookup =
    std::function<base::Result<uid_t>(const Endpoint& peer, const std::vector<Endpoint>& server)>;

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
// connected to one of `server`, with `lookup`, and decides. A peer whose address cannot be read
// or whose owner cannot be found is refused.
Verdict Check(const OwnerLookup& lookup, std::string_view address, uint16_t port,
              const std::vector<Endpoint>& server);

// Logs a refusal as a warning `event` with the peer (`Peer`) and its user ID (`PeerUID`), or
// why no owner was found (`error`).
void WarnRefused(base::log::Msg event, const Verdict& verdict);

}  // namespace platform::peerowner
