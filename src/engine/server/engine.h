// The engine process: start-up in its fixed order, then serving the control API on the main
// thread until the process is ended from outside.
#pragma once

namespace datatransfer::config {
class Store;
}  // namespace datatransfer::config

namespace engine::server {

// The process's whole life. Returns only when start-up or serving fails: 2, after undoing the
// steps taken so far in reverse order. A bad command line ends the process with status 2
// before any step; a fatal log record ends it with status 1.
int Main(int argc, char** argv);

// Hands the settings of the file that other modules keep process-wide to them, before any of
// them starts: the log service's public endpoint domain to the telemetry provider.
void ApplySettings(const datatransfer::config::Store& store);

// The diagnostics listener's port on the loopback interface.
inline constexpr int kDiagnosticsPort = 6060;

}  // namespace engine::server
