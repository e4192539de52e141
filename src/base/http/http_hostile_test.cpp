// Replies a broken or hostile peer sends: a body that is cut short, corrupt, contradictory or
// enormous is never a success, and no reply can exhaust memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <random>

#include "base/http/hostile_server.h"
#include "base/http/http.h"

// Requests and options are written with designated initializers, which GCC 12 still warns
// about for the members they leave out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace base::http {
namespace {

using ::testing::HasSubstr;
using testsupport::GzipRepeat;
using testsupport::HostileConn;
using testsupport::HostileServer;
using testsupport::MakeGzipRepeat;

TransportError::Kind KindOf(const Error& e) {
  auto* t = As<TransportError>(e);
  return t ? t->kind() : TransportError::Kind::Other;
}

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
    if (total + static_cast<int64_t>(*n) < gz.DecodedSize(block.size())) {
      ASSERT_EQ(*n, buf.size());
    }
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(*n));
    total += static_cast<int64_t>(*n);
  }
  const long grown = PeakRssKiB() - before;
  EXPECT_EQ(total, gz.DecodedSize(block.size()));
  uLong want = crc32(0, nullptr, 0);
  const uLong one = crc32(0, reinterpret_cast<const Bytef*>(block.data()), block.size());
  for (int64_t i = 0; i < kBlocks; ++i) want = crc32_combine(want, one, block.size());
  EXPECT_EQ(crc, want);
  EXPECT_LT(grown, 64 * 1024) << "peak memory grew by " << grown << " KiB";
}

}  // namespace
}  // namespace base::http
