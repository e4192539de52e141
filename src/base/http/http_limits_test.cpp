// The limits on a silent peer and the count of bytes as they move.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/http/http.h"
#include "support/assertions.h"
#include "support/hostile_server.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::HostileConn;
using testsupport::HostileServer;
using testsupport::KindOf;

std::shared_ptr<Client> MakeClient(TransportOptions o) {
  auto c = Client::New(o);
  EXPECT_OK(c);
  return c ? *c : nullptr;
}

// A reply of `body`, its first `slow` bytes at `rate` bytes a second, then a stall.
HostileServer::Handler dripping(std::string body, int64_t slow, int64_t rate, bool stall) {
  return [=](HostileConn& c) {
    if (c.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size())) &&
        c.WriteAt(std::string_view(body).substr(0, slow), rate)) {
      if (stall) {
        c.Stall();
      } else {
        (void)c.Write(std::string_view(body).substr(slow));
      }
    }
  };
}

TEST(HttpSilence, AWaitThatHearsNothingForTheLimitFails) {
  auto client = MakeClient({.silence_timeout = 200ms});
  {
    testsupport::SilentListener silent;  // takes the connection and the request, answers nothing
    auto r = client->Send(Context::Background(), {.url = "http://" + silent.host() + "/"});
    ASSERT_FALSE(r);
    EXPECT_EQ(KindOf(r.error()), TransportError::Kind::Timeout) << r.error().Text();
    EXPECT_THAT(r.error().Text(), HasSubstr("no byte moved for 200 ms"));
  }
  {
    // A peer that falls silent in the middle of the body. The limit is long beside the peer's
    // drips, so that the reply's start is heard on a loaded machine too.
    auto patient = MakeClient({.silence_timeout = 1s});
    HostileServer server;
    server.OnAnyOtherPath(dripping(std::string(100, 'x'), 10, 1000, /*stall=*/true));
    server.Start();
    auto r = patient->Send(Context::Background(), {.url = server.Url("/")});
    ASSERT_OK(r);
    auto body = (*r)->ReadAll();
    ASSERT_FALSE(body) << "the body stopped after 10 bytes";
    EXPECT_EQ(KindOf(body.error()), TransportError::Kind::Timeout) << body.error().Text();
  }
}

TEST(HttpSilence, AQuietButWorkingPeerAndASlowReaderAreNotCut) {
  // The peer writes every thirty-second of a second: the limit is long beside that, so that a
  // thread of either side that runs late on a loaded machine is not taken for a silent peer.
  auto client = MakeClient({.silence_timeout = 500ms});
  HostileServer server;
  // 4 limits' time at 1 KiB/s, every byte well inside the limit of the one before.
  const std::string body(2048, 'y');
  server.OnAnyOtherPath(dripping(body, 2048, 1024, /*stall=*/false));
  server.Start();
  auto r = client->Send(Context::Background(), {.url = server.Url("/")});
  ASSERT_OK(r);
  char first[16];
  ASSERT_OK((*r)->ReadFull(first, sizeof first));
  // The caller takes its time before reading on: its own slowness is no silence of the peer's.
  // It then waits on the dripping peer for more than two limits' time.
  std::this_thread::sleep_for(750ms);
  auto rest = (*r)->ReadAll();
  ASSERT_OK(rest);
  EXPECT_EQ(rest->size(), body.size() - sizeof first);
}

TEST(HttpProgress, ReplyBytesCountAsTheyArrive) {
  auto client = MakeClient({});
  HostileServer server;
  const std::string body(2048, 'z');
  server.OnAnyOtherPath(dripping(body, 1024, 2048, /*stall=*/false));
  server.Start();
  std::atomic<int64_t> moved{0};
  std::atomic<int> reports{0};
  Request req{.url = server.Url("/")};
  req.progress = [&](int64_t n) {
    moved += n;
    ++reports;
  };
  auto r = client->Send(Context::Background(), std::move(req));
  ASSERT_OK(r);
  // One read for the whole body, which drips for half a second: its bytes are told of as they
  // come, long before the read returns.
  std::string got(body.size(), '\0');
  auto n = (*r)->ReadFull(got.data(), got.size());
  ASSERT_OK(n);
  EXPECT_EQ(*n, body.size());
  EXPECT_GE(reports.load(), 8);
  EXPECT_GE(moved.load(), static_cast<int64_t>(body.size())) << "the body and the headers";
}

TEST(HttpProgress, RequestBytesCountOnceThePeerHasTakenThem) {
  // This side's socket takes a megabyte at once; the peer takes 16 KiB and then nothing.
  auto client = MakeClient({.silence_timeout = 300ms, .tcp_send_buffer = 1 << 20});
  HostileServer server;
  server.SmallReceiveBuffer();
  server.OnAnyOtherPath([](HostileConn& c) {
    if (c.ReadAt(16 * 1024, 0)) c.Stall();
  });
  server.Start();
  std::atomic<int64_t> moved{0};
  const std::string body(4 << 20, 'b');
  Request req{.method = "PUT", .url = server.Url("/"), .body = body};
  req.progress = [&](int64_t n) { moved += n; };
  auto r = client->Send(Context::Background(), std::move(req));
  ASSERT_FALSE(r) << "the peer stopped taking the body";
  EXPECT_EQ(KindOf(r.error()), TransportError::Kind::Timeout) << r.error().Text();
  EXPECT_GE(moved.load(), 16 * 1024);
  EXPECT_LT(moved.load(), 256 * 1024) << "bytes in this side's socket buffer are not the peer's";
}

}  // namespace
}  // namespace base::http
