// Loopback ports for tests.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace testsupport {

// A port on 127.0.0.1 that nothing listened on a moment ago: for a helper program to listen
// on, or for a connection that must be refused.
int FreePort();

// Whether something accepts connections on 127.0.0.1:port within `limit`.
bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The state ("ESTABLISHED", "CLOSE_WAIT", ...) of this machine's TCP socket from
// 127.0.0.1:local_port to 127.0.0.1:remote_port; empty when there is none. Whether a client
// keeps a connection to a loopback server open, and whether the server closed its side.
std::string TcpState(int local_port, int remote_port);
// The states of this machine's TCP sockets from 127.0.0.1 to 127.0.0.1:remote_port, by local
// port: the connections of the clients of a loopback server.
std::map<int, std::string> TcpConnectionsTo(int remote_port);

}  // namespace testsupport
