// Helper programs run by tests: child processes that cannot outlive their test, and shell
// commands whose output a test reads.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// A child process, killed and reaped when the object goes.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0], looked up on PATH, with standard input from /dev/null and standard output
  // and error appended to `logPath`. False when it could not be started.
  bool Start(std::vector<std::string> argv, const std::string& logPath = "/dev/null");
  // Kills and reaps the process; nothing when none runs.
  void Stop();
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Whether `name` is a program on PATH.
bool HaveProgram(const std::string& name);

// The text as one shell word: '...' with embedded quotes escaped.
std::string ShellQuote(const std::string& text);

// Runs `command` with /bin/sh and returns its standard output; a non-zero exit fails the test
// (with the command and its output in the message).
std::string Shell(const std::string& command);

// The HMAC-SHA1 of `data` under `key`, Base64, as the openssl command computes it: an
// independent check of the system's signing.
std::string OpensslHmacSha1Base64(const std::string& key, const std::string& data);

}  // namespace testsupport
