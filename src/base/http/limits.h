// The time limits of the engine's exchanges with remote peers, side by side so that they are
// chosen together. Each is one that a slow but working network never meets: it ends a wait on a
// peer that has gone silent, never a transfer that still moves.
#pragma once

#include <chrono>
#include <cstdint>

namespace base::http {

// Calls to the drive and hosting services (and the token and logging-credential requests that
// go the same way), whatever runtime options they carry:
//   - opening the connection (TCP, a proxy's tunnel and the TLS handshake): 30 s lets a SYN be
//     sent again four times before giving up;
//   - the TLS handshake itself: its few kilobytes of certificates cross even a 1 KiB/s link in
//     well under 30 s;
//   - silence: no byte of the reply (and none of the request taken by the peer) for 60 s, the
//     longest a service's own gateways keep a silent call open;
//   - the whole exchange, from sending the request to the last byte of the reply, where the
//     call sets no limit of its own: 300 s. The silence limit starts again with every byte, so
//     a reply that trickles (a byte every 30 s) would hold its call for hours; these calls get
//     small JSON replies (a few kilobytes, a listing of 200 entries some hundred), which a
//     working service sends well inside the 120 s that the three limits above allow the
//     slowest connection and answer, with 180 s left for a body even at 1 KiB/s.
inline constexpr std::chrono::seconds kServiceConnectTimeout{30};
inline constexpr std::chrono::seconds kServiceTLSHandshakeTimeout{30};
inline constexpr std::chrono::seconds kServiceSilenceTimeout{60};
inline constexpr std::chrono::seconds kServiceExchangeTimeout{300};

// Part transfers to and from object storage: the TLS handshake of a new connection, and the
// low-speed rule: a part request that moves fewer than kPartLowSpeedBytes in any
// kPartLowSpeedWindow (counted as the bytes move: reply bytes as they arrive, request bytes as
// the peer takes them; the wait for the reply's headers included) is given up. That is about
// 17 bytes a second, far below any link that still works.
inline constexpr std::chrono::seconds kPartTLSHandshakeTimeout{10};
inline constexpr int64_t kPartLowSpeedBytes = 1024;
inline constexpr std::chrono::seconds kPartLowSpeedWindow{60};

}  // namespace base::http
