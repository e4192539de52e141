/*
 * Spawns, kills and reaps a child through one stored pid, positive while there is a child to reap,
 * and runs shell commands whose failure is reported to the running test.
 */
#include "support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "support/files.h"

extern char** environ;

namespace testsupport {

bool ChildProcess::Start(std::vector<std::string> argv, const std::string& logPath) {
  // A child from an earlier Start is ended first, or its pid would be overwritten and Stop could
  // no longer reap it.
  Stop();
  if (argv.empty()) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // File actions run in order: descriptor 1 must already be the log when 2 becomes its copy.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The pid is unspecified after a failed spawn; -1 keeps Stop from signalling it.
  if (rc != 0) pid_ = -1;
  return rc == 0;
}

void ChildProcess::Stop() {
  // kill would take 0 as the caller's process group and -1 as every process it may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool HaveProgram(const std::string& name) {
  return std::system(("command -v " + ShellQuote(name) + " >/dev/null 2>&1").c_str()) == 0;
}

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Ends the quoted part, adds an escaped quote and opens a new part: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "popen " << command;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << out;
  return out;
}

std::string OpensslHmacSha1Base64(const std::string& key, const std::string& data) {
  TempDir tmp("hmac");
  const std::string file = tmp.Write("data", data);
  // The 20 raw digest bytes become 28 Base64 characters on one line.
  std::string out = Shell("openssl dgst -sha1 -hmac " + ShellQuote(key) + " -binary " +
                          ShellQuote(file) + " | openssl base64 -A");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace testsupport
