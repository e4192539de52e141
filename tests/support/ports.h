// Loopback ports for tests.
#pragma once

#include <chrono>

namespace testsupport {

// A port on 127.0.0.1 that nothing listened on a moment ago: for a helper program to listen
// on, or for a connection that must be refused.
int FreePort();

// Whether something accepts connections on 127.0.0.1:port within `limit`.
bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace testsupport
