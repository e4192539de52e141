// Replies a broken or hostile peer sends: a body that is cut short, corrupt, contradictory or
// enormous is never a success, and no reply can exhaust memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>

#include "base/http/http.h"
#include "support/assertions.h"
#include "support/hostile_server.h"
#include "support/ports.h"
#include "support/wait.h"

// Requests and options are written with designated initializers, which GCC 12 still warns
// about for the members they leave out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace base::http {
namespace {

using ::testing::HasSubstr;
using testsupport::GzipRepeat;
using testsupport::HostileConn;
using testsupport::HostileServer;
using testsupport::KindOf;
using testsupport::MakeGzipRepeat;

// Letters drawn from a small alphabet: text that compresses about as well as JSON does.
std::string Text(size_t n, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>('a' + rng() % 16);
  return s;
}

std::string Head(std::string_view extra) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n" +
         std::string(extra) + "\r\n";
}

std::string GzipHead(size_t length) {
  return Head(fmt::format("Content-Encoding: gzip\r\nContent-Length: {}\r\n", length));
}

// Reads the body to its end; keeps its first 16 MiB (a bomb is read on but not kept).
Result<std::string> Drain(Response& r) {
  std::string out;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    if (out.size() < (16 << 20)) out.append(buf.data(), *n);
  }
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plain_ = Text(120'000);
    gz_ = MakeGzipRepeat(plain_, 1).Whole();
    const std::string half = gz_.substr(0, gz_.size() / 2);
    std::string flipped = gz_;
    flipped[flipped.size() / 2] ^= 0x55;
    zeros_ = std::string(1 << 20, '\0');

    server_.On("/gzip", [this](HostileConn& c) { c.Write(GzipHead(gz_.size()) + gz_); });
    server_.On("/gzip-cut-length",
               [half](HostileConn& c) { c.Write(GzipHead(half.size()) + half); });
    server_.On("/gzip-cut-close",
               [half](HostileConn& c) { c.Write(Head("Content-Encoding: gzip\r\n") + half); });
    server_.On("/gzip-corrupt",
               [flipped](HostileConn& c) { c.Write(GzipHead(flipped.size()) + flipped); });
    // 3 GiB of zeros from about 3 MB.
    bomb_ = MakeGzipRepeat(zeros_, 3 * 1024);
    server_.On("/gzip-bomb", [this](HostileConn& c) {
      if (c.Write(GzipHead(static_cast<size_t>(bomb_.EncodedSize())))) bomb_.WriteTo(c);
    });
    // 1000:1, but only 8 MiB decoded.
    dense_ = MakeGzipRepeat(zeros_, 8);
    server_.On("/gzip-dense", [this](HostileConn& c) {
      if (c.Write(GzipHead(static_cast<size_t>(dense_.EncodedSize())))) dense_.WriteTo(c);
    });
    server_.On("/length-twice", [](HostileConn& c) {
      c.Write(Head("Content-Length: 5\r\nContent-Length: 7\r\n") + "hello!!");
    });
    server_.On("/length-list",
               [](HostileConn& c) { c.Write(Head("Content-Length: 5, 9\r\n") + "hello"); });
    server_.On("/length-repeated", [](HostileConn& c) {
      c.Write(Head("Content-Length: 5\r\nContent-Length: 5, 5\r\n") + "hello");
    });
    server_.On("/plain-cut",
               [](HostileConn& c) { c.Write(Head("Content-Length: 100\r\n") + "only a part"); });
    server_.Start();
  }

  std::string plain_, gz_, zeros_;
  GzipRepeat bomb_, dense_;
  HostileServer server_;
};

TEST_F(HostileTest, BrokenBodiesAreNeverASuccess) {
  struct Case {
    const char* path;
    bool sendFails;                   // the reply is refused before its body
    std::optional<std::string> body;  // set: the reply reads to this body
    const char* text = "";            // else the error holds this text
    const Error* named = nullptr;     // and answers Is for this error
  };
  const std::string dense(8 << 20, '\0');
  const std::vector<Case> cases = {
      {"/gzip", false, plain_},
      {"/gzip-cut-length", false, std::nullopt, "the gzip body ended before its end"},
      {"/gzip-cut-close", false, std::nullopt, "the gzip body ended before its end"},
      {"/gzip-corrupt", false, std::nullopt, "corrupt gzip body"},
      {"/gzip-bomb", false, std::nullopt, "expands beyond", &ErrGzipBomb},
      {"/gzip-dense", false, dense},
      {"/length-twice", true, std::nullopt, "Content-Length headers that disagree"},
      {"/length-list", true, std::nullopt, "Content-Length headers that disagree"},
      {"/length-repeated", false, "hello"},
      {"/plain-cut", false, std::nullopt, ""},
  };
  auto client = Client::New({});
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    auto r = (*client)->Send(Context::Background(), {.url = server_.Url(c.path)});
    Error err;
    std::string body;
    if (!r) {
      EXPECT_TRUE(c.sendFails) << c.path << ": " << r.error().Text();
      err = r.error();
    } else {
      EXPECT_FALSE(c.sendFails) << c.path;
      auto got = Drain(**r);
      if (got) body = std::move(*got);
      err = got ? Error() : got.error();
      if (err) {
        // The failure stays.
        char b[16];
        EXPECT_FALSE((*r)->Read(b, sizeof b)) << c.path;
      }
    }
    if (c.body) {
      EXPECT_FALSE(err) << c.path << ": " << err.Text();
      EXPECT_TRUE(body == *c.body) << c.path << ": " << body.size() << " bytes";
      continue;
    }
    ASSERT_TRUE(err) << c.path << ": a success of " << body.size() << " bytes";
    EXPECT_EQ(KindOf(err), TransportError::Kind::Protocol) << c.path << ": " << err.Text();
    EXPECT_THAT(err.Text(), HasSubstr(c.text)) << c.path;
    if (c.named) {
      EXPECT_TRUE(Is(err, *c.named)) << c.path;
    }
  }
}

// The limit of the bomb check applies only where the body is also a hundredfold its size.
TEST_F(HostileTest, TheBombLimitSparesOrdinaryLargeBodies) {
  auto client = Client::New({.max_gzip_decoded = 64 * 1024});
  ASSERT_TRUE(client);
  auto r = (*client)->Send(Context::Background(), {.url = server_.Url("/gzip")});
  ASSERT_TRUE(r) << r.error().Text();
  auto body = Drain(**r);
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_TRUE(*body == plain_);

  r = (*client)->Send(Context::Background(), {.url = server_.Url("/gzip-dense")});
  ASSERT_TRUE(r) << r.error().Text();
  body = Drain(**r);
  ASSERT_FALSE(body);
  EXPECT_TRUE(Is(body.error(), ErrGzipBomb)) << body.error().Text();
}

TEST_F(HostileTest, WholeBodyReadsStopAtTheirLimit) {
  auto client = Client::New({});
  ASSERT_TRUE(client);
  struct Case {
    size_t limit;
    bool ok;
  };
  for (const Case& c : {Case{plain_.size(), true}, Case{plain_.size() - 1, false},
                        Case{kDefaultReadAllLimit, true}}) {
    auto r = (*client)->Send(Context::Background(), {.url = server_.Url("/gzip")});
    ASSERT_TRUE(r) << r.error().Text();
    auto body = (*r)->ReadAll(c.limit);
    EXPECT_EQ(body.has_value(), c.ok) << c.limit;
    if (body) {
      EXPECT_TRUE(*body == plain_);
    } else {
      EXPECT_TRUE(Is(body.error(), ErrBodyTooLarge)) << body.error().Text();
      char b[16];
      EXPECT_FALSE((*r)->Read(b, sizeof b)) << "the response is closed";
    }
  }
  // The bomb meets the default limit long before its end.
  auto r = (*client)->Send(Context::Background(), {.url = server_.Url("/gzip-bomb")});
  ASSERT_TRUE(r) << r.error().Text();
  auto body = (*r)->ReadAll();
  ASSERT_FALSE(body);
  EXPECT_TRUE(Is(body.error(), ErrBodyTooLarge)) << body.error().Text();
}

long PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(HostileStream, A512MiBDecodedBodyStreamsInBoundedMemory) {
  // A block of 1 MiB that repeats a 16 KiB text: about 40:1, as a large JSON or log file.
  std::string block;
  const std::string text = Text(16 * 1024, 11);
  while (block.size() < (1 << 20)) block += text;
  block.resize(1 << 20);
  constexpr int64_t kBlocks = 512;
  const GzipRepeat gz = MakeGzipRepeat(block, kBlocks);
  HostileServer server;
  server.On("/big", [&](HostileConn& c) {
    if (c.Write(GzipHead(static_cast<size_t>(gz.EncodedSize())))) gz.WriteTo(c);
  });
  server.Start();
  auto client = Client::New({});
  ASSERT_TRUE(client);

  const long before = PeakRssKiB();
  auto r = (*client)->Send(Context::Background(), {.url = server.Url("/big")});
  ASSERT_TRUE(r) << r.error().Text();
  std::string buf(1 << 20, '\0');
  int64_t total = 0;
  uLong crc = crc32(0, nullptr, 0);
  for (;;) {
    auto n = (*r)->ReadFull(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    // Every read but the last fills the buffer.
    if (total + static_cast<int64_t>(*n) < gz.DecodedSize()) {
      ASSERT_EQ(*n, buf.size());
    }
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(*n));
    total += static_cast<int64_t>(*n);
  }
  const long grown = PeakRssKiB() - before;
  EXPECT_EQ(total, gz.DecodedSize());
  EXPECT_EQ(crc, testsupport::RepeatedCrc32(block, kBlocks));
  EXPECT_LT(grown, 64 * 1024) << "peak memory grew by " << grown << " KiB";
}

// Replies that keep their connection alive.
constexpr std::string_view kHello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
constexpr std::string_view kNext = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";

// Bytes that follow a reply beyond what it announced are no part of the next reply: the
// connection they came on is not used again, and the next exchange reads its own reply.
TEST(HostileKeepAlive, BytesBeyondAReplyAreNeverTakenForTheNextReply) {
  struct Case {
    const char* name;
    std::string reply;
    std::string stray;
    bool late;  // the stray bytes come once the client has read the reply
  };
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  // (Bytes that libcurl reads together with the end of a chunked body it drops; those that
  // come later wait on the connection.)
  const std::vector<Case> cases = {
      {"one byte after a sized body", std::string(kHello), "X", false},
      {"one byte once a sized body was read", std::string(kHello), "X", true},
      {"a line once a chunked body was read", chunked, "garbage\r\n", true},
  };
  auto run = [&](const Case& c) {
    HostileServer server;
    std::atomic<bool> strayWritten{false};
    server.On("/first", [&](HostileConn& conn) {
      if (!conn.Write(c.reply)) return;
      if (c.late) conn.Hold();
      strayWritten = conn.Write(c.stray);
      conn.KeepOpen();
    });
    server.On("/next", [](HostileConn& conn) {
      conn.Write(kNext);
      conn.KeepOpen();
    });
    server.Start();
    auto client = Client::New({});
    ASSERT_OK(client);
    auto first = (*client)->Send(Context::Background(), {.url = server.Url("/first")});
    ASSERT_OK(first);
    EXPECT_EQ((*first)->ReadAll().value_or(""), "hello");
    server.Release();
    ASSERT_TRUE(testsupport::Eventually([&] { return strayWritten.load(); }));

    auto next = (*client)->Send(Context::Background(), {.url = server.Url("/next")});
    ASSERT_OK(next);
    EXPECT_EQ((*next)->ReadAll().value_or(""), "next");
    EXPECT_FALSE((*next)->trace.reused_connection);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// A PUT of `body` through a reader that hands it out in pieces of at most 4 KiB, and can
// start it over when `rewindable`.
Request ReaderPut(const std::string& url, std::string body, bool rewindable) {
  auto pos = std::make_shared<size_t>(0);
  auto bytes = std::make_shared<const std::string>(std::move(body));
  Request r{.method = "PUT", .url = url};
  r.body_size = static_cast<int64_t>(bytes->size());
  r.body_reader = [pos, bytes](char* buf, size_t len) -> Result<size_t> {
    const size_t n = std::min({len, bytes->size() - *pos, size_t{4096}});
    std::memcpy(buf, bytes->data() + *pos, n);
    *pos += n;
    return n;
  };
  if (rewindable) {
    r.body_rewind = [pos] {
      *pos = 0;
      return true;
    };
  }
  return r;
}

// A request that fails on a reused connection before its reply began is sent once more, on a
// new connection, when it can be sent again: its body is in memory, unread, or can start over;
// and, since a reply that is not HTTP may still mean the server acted, when it is idempotent.
// The peer either answers a later request on a connection with bytes that are not HTTP, or
// closes the connection as that request comes (as a peer does that closes every connection
// after its reply without saying so, when the next request is quicker than its close).
TEST(HostileKeepAlive, ARequestThatFailsOnAReusedConnectionIsSentOnceMore) {
  struct Case {
    const char* name;
    bool closes;  // else it answers junk
    Request request;
    std::string body;  // what the request carries
    bool resent;
  };
  const std::string large = Text(300'000);
  std::vector<Case> cases = {
      {"GET", false, {.url = "/r"}, "", true},
      {"PUT of a body in memory",
       false,
       {.method = "PUT", .url = "/r", .body = "payload"},
       "payload",
       true},
      {"DELETE", false, {.method = "DELETE", .url = "/r"}, "", true},
      {"POST", false, {.method = "POST", .url = "/r", .body = "payload"}, "payload", false},
      {"PUT of a body reader that was read", false, ReaderPut("/r", "payload", false), "payload",
       false},
      {"PUT of a body reader that can start over", false, ReaderPut("/r", "payload", true),
       "payload", true},
      {"closed: PUT of a body in memory",
       true,
       {.method = "PUT", .url = "/r", .body = large},
       large,
       true},
      {"closed: PUT of a body reader that can start over", true, ReaderPut("/r", large, true),
       large, true},
      {"closed: PUT of a body reader that cannot", true, ReaderPut("/r", large, false), large,
       false},
  };
  auto run = [&](Case& c) {
    HostileServer server;
    std::atomic<int> requests{0};
    std::mutex mu;
    std::vector<std::string> bodies;  // guarded by mu: what each answered request carried
    server.On("/r", [&](HostileConn& conn) {
      ++requests;
      if (conn.RequestNumber() > 1 && c.closes) return;  // closed unanswered, the request unread
      std::string got = conn.ReadBody();
      {
        std::lock_guard lock(mu);
        bodies.push_back(std::move(got));
      }
      conn.Write(conn.RequestNumber() == 1 ? kHello : "JUNK\r\n\r\n");
      conn.KeepOpen();
    });
    server.Start();
    auto client = Client::New({});
    ASSERT_OK(client);
    auto warm = (*client)->Send(Context::Background(), {.url = server.Url("/r")});
    ASSERT_OK(warm);
    ASSERT_EQ((*warm)->ReadAll().value_or(""), "hello");

    c.request.url = server.Url(c.request.url);
    auto r = (*client)->Send(Context::Background(), c.request);
    if (c.resent) {
      ASSERT_OK(r);
      EXPECT_FALSE((*r)->trace.reused_connection);
      EXPECT_EQ((*r)->ReadAll().value_or(""), "hello");
      EXPECT_EQ(requests.load(), 3);
      std::lock_guard lock(mu);
      ASSERT_EQ(bodies.size(), c.closes ? 2u : 3u);
      EXPECT_TRUE(bodies.back() == c.body)
          << "the body went again from its first byte: " << bodies.back().size() << " bytes of "
          << c.body.size();
    } else {
      ASSERT_FALSE(r);
      if (!c.closes) {
        EXPECT_EQ(KindOf(r.error()), TransportError::Kind::Protocol) << r.error().Text();
      }
      EXPECT_EQ(requests.load(), 2);
    }
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// A request that fails on a new connection is not sent again: the fault is the peer's.
TEST(HostileKeepAlive, ARequestThatFailsOnANewConnectionIsSentOnce) {
  HostileServer server;
  std::atomic<int> requests{0};
  server.On("/junk", [&](HostileConn& conn) {
    ++requests;
    conn.Write("JUNK\r\n\r\n");
  });
  server.Start();
  auto client = Client::New({});
  ASSERT_OK(client);
  auto r = (*client)->Send(Context::Background(), {.url = server.Url("/junk")});
  ASSERT_FALSE(r);
  EXPECT_EQ(KindOf(r.error()), TransportError::Kind::Protocol) << r.error().Text();
  EXPECT_EQ(requests.load(), 1);
}

// Connections whose peer closed them while they were idle leave the pool at its next use,
// whatever host that use is for: none is left half-closed.
TEST(HostileKeepAlive, ConnectionsThePeerClosedLeaveThePoolAtItsNextUse) {
  constexpr int kHosts = 3;
  std::vector<std::unique_ptr<HostileServer>> hosts;
  for (int i = 0; i < kHosts; ++i) {
    auto& host = hosts.emplace_back(std::make_unique<HostileServer>());
    // A reply that keeps the connection alive, closed once the test says so.
    host->On("/idle", [](HostileConn& conn) {
      if (conn.Write(kHello)) conn.Hold();
    });
    host->Start();
  }
  HostileServer other;
  other.On("/next", [](HostileConn& conn) { conn.Write(kNext); });
  other.Start();
  auto client = Client::New({});
  ASSERT_OK(client);
  // The client's end of each connection, by its local port.
  std::vector<std::pair<int, int>> ends;
  for (auto& host : hosts) {
    auto r = (*client)->Send(Context::Background(), {.url = host->Url("/idle")});
    ASSERT_OK(r);
    EXPECT_EQ((*r)->ReadAll().value_or(""), "hello");
    ends.emplace_back(static_cast<int>((*r)->trace.local_port), host->port());
  }
  for (auto [local, remote] : ends) {
    EXPECT_EQ(testsupport::TcpState(local, remote), "ESTABLISHED") << "kept idle";
  }
  for (auto& host : hosts) host->Release();
  // Each peer's close has reached the client.
  for (auto [local, remote] : ends) {
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return testsupport::TcpState(local, remote) != "ESTABLISHED"; }));
  }

  auto r = (*client)->Send(Context::Background(), {.url = other.Url("/next")});
  ASSERT_OK(r);
  EXPECT_EQ((*r)->ReadAll().value_or(""), "next");
  for (auto [local, remote] : ends) {
    EXPECT_NE(testsupport::TcpState(local, remote), "CLOSE_WAIT")
        << "a connection the peer closed is still open";
  }
}

}  // namespace
}  // namespace base::http
