/*
 * Starts a Listener on a loopback port and reads its pages over HTTP, checking who gets the
 * content and who gets 403. The first test reads them as the process's own user; the second
 * injects the owner lookup as a callback, so refusals can be tried without a second account; the
 * third uses a child under another uid and the listener's default lookup. The last starts two
 * listeners on one port. Each test has its own listener, and the second also swaps the default
 * logger and has to put it back.
 */
#include "platform/diagnostics/diagnostics.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstring>

#include "base/log/log.h"
#include "platform/peerowner/test_other_user.h"
#include "support/memory_log.h"

namespace platform::diagnostics {
namespace {

TEST(Diagnostics, PagesServeOnLoopbackUnderTheirPrefix) {
  Listener listener("version: test\n");
  // Start returns an error that tests true on failure, so ASSERT_FALSE means the listener is up.
  // Port 0 lets the system pick a free port, which Port() then reports.
  ASSERT_FALSE(listener.Start("127.0.0.1", 0));
  httplib::Client client("127.0.0.1", listener.Port());
  struct Case {
    const char* path;
    const char* contains;
  };
  const Case cases[] = {
      {"/debug/pprof/", "threads"},
      {"/debug/pprof/threads", "threads: "},
      {"/debug/pprof/memory", "VmRSS:"},
      {"/debug/pprof/build", "version: test"},
  };
  for (const auto& c : cases) {
    auto res = client.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_NE(res->body.find(c.contains), std::string::npos) << c.path << ": " << res->body;
  }
  auto other = client.Get("/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

constexpr const char* kPages[] = {"/debug/pprof/", "/debug/pprof/threads", "/debug/pprof/memory",
                                  "/debug/pprof/build"};

// The pages tell another user how the process runs: a peer whose socket is not the process's
// user's or root's, or whose owner is unknown, gets 403 and the reason on every page, each
// connection once in the log.
TEST(Diagnostics, PeersOfOtherUsersOrUnknownOwnersGetForbidden) {
  // The injected owner must differ from the test's own effective uid, or the peer would count as
  // the same user; 4242 is used when kOtherUser is that uid.
  const uid_t stranger =
      ::geteuid() == peerowner::test::kOtherUser ? 4242 : peerowner::test::kOtherUser;
  struct Case {
    const char* name;
    base::Result<uid_t> owner;
    std::string reason;
    std::string logged;
  };
  const Case cases[] = {
      {"another user", stranger, "this connection belongs to uid " + std::to_string(stranger),
       "\"PeerUID\":" + std::to_string(stranger)},
      {"owner not found", base::Fail(base::NewError("no such socket")),
       "the owner of this connection could not be found", "no such socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::MemoryLog log;
    base::log::SetDefaultLogger(log.logger);
    {
      // The inner scope destroys the listener before the default logger is replaced and the log is
      // counted.
      Listener listener("version: secret\n",
                        [&](const peerowner::Endpoint&, const std::vector<peerowner::Endpoint>&) {
                          return c.owner;
                        });
      ASSERT_FALSE(listener.Start("127.0.0.1", 0));
      httplib::Client client("127.0.0.1", listener.Port());
      for (const char* page : kPages) {
        auto res = client.Get(page);
        ASSERT_TRUE(res) << page;
        EXPECT_EQ(res->status, 403) << page;
        EXPECT_NE(res->body.find(c.reason), std::string::npos) << res->body;
        // A refusal must carry nothing of the page: "secret" would come from the version text
        // above, "VmRSS" from the memory page.
        EXPECT_EQ(res->body.find("secret"), std::string::npos) << res->body;
        EXPECT_EQ(res->body.find("VmRSS"), std::string::npos) << res->body;
      }
    }
    base::log::SetDefaultLogger(base::log::NewStdoutLogger());
    const auto warnings = log.WithMessage("DiagnosticsPeerRefused");
    // httplib's client does not keep connections alive by default, so the four pages make four
    // connections and four warnings.
    EXPECT_EQ(warnings.size(), std::size(kPages)) << "one per connection:\n" << log.Text();
    EXPECT_EQ(log.Matching(c.logged).size(), std::size(kPages)) << log.Text();
  }
}

// A client run by another OS user, with the kernel's socket table: refused. The test's own
// user reads the same pages (above).
TEST(Diagnostics, AClientOfAnotherUserIsRefused) {
  if (const char* why = peerowner::test::OtherUserUnavailable()) GTEST_SKIP() << why;
  Listener listener("version: test\n");
  ASSERT_FALSE(listener.Start("127.0.0.1", 0));
  const uint16_t port = static_cast<uint16_t>(listener.Port());
  for (const char* page : kPages) {
    SCOPED_TRACE(page);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    char request[256];
    const int requestSize =
        std::snprintf(request, sizeof(request), "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", page);
    // The child's part: system calls on buffers made before it was forked.
    peerowner::test::OtherUserChild child([&]() -> int {
      // Each failing step returns its own number, so the exit code checked below tells which one
      // broke.
      const int fd = peerowner::test::ConnectLoopback(port);
      if (fd < 0) return 1;
      if (::write(fd, request, requestSize) != requestSize) return 2;
      char reply[4096];
      ssize_t n;
      while ((n = ::read(fd, reply, sizeof(reply))) > 0) {
        if (::write(out[1], reply, n) != n) return 3;
      }
      return n == 0 ? 0 : 4;  // the server closed the connection
    });
    ASSERT_TRUE(child.started());
    ::close(out[1]);
    std::string reply;
    char buf[4096];
    // This ends only once no write end of the pipe is open: the parent has just closed its copy,
    // and the child's goes when it exits. Draining before Wait() also keeps the child from
    // blocking on a full pipe.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof(buf))) > 0;) reply.append(buf, n);
    ::close(out[0]);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 Forbidden\r\n")) << reply;
    EXPECT_NE(reply.find("this connection belongs to uid 65534"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("version: test"), std::string::npos) << reply;
  }
}

TEST(Diagnostics, APortInUseIsAnError) {
  Listener first("");
  ASSERT_FALSE(first.Start("127.0.0.1", 0));
  Listener second("");
  EXPECT_TRUE(second.Start("127.0.0.1", first.Port()));
}

}  // namespace
}  // namespace platform::diagnostics
