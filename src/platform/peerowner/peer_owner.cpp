#include "platform/peerowner/peer_owner.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/fs/fs.h"
#include "base/log/log.h"

namespace platform::peerowner {
namespace {

size_t addressSize(int family) { return family == AF_INET ? 4 : 16; }

// ::ffff:a.b.c.d
bool isMapped(const Endpoint& e) {
  static constexpr uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return e.family == AF_INET6 && std::memcmp(e.address.data(), prefix, sizeof(prefix)) == 0;
}

Endpoint v4(const Endpoint& mapped) {
  Endpoint e;
  e.family = AF_INET;
  std::memcpy(e.address.data(), mapped.address.data() + 12, 4);
  e.port = mapped.port;
  return e;
}

Endpoint mapped(const Endpoint& v4) {
  Endpoint e;
  e.family = AF_INET6;
  e.address[10] = 0xff;
  e.address[11] = 0xff;
  std::memcpy(e.address.data() + 12, v4.address.data(), 4);
  e.port = v4.port;
  return e;
}

std::string errnoText(int err) { return std::strerror(err); }

// The owners of the established sockets of `peer`'s family whose own end is `peer` and whose
// remote port is `localPort`. Only established sockets: a socket in TIME_WAIT is a remnant
// without owner, which the table reports as user 0.
base::Result<std::vector<uid_t>> owners(const Endpoint& peer, uint16_t localPort) {
  base::fs::Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.Valid()) return base::Fail(base::Errorf("socket table: {}", errnoText(errno)));
  // The kernel answers at once; the limit only keeps a broken one from holding a call for ever.
  const timeval limit{.tv_sec = 2, .tv_usec = 0};
  (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));

  constexpr uint32_t kSeq = 1;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = kSeq;
  request.body.sdiag_family = static_cast<uint8_t>(peer.family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = 1u << TCP_ESTABLISHED;
  // The dump keeps only sockets with these ports; the address is compared below.
  request.body.id.idiag_sport = htons(peer.port);
  request.body.id.idiag_dport = htons(localPort);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.Get(), &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    return base::Fail(base::Errorf("socket table: {}", errnoText(errno)));
  }

  std::vector<uid_t> found;
  alignas(nlmsghdr) char buffer[32768];
  while (true) {
    const ssize_t n = ::recv(fd.Get(), buffer, sizeof(buffer), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Errorf("socket table: {}", errnoText(errno)));
    }
    if (n == 0) return base::Fail(base::NewError("socket table: the answer ended early"));
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != kSeq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return found;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        return base::Fail(base::Errorf("socket table: {}", errnoText(-e->error)));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // A socket without inode has been closed by its process and only drains its data.
      if (m->idiag_family != peer.family || m->idiag_state != TCP_ESTABLISHED ||
          m->idiag_inode == 0 || ntohs(m->id.idiag_sport) != peer.port ||
          ntohs(m->id.idiag_dport) != localPort ||
          std::memcmp(m->id.idiag_src, peer.address.data(), addressSize(peer.family)) != 0) {
        continue;
      }
      found.push_back(m->idiag_uid);
    }
  }
}

}  // namespace

std::string Endpoint::Text() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(family, address.data(), text, sizeof(text))) return "?";
  if (family == AF_INET6) return fmt::format("[{}]:{}", text, port);
  return fmt::format("{}:{}", text, port);
}

base::Result<Endpoint> ParseEndpoint(std::string_view address, uint16_t port) {
  std::string text(address);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  Endpoint e;
  e.port = port;
  if (::inet_pton(AF_INET, text.c_str(), e.address.data()) == 1) {
    e.family = AF_INET;
    return e;
  }
  if (::inet_pton(AF_INET6, text.c_str(), e.address.data()) == 1) {
    e.family = AF_INET6;
    return e;
  }
  return base::Fail(base::Errorf("not an IP address: {:?}", address));
}

base::Result<uid_t> SocketOwner(const Endpoint& peer, uint16_t localPort) {
  // A client's socket holds an IPv4 address in its own family or, on a dual-stack IPv6
  // socket, as the mapped address: look for both forms.
  std::vector<Endpoint> forms;
  if (peer.family == AF_INET) {
    forms = {peer, mapped(peer)};
  } else if (isMapped(peer)) {
    forms = {v4(peer), peer};
  } else {
    forms = {peer};
  }
  std::optional<uid_t> owner;
  for (const Endpoint& form : forms) {
    auto found = owners(form, localPort);
    if (!found) return base::Fail(found.error());
    for (const uid_t uid : *found) {
      if (owner && *owner != uid) {
        return base::Fail(base::Errorf("sockets of two users are at {}", peer.Text()));
      }
      owner = uid;
    }
  }
  if (!owner) {
    return base::Fail(
        base::Errorf("no open socket at {} is connected to port {}", peer.Text(), localPort));
  }
  return *owner;
}

bool MayServe(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

Verdict Check(const OwnerLookup& lookup, std::string_view address, uint16_t port,
              uint16_t localPort) {
  Verdict v;
  auto endpoint = ParseEndpoint(address, port);
  v.peer = endpoint ? endpoint->Text() : fmt::format("{}:{}", address, port);
  if (endpoint) {
    auto owner = lookup(*endpoint, localPort);
    if (owner) {
      v.owner = *owner;
    } else {
      v.lookupError = owner.error();
    }
  } else {
    v.lookupError = endpoint.error();
  }
  v.served = v.owner && MayServe(*v.owner);
  if (!v.served) {
    const std::string who = v.owner ? fmt::format("this connection belongs to uid {}", *v.owner)
                                    : "the owner of this connection could not be found";
    v.refusal = fmt::format(
        "permission denied: only the user this program runs as (uid {}) and "
        "root may connect; {}",
        ::geteuid(), who);
  }
  return v;
}

void WarnRefused(base::log::Msg event, const Verdict& verdict) {
  if (verdict.owner) {
    base::log::Warnf(event, {base::log::String("Peer", verdict.peer),
                             base::log::Int64("PeerUID", static_cast<int64_t>(*verdict.owner))});
  } else {
    base::log::Warnf(
        event, {base::log::String("Peer", verdict.peer), base::log::Error(verdict.lookupError)});
  }
}

}  // namespace platform::peerowner
