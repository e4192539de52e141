#include "platform/peerowner/peer_owner.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// A client's socket as the table lists it.
struct Listed {
  uid_t uid = 0;
  uint8_t state = 0;
  uint32_t inode = 0;  // 0: no process holds it any more; it only drains its data or lingers
};

bool sameEnd(const Endpoint& e, int family, const uint32_t* address, uint16_t port) {
  return e.family == family && e.port == port &&
         std::memcmp(e.address.data(), address, addressSize(family)) == 0;
}

// The sockets of `peer`'s family, in any state, whose own end is `peer` and whose remote end
// is one of `server` (of the same family).
base::Result<std::vector<Listed>> listed(const Endpoint& peer,
                                         const std::vector<Endpoint>& server) {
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
  // Every state: a socket that its process has half-closed, or that lingers after a close, is
  // still the one the connection names, and must not let another socket stand for it.
  request.body.idiag_states = ~0u;
  // The dump keeps only sockets of the peer's port; the rest of the name is compared below.
  request.body.id.idiag_sport = htons(peer.port);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.Get(), &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    return base::Fail(base::Errorf("socket table: {}", errnoText(errno)));
  }

  std::vector<Listed> found;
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
      if (!sameEnd(peer, m->idiag_family, m->id.idiag_src, ntohs(m->id.idiag_sport))) continue;
      const bool toServer = std::any_of(server.begin(), server.end(), [&](const Endpoint& s) {
        return sameEnd(s, m->idiag_family, m->id.idiag_dst, ntohs(m->id.idiag_dport));
      });
      if (toServer) found.push_back({m->idiag_uid, m->idiag_state, m->idiag_inode});
    }
  }
}

// The forms an end of an IPv4 connection takes in the table: its own, and on a dual-stack
// IPv6 socket the mapped one. Other ends have one form.
std::vector<Endpoint> forms(const Endpoint& e) {
  if (e.family == AF_INET) return {e, mapped(e)};
  if (isMapped(e)) return {v4(e), e};
  return {e};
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

base::Result<std::vector<Endpoint>> ListenEndpoints(std::string_view host, uint16_t port) {
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  // As a server resolves the name it binds.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  if (const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list); rc != 0) {
    return base::Fail(base::Errorf("cannot resolve {:?}: {}", host, ::gai_strerror(rc)));
  }
  std::vector<Endpoint> ends;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    Endpoint e;
    e.family = a->ai_family;
    e.port = port;
    if (a->ai_family == AF_INET) {
      std::memcpy(e.address.data(), &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, 4);
    } else if (a->ai_family == AF_INET6) {
      std::memcpy(e.address.data(), &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr,
                  16);
    } else {
      continue;
    }
    const bool known = std::any_of(ends.begin(), ends.end(), [&](const Endpoint& k) {
      return k.family == e.family && k.address == e.address;
    });
    if (!known) ends.push_back(e);
  }
  ::freeaddrinfo(list);
  if (ends.empty()) return base::Fail(base::Errorf("{:?} names no IP address", host));
  return ends;
}

base::Result<uid_t> SocketOwner(const Endpoint& peer, const std::vector<Endpoint>& server) {
  std::vector<Endpoint> serverForms;
  for (const Endpoint& s : server) {
    for (const Endpoint& form : forms(s)) serverForms.push_back(form);
  }
  std::vector<Listed> found;
  for (const Endpoint& form : forms(peer)) {
    auto more = listed(form, serverForms);
    if (!more) return base::Fail(more.error());
    found.insert(found.end(), more->begin(), more->end());
  }
  if (found.empty()) {
    return base::Fail(base::Errorf("no socket at {} is connected to the server", peer.Text()));
  }
  // One name, one socket: more than one is not a connection the table can vouch for.
  if (found.size() > 1) {
    return base::Fail(
        base::Errorf("{} sockets at {} are connected to the server", found.size(), peer.Text()));
  }
  // A socket in TIME_WAIT is a remnant without owner, which the table lists as user 0's.
  if (found[0].state == TCP_TIME_WAIT || found[0].inode == 0) {
    return base::Fail(base::Errorf("the socket at {} is closed", peer.Text()));
  }
  return found[0].uid;
}

bool MayServe(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

Verdict Check(const OwnerLookup& lookup, std::string_view address, uint16_t port,
              const std::vector<Endpoint>& server) {
  Verdict v;
  auto endpoint = ParseEndpoint(address, port);
  v.peer = endpoint ? endpoint->Text() : fmt::format("{}:{}", address, port);
  if (endpoint) {
    auto owner = lookup(*endpoint, server);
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
