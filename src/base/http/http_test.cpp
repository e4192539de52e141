/*
 * Exercises the HTTP client through its public calls: a test builds a client from
 * TransportOptions, calls Send, then checks either the error kind and text or the streamed
 * Response. Most of the servers are real ones on loopback whose handlers record the request, so a
 * check compares what arrived with what was asked. Fixtures register their routes first and start
 * the server last; a gate in the server holds handlers still while a test cancels or times out.
 * Reading a body to its end is what gives its connection back for reuse, so the connection tests
 * depend on the order of Send, Read and Close. Peers that reset, stay silent or must show raw
 * request bytes are plain listeners driven by a thread.
 */
#include "base/http/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time/clock.h"
#include "support/assertions.h"
#include "support/files.h"
#include "support/hostile_server.h"
#include "support/ports.h"
#include "support/test_ca.h"
#include "support/test_server.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::Gate;
using testsupport::SilentListener;
using testsupport::TestServer;

// A failed construction is recorded as a non-fatal failure and yields null, so the calling test
// runs on with a null pointer; tests that expect construction to fail call Client::New themselves.
std::shared_ptr<Client> MakeClient(TransportOptions o = {}) {
  auto c = Client::New(o);
  EXPECT_OK(c);
  return c ? *c : nullptr;
}

using testsupport::KindOf;

// Deterministic lowercase text, so that a handler and a test can each build the same bytes without
// sharing them.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // Steps seven letters a byte, plus one more for each 4096-byte block: indexes 0 to 4 give a, h,
  // o, v, c, and index 4096 gives (28672 + 1) % 26 = 21, a 'v' where the plain step would give
  // 'u'. Bytes 4096 apart therefore differ, and a lost or repeated block of that size shows up in
  // a comparison.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// A body reader over `data`, handing out at most `piece` bytes a call.
BodyReader ReaderOf(std::string data, size_t piece = SIZE_MAX) {
  // The position lives on the heap because the lambda is not mutable and may be copied; copies go
  // on from the same place rather than starting over. A reader is therefore good for one pass over
  // its data.
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), pos, piece](char* buf, size_t len) -> Result<size_t> {
    // The smallest of the caller's room, the piece limit and what is left. With "12345" and a
    // large buffer the first call gives 5 and the next gives 0, which is how a reader says it has
    // ended.
    size_t n = std::min({len, piece, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

// Lookup ignores case and, for a repeated name, returns the first entry: "X-MULTI" finds "1" and
// not "2". An absent name is nullopt, which differs from a header present with an empty value.
TEST(HeaderHelpers, FindHeaderAndCredentialNames) {
  Headers h{{"Content-Type", "a"}, {"X-Multi", "1"}, {"x-multi", "2"}};
  EXPECT_EQ(FindHeader(h, "content-type"), "a");
  EXPECT_EQ(FindHeader(h, "X-MULTI"), "1");
  EXPECT_EQ(FindHeader(h, "missing"), std::nullopt);
  for (auto name : {"Authorization", "proxy-authorization", "COOKIE", "X-Ovm-Security-Token"}) {
    EXPECT_TRUE(IsCredentialHeader(name)) << name;
  }
  // Near misses: a longer name that starts with a credential name, such as "Cookie2", does not
  // count, nor does the empty name. The match is on the whole name.
  for (auto name : {"Cookie2", "X-Auth", "Content-Type", ""}) {
    EXPECT_FALSE(IsCredentialHeader(name)) << name;
  }
}

TEST(HeaderHelpers, TokensAndValuesThatCannotSplitTheHeaderBlock) {
  using namespace std::string_view_literals;
  const std::string_view tokens[] = {"GET", "X-Custom_1", "!#$%&'*+-.^_`|~", "a9"};
  // The sv suffix keeps the byte after the embedded NUL. As a plain literal "a\0" would end at the
  // NUL and be read as "a", which is a valid token. The empty string is refused as well, since a
  // token needs at least one character.
  const std::string_view notTokens[] = {"",         "GET ",  "X:Y",  "a/b", "(x)",
                                        "\xc3\xa9", "a\0"sv, "a\tb", "a\"b"};
  // A value is looser than a token: it may be empty and may hold spaces, tabs and bytes above 127.
  const std::string_view values[] = {"", "text/plain; q=1", "tab\tinside", "caf\xc3\xa9"};
  // CR, LF and NUL are refused even alone, not just as a CRLF pair, because one of them can be
  // enough for a peer to see the end of a line.
  const std::string_view badValues[] = {"a\r\nX-Injected: 1", "a\nb", "a\rb", "a\0b"sv};
  for (auto t : tokens) EXPECT_TRUE(IsToken(t)) << t;
  for (auto t : notTokens) EXPECT_FALSE(IsToken(t)) << t;
  for (auto v : values) EXPECT_TRUE(IsHeaderValue(v)) << v;
  for (auto v : badValues) EXPECT_FALSE(IsHeaderValue(v)) << v;
}

// Bad options are refused when the client is built, not at the first Send. The expected text says
// which option was at fault, so two rows cannot pass by way of each other's error.
TEST(ClientNew, RefusesBadOptions) {
  struct Case {
    const char* name;
    TransportOptions options;
    const char* text;
  };
  // The two certificate rows reach different checks: with the key absent the pair is refused as
  // incomplete, while with both present the certificate itself has to be readable.
  std::vector<Case> cases = {
      {"proxy url", {.http_proxy = "http://[::1"}, "invalid HTTP proxy URL"},
      {"proxy scheme", {.http_proxy = "ftp://proxy:21"}, "unsupported HTTP proxy scheme"},
      {"socks url", {.socks5_proxy = "socks5://us er@[x"}, "invalid SOCKS5 proxy URL"},
      {"local address", {.local_address = "localhost"}, "invalid local address"},
      {"cert without key", {.client_cert_pem = "x"}, "must be given together"},
      {"unreadable cert", {.client_cert_pem = "x", .client_key_pem = "y"}, "client certificate"},
  };
  for (const Case& c : cases) {
    auto r = Client::New(c.options);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().Text(), HasSubstr(c.text)) << c.name;
  }
  // A password in a proxy URL that does not parse stays out of the error text.
  auto r = Client::New({.http_proxy = "http://user:secret@[::1"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::Not(HasSubstr("secret")));
  // The PEM markers are in place but what they enclose is no certificate, so the bundle yields no
  // root. That has to be an error of its own, matched by identity and not by text.
  auto ca =
      Client::New({.ca_pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"});
  ASSERT_FALSE(ca);
  EXPECT_TRUE(Is(ca.error(), ErrNoRootCertificate));
}

// One server with a route for each behaviour the tests need. Only /small and /echo record their
// requests; last() and received() say nothing about the other routes.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestServer& s = server;
    s->Get("/small", [this](const httplib::Request& req, httplib::Response& res) {
      server.Record(req);
      res.set_content("small body", "text/plain");
    });
    // Registers the same recording handler under each method, since the server library has a
    // separate registration call for each. A method left out here would get the library's own
    // error reply and not "ok".
    for (auto* m : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
      auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        server.Record(req);
        res.set_content("ok", "text/plain");
      };
      // Turned into a std::string so that the comparisons below look at the text; comparing two
      // char pointers would compare addresses.
      std::string method = m;
      if (method == "GET") s->Get("/echo", handler);
      if (method == "POST") s->Post("/echo", handler);
      if (method == "PUT") s->Put("/echo", handler);
      if (method == "DELETE") s->Delete("/echo", handler);
      if (method == "PATCH") s->Patch("/echo", handler);
    }
    s->Get("/notfound", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      // Two calls with one name add two header lines and do not replace the first, which is what
      // the test of repeated headers needs.
      res.set_header("X-Multi", "one");
      res.set_header("X-Multi", "two");
      res.set_content("nope", "text/plain");
    });
    // Streams the pattern from a provider that the library calls again with a larger offset until
    // the announced length has been written.
    s->Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kBig, "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // Built once, on the first call, and then shared by later
                                 // requests; initialization of a function-local static is
                                 // thread-safe, and the string is not changed afterwards.
                                 static const std::string data = Pattern(kBig);
                                 // At most 64 KiB a call: 3145851 bytes go out as 48 full pieces
                                 // and a last one of 123 bytes.
                                 size_t n = std::min<size_t>(length, 64 * 1024);
                                 sink.write(data.data() + offset, n);
                                 return true;
                               });
    });
    // Reports its arrival before it blocks, so a test can wait until the request is really in the
    // handler and only then cancel it.
    s->Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      server.gate.Arrive();
      server.gate.Wait();
      res.set_content("late", "text/plain");
    });
    // Announces 100 bytes but sends 10. The first call has offset 0 and writes them; the next has
    // offset 10, reports to the gate and blocks there, leaving the client in the middle of a body.
    s->Get("/slowbody", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(100, "text/plain",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) {
                                   sink.write("0123456789", 10);
                                   return true;
                                 }
                                 server.gate.Arrive();
                                 server.gate.Wait();
                                 // False ends the transfer short of its announced length, so the
                                 // reply is never completed even after the gate opens.
                                 return false;
                               });
    });
    // Started after the routes are in place, so no request can meet a half-filled routing table.
    server.Start();
  }

  // Not a multiple of the buffer sizes used here, so a final short piece always occurs. Being
  // static constexpr, it can be used in the handlers above without a capture.
  static constexpr size_t kBig = 3 * 1024 * 1024 + 123;
  TestServer server;
};

// Sends one request of each body shape and compares what the server recorded: method, path, body,
// header spelling and framing.
TEST_F(HttpTest, SendsRequestsExactlyAsGiven) {
  auto client = MakeClient();
  const std::string large = Pattern(3 * 1024 * 1024);  // above libcurl's Expect threshold
  struct Case {
    const char* name;
    Request request;
    std::string body;
    std::optional<std::string> contentLength;  // nullopt: no Content-Length header
    bool chunked = false;
  };
  // The framing follows from the body: a string body sends its length, a POST with nothing sends
  // "0", GET and DELETE without a body send no length, and a reader sends body_size if given or
  // else is chunked. The PUT row reads 3145728 bytes in pieces of 10000, so the last piece holds
  // 5728.
  std::vector<Case> cases;
  cases.push_back({"get", {.method = "GET", .url = server.Url("/echo")}, "", std::nullopt});
  cases.push_back({"post string",
                   {.method = "POST", .url = server.Url("/echo"), .body = "hello"},
                   "hello",
                   "5"});
  cases.push_back({"post empty", {.method = "POST", .url = server.Url("/echo")}, "", "0"});
  cases.push_back({"delete", {.method = "DELETE", .url = server.Url("/echo")}, "", std::nullopt});
  cases.push_back({"put reader",
                   {.method = "PUT",
                    .url = server.Url("/echo"),
                    .body_reader = ReaderOf(large, 10000),
                    .body_size = static_cast<int64_t>(large.size())},
                   large,
                   std::to_string(large.size())});
  cases.push_back({"patch reader, no size",
                   {.method = "PATCH", .url = server.Url("/echo"), .body_reader = ReaderOf("abc")},
                   "abc",
                   std::nullopt,
                   true});
  for (Case& c : cases) {
    // The caller's Content-Length of 999 is wrong for each row and must not reach the wire; a peer
    // that believed it would wait for bytes that never come. The expected lengths come from the
    // body instead.
    c.request.headers = {{"X-Mixed-Case", "Value One"},
                         {"x-lower", "v"},
                         {"X-Empty", ""},
                         {"Content-Length", "999"}};
    auto r = client->Send(Context::Background(), c.request);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ((*r)->status_code, 200) << c.name;
    EXPECT_EQ((*r)->ReadAll().value_or("?"), "ok") << c.name;
    // The handler records before it answers, so once Send has returned this entry is the request
    // just sent.
    testsupport::Received seen = server.last();
    EXPECT_EQ(seen.method, c.request.method) << c.name;
    EXPECT_EQ(seen.path, "/echo") << c.name;
    // Compared with == inside EXPECT_TRUE so that a mismatch prints a size and not two strings of
    // three megabytes.
    EXPECT_TRUE(seen.body == c.body) << c.name << ": body of " << seen.body.size() << " bytes";
    auto names = [&] {
      std::vector<std::string> n;
      for (auto& [name, v] : seen.headers) n.push_back(name);
      return n;
    }();
    // Checks the names as spelled on the wire, because a lookup by name could hide a change of
    // case.
    EXPECT_THAT(names, ::testing::IsSupersetOf({"X-Mixed-Case", "x-lower"})) << c.name;
    EXPECT_EQ(seen.Header("X-Mixed-Case"), "Value One") << c.name;
    // libcurl adds some headers of its own accord, Accept among them. A caller that signs or
    // counts its headers needs the request to hold nothing it did not set.
    for (auto name : {"Accept", "Expect", "User-Agent", "Content-Type"}) {
      EXPECT_FALSE(seen.Has(name)) << c.name << " sent " << name;
    }
    if (c.contentLength) {
      EXPECT_EQ(seen.Header("Content-Length"), *c.contentLength) << c.name;
    } else {
      EXPECT_FALSE(seen.Has("Content-Length")) << c.name;
    }
    // Compares two booleans, so a chunked body where none is expected fails just as a missing one
    // does.
    EXPECT_EQ(seen.Header("Transfer-Encoding") == "chunked", c.chunked) << c.name;
  }
}

// Each request must fail inside Send. The first three point at a route that records, so a request
// that got out in any form would show up in received() at the end.
TEST_F(HttpTest, RefusesHeaderAndMethodInjection) {
  auto client = MakeClient();
  std::vector<Request> bad = {
      {.method = "GET /x HTTP/1.1\r\nX:", .url = server.Url("/small")},
      {.url = server.Url("/small"), .headers = {{"X-A", "v\r\nInjected: 1"}}},
      {.url = server.Url("/small"), .headers = {{"Bad Name", "v"}}},
      {.url = "ftp://127.0.0.1/x"},
      {.url = "not a url"},
  };
  for (const Request& req : bad) {
    auto r = client->Send(Context::Background(), req);
    EXPECT_FALSE(r) << req.method << " " << req.url;
  }
  EXPECT_TRUE(server.received().empty());
}

// A body that cannot be delivered in full must fail the exchange, even though the server could
// have answered "ok" to part of it.
TEST_F(HttpTest, BodyReaderFailuresEndTheExchange) {
  auto client = MakeClient();
  const Error readFailed = NewError("disk gone");
  int calls = 0;
  Request failing{.method = "PUT", .url = server.Url("/echo"), .body_size = 100000};
  failing.body_reader = [&](char* buf, size_t len) -> Result<size_t> {
    // The first call gives 10 of the promised 100000 bytes and the second fails, so the error
    // comes while the body is under way and not before the request has begun.
    if (calls++ > 0) return Fail(readFailed);
    std::memset(buf, 'x', std::min<size_t>(len, 10));
    return std::min<size_t>(len, 10);
  };
  auto r = client->Send(Context::Background(), failing);
  ASSERT_FALSE(r);
  // The reader's own error comes back, equal to the one it returned, so a caller can recognise its
  // cause.
  EXPECT_EQ(r.error(), readFailed);

  // The reader gives 5 bytes and then 0, while body_size promised 10. The early end is an error,
  // since the peer was told to expect the larger number.
  Request shorter{.method = "PUT", .url = server.Url("/echo"), .body_size = 10};
  shorter.body_reader = ReaderOf("12345");
  r = client->Send(Context::Background(), shorter);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("ended after 5 of 10 bytes"));
}

// A 404 is a completed exchange and not an error: Send succeeds and the caller looks at
// status_code.
TEST_F(HttpTest, ReportsStatusAndEveryHeaderLine) {
  auto client = MakeClient();
  auto r = client->Send(Context::Background(), {.url = server.Url("/notfound")});
  ASSERT_OK(r);
  Response& res = **r;
  EXPECT_EQ(res.status_code, 404);
  EXPECT_EQ(res.status_text, "404 Not Found");
  EXPECT_EQ(res.proto, "HTTP/1.1");
  std::vector<std::string> multi;
  // Walks the list by hand because FindHeader stops at the first match and would hide "two".
  for (const Header& h : res.headers) {
    if (h.name == "X-Multi") multi.push_back(h.value);
  }
  EXPECT_THAT(multi, ::testing::ElementsAre("one", "two"));
  EXPECT_EQ(res.ReadAll().value_or("?"), "nope");
  // After the end a further read reports 0 bytes again and is no error. The fallback value 1 makes
  // an error fail the check instead of passing as 0.
  EXPECT_EQ(res.Read(nullptr, 0).value_or(1), 0u);
}

TEST_F(HttpTest, StreamsALargeBodyInSmallReads) {
  auto client = MakeClient();
  auto r = client->Send(Context::Background(), {.url = server.Url("/big")});
  ASSERT_OK(r);
  EXPECT_EQ(FindHeader((*r)->headers, "Content-Length"), std::to_string(kBig));
  std::string got;
  char buf[1000];
  for (;;) {
    auto n = (*r)->Read(buf, sizeof buf);
    ASSERT_OK(n);
    // Zero is the sole mark of the end; a read shorter than the buffer is not one, so the loop
    // must not stop on it.
    if (*n == 0) break;
    ASSERT_LE(*n, sizeof buf);
    got.append(buf, *n);
  }
  EXPECT_EQ(got.size(), kBig);
  EXPECT_TRUE(got == Pattern(kBig));
}

// Follows one connection through its life by the trace of each response: new, reused, given up by
// an early close, and reused again.
TEST_F(HttpTest, ReusesConnectionsAndSurvivesAnEarlyClose) {
  auto client = MakeClient();
  auto get = [&](const char* path) {
    auto r = client->Send(Context::Background(), {.url = server.Url(path)});
    EXPECT_OK(r);
    return std::move(*r);
  };
  auto first = get("/small");
  EXPECT_FALSE(first->trace.reused_connection);
  // The body is read to its end before the next Send, which is what frees the connection. With the
  // body still unread, the second request would need another one.
  EXPECT_EQ(first->ReadAll().value_or(""), "small body");
  auto second = get("/small");
  EXPECT_TRUE(second->trace.reused_connection);
  // An equal local port shows that it is the same socket, independently of the flag the client
  // sets itself.
  EXPECT_EQ(second->trace.local_port, first->trace.local_port);
  EXPECT_EQ(second->trace.remote_ip, "127.0.0.1");
  EXPECT_EQ(second->trace.remote_port, server.port());
  EXPECT_EQ(second->ReadAll().value_or(""), "small body");

  auto big = get("/big");
  char buf[1000];
  // Takes at most 1000 of over three million bytes, so the reply is still under way when it is
  // closed.
  ASSERT_TRUE(big->Read(buf, sizeof buf));
  big->Close();
  // Closing twice is allowed and the second call has no effect; reading afterwards is an error and
  // not an end of body.
  big->Close();
  EXPECT_FALSE(big->Read(buf, sizeof buf));

  // Whether this request gets a new connection is left open. What counts is that it succeeds and
  // leaves an idle one for the request after it.
  auto after = get("/small");
  EXPECT_EQ(after->ReadAll().value_or(""), "small body");
  auto again = get("/small");
  EXPECT_TRUE(again->trace.reused_connection);
  EXPECT_EQ(again->ReadAll().value_or(""), "small body");
}

// The first two responses are open together, so they need two connections, and both go idle when
// read. With a limit of one, the second to come back is dropped.
TEST_F(HttpTest, KeepsAtMostMaxIdlePerHost) {
  auto client = MakeClient({.max_idle_per_host = 1});
  auto a = client->Send(Context::Background(), {.url = server.Url("/small")});
  auto b = client->Send(Context::Background(), {.url = server.Url("/small")});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->ReadAll() && (*b)->ReadAll());
  // Two connections went idle; one was kept.
  auto c = client->Send(Context::Background(), {.url = server.Url("/small")});
  auto d = client->Send(Context::Background(), {.url = server.Url("/small")});
  ASSERT_TRUE(c && d);
  // For two booleans, unequal means exactly one is true. Keeping both connections would make both
  // requests reuse, keeping none would make neither; c is not read before d is sent, so d cannot
  // take c's connection.
  EXPECT_NE((*c)->trace.reused_connection, (*d)->trace.reused_connection);
}

// Unlike Read, ReadFull may return less than asked only at the end of the body, so callers can
// work in fixed-size parts.
TEST_F(HttpTest, ReadFullFillsTheBufferUntilTheEnd) {
  auto client = MakeClient({.io_buffer_size = 16 * 1024, .body_buffer_size = 1});
  // The sizes lie below, above and beyond what the client buffers. For 3145851 bytes, pieces of
  // 777 end with one of 555, pieces of 1 MiB give three full ones and 123 bytes, and the last size
  // takes the whole body in one short read.
  for (size_t piece : {size_t{777}, size_t{1} << 20, kBig + 10}) {
    auto r = client->Send(Context::Background(), {.url = server.Url("/big")});
    ASSERT_TRUE(r) << r.error().Text();
    std::string got, buf(piece, '\0');
    for (;;) {
      auto n = (*r)->ReadFull(buf.data(), piece);
      ASSERT_TRUE(n) << piece << ": " << n.error().Text();
      if (*n == 0) break;
      got.append(buf.data(), *n);
      if (*n < piece) {
        // A short count means nothing is left, so by now the whole body must have been collected.
        EXPECT_EQ(got.size(), kBig) << piece << ": a short read before the end";
      }
    }
    EXPECT_TRUE(got == Pattern(kBig)) << piece << ": " << got.size() << " bytes";
  }
}

// The body handed to a sink as it arrives: whole and in order whatever the buffer sizes, the
// connection kept for the next exchange; a sink's error ends the exchange with that error.
TEST_F(HttpTest, ReadToHandsTheBodyToASink) {
  const Error refused = NewError("the sink had enough");
  struct Case {
    const char* name;
    TransportOptions options;
    size_t refuseAfter;  // bytes the sink takes before it fails; 0: never
  };
  const Case cases[] = {
      {"defaults", {}, 0},
      {"small buffers", {.io_buffer_size = 16 * 1024, .body_buffer_size = 1}, 0},
      {"sink fails", {}, 100 * 1000},
  };
  for (const Case& c : cases) {
    auto client = MakeClient(c.options);
    auto r = client->Send(Context::Background(), {.url = server.Url("/big")});
    ASSERT_OK(r);
    std::string got;
    auto n = (*r)->ReadTo([&](const char* data, size_t len) -> Error {
      // Tested before the data is taken, so the sink fails on the first call after it holds at
      // least 100000 bytes. It may hold somewhat more than that, depending on the size of the last
      // piece.
      if (c.refuseAfter && got.size() >= c.refuseAfter) return refused;
      got.append(data, len);
      return Error();
    });
    // Sent while the first response is still alive, so a reused connection was given back by
    // ReadTo reaching the end and not by the response being destroyed.
    auto next = client->Send(Context::Background(), {.url = server.Url("/small")});
    ASSERT_OK(next);
    EXPECT_EQ((*next)->ReadAll().value_or(""), "small body") << c.name;
    if (c.refuseAfter) {
      ASSERT_FALSE(n) << c.name;
      EXPECT_EQ(n.error(), refused) << c.name;
      EXPECT_LT(got.size(), kBig) << c.name;
      // The sink's error is lasting: the response cannot be read on from where the sink stopped.
      // The buffer is the collected text, which is not empty at this point.
      EXPECT_FALSE((*r)->Read(got.data(), 1)) << c.name << ": read after the failure";
      // Part of the old body was still to come on that connection; a new request on it would read
      // those bytes as its reply.
      EXPECT_FALSE((*next)->trace.reused_connection) << c.name;
    } else {
      ASSERT_OK(n);
      EXPECT_EQ(*n, static_cast<int64_t>(kBig)) << c.name;
      EXPECT_TRUE(got == Pattern(kBig)) << c.name << ": " << got.size() << " bytes";
      EXPECT_TRUE((*next)->trace.reused_connection) << c.name;
    }
  }
}

// With a limit of one connection, each way out of the wait is tried in turn: deadline,
// cancellation, a closed connection and one handed back idle.
TEST_F(HttpTest, ConnectionsPerHostAreLimitedAndWaitedFor) {
  auto client = MakeClient({.max_conns_per_host = 1});
  // The large body is left unread on purpose, which keeps the only permitted connection busy
  // through the next two blocks.
  auto held = client->Send(Context::Background(), {.url = server.Url("/big")});
  ASSERT_TRUE(held) << held.error().Text();
  {
    // The one connection is taken: a second exchange waits, bound by its Context.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
    auto r = client->Send(ctx, {.url = server.Url("/small")});
    ASSERT_FALSE(r);
    EXPECT_EQ(KindOf(r.error()), TransportError::Kind::Timeout) << r.error().Text();
    // The same failure answers to both checks: a kind for the transport and the Context's own
    // error as the cause.
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  }
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Cancelled before Send is called, so the wait must notice a Context that has already ended
    // and not just one that ends later.
    cancel();
    auto r = client->Send(ctx, {.url = server.Url("/small")});
    ASSERT_FALSE(r);
    EXPECT_EQ(KindOf(r.error()), TransportError::Kind::Canceled) << r.error().Text();
  }
  // A waiting exchange goes on once the connection is closed...
  std::optional<Result<std::string>> waited;
  // The thread may reach Send before or after the Close below; either order has to succeed. The
  // result is declared ahead of the thread, so it outlives the join in the thread's destructor.
  std::jthread waiter([&] {
    auto r = client->Send(Context::Background(), {.url = server.Url("/small")});
    waited = r ? (*r)->ReadAll() : Result<std::string>(Fail(r.error()));
  });
  (*held)->Close();
  // The join is what makes it right to read the result here, since the other thread writes it
  // without a lock.
  waiter.join();
  // Two questions in one: whether the thread stored anything, and whether what it stored is a body
  // and not an error.
  ASSERT_TRUE(waited && *waited) << (waited ? waited->error().Text() : "");
  EXPECT_EQ(**waited, "small body");
  // ...or given back idle, and then reuses it.
  auto first = client->Send(Context::Background(), {.url = server.Url("/small")});
  ASSERT_TRUE(first);
  // Drains the first body on another thread, because the Send below may have to wait for that very
  // connection; reading it here after the Send could wait forever.
  std::jthread reader([&] { EXPECT_TRUE((*first)->ReadAll()); });
  auto second = client->Send(Context::Background(), {.url = server.Url("/small")});
  reader.join();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE((*second)->trace.reused_connection);
  EXPECT_EQ((*second)->ReadAll().value_or(""), "small body");
}

// A fake clock moves time, so nothing sleeps. It is declared before the client, which holds a
// pointer to it, and so is destroyed after it.
TEST_F(HttpTest, IdleConnectionsExpireAfterTheIdleTimeout) {
  FakeClock clock;
  auto client = MakeClient({.idle_timeout = 10s, .clock = &clock});
  auto get = [&] {
    auto r = client->Send(Context::Background(), {.url = server.Url("/small")});
    // Reading the body makes the connection idle, which starts the period being measured.
    EXPECT_TRUE(r && (*r)->ReadAll()) << (r ? "" : r.error().Text());
    return r ? (*r)->trace.reused_connection : false;
  };
  EXPECT_FALSE(get());
  clock.Advance(9s);
  EXPECT_TRUE(get()) << "idle for 9 s";
  // The period counts from the last use: the second request at 9 s renewed it, so at 20 s the
  // connection has been idle for 11 s, over the limit of 10.
  clock.Advance(11s);
  EXPECT_FALSE(get()) << "idle for 11 s";
}

TEST_F(HttpTest, OneClientServesManyThreads) {
  auto client = MakeClient();
  constexpr int kThreads = 8, kEach = 15;
  std::atomic<int> good{0};
  {
    // The threads join when this vector is destroyed at the end of the block, so the count below
    // is final: 8 threads of 15 requests make 120.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          auto r = client->Send(Context::Background(), {.url = server.Url("/small")});
          // Success needs the right body and not just a reply, so replies mixed up between threads
          // would lower the count.
          if (r && (*r)->ReadAll().value_or("") == "small body") ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), kThreads * kEach);
}

// Stops an exchange at three points on one client: by cancel before the headers, by deadline
// before the headers, and by cancel within the body.
TEST_F(HttpTest, CancellationAndDeadlinesStopAStalledExchange) {
  auto client = MakeClient();
  {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::jthread canceller([&, cancel = cancel] {
      // Cancels only after the handler has reported in, so the request is under way by then.
      // Cancelling at once might stop it before it was sent, which is a different path.
      if (server.gate.WaitArrived(1)) cancel();
    });
    auto r = client->Send(ctx, {.url = server.Url("/stall")});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().Text();
    EXPECT_EQ(KindOf(r.error()), TransportError::Kind::Canceled);
    // The error names the request. The method was not set, so this also shows that GET is the
    // default.
    EXPECT_THAT(r.error().Text(), HasSubstr("GET http://127.0.0.1"));
  }
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
    auto r = client->Send(ctx, {.url = server.Url("/stall")});
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Text();
    EXPECT_EQ(KindOf(r.error()), TransportError::Kind::Timeout);
  }
  {
    // Cancelled while the body is read.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Send returns as soon as the headers are in, although the body is unfinished; failures from
    // here on come out of Read.
    auto r = client->Send(ctx, {.url = server.Url("/slowbody")});
    ASSERT_OK(r);
    char buf[100];
    auto n = (*r)->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "0123456789");
    std::jthread canceller([&, cancel = cancel] {
      // The gate counts over the whole test: the two /stall requests made arrivals 1 and 2, so
      // this handler's second provider call is the third. Adding a gated request above would
      // change this number.
      if (server.gate.WaitArrived(3)) cancel();
    });
    auto failed = (*r)->Read(buf, sizeof buf);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(Is(failed.error(), ErrCanceled));
    EXPECT_FALSE((*r)->Read(buf, sizeof buf));  // the failure stays
  }
  // The client still works.
  auto r = client->Send(Context::Background(), {.url = server.Url("/small")});
  // The three failures must not leave the client unusable or its connections in a state that
  // spoils a later request.
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->ReadAll().value_or(""), "small body");
}

TEST_F(HttpTest, TotalTimeoutCoversTheBody) {
  // Long enough that the reply's headers come within it on a loaded machine; the body never
  // ends.
  auto client = MakeClient({.total_timeout = 1500ms});
  auto r = client->Send(Context::Background(), {.url = server.Url("/slowbody")});
  // The limit did not strike before the headers, so the timeout checked below falls within the
  // body and shows that the clock keeps running after Send returns.
  ASSERT_OK(r);
  auto body = (*r)->ReadAll();
  ASSERT_FALSE(body);
  EXPECT_EQ(KindOf(body.error()), TransportError::Kind::Timeout) << body.error().Text();
  EXPECT_TRUE(As<TransportError>(body.error())->Timeout());
}

// The largest duration added to a current time would overflow, and might turn into a deadline in
// the past. Such a limit has to behave as none, so the request simply succeeds.
TEST_F(HttpTest, HugeTimeLimitsMeanNoLimit) {
  // Limits come from settings and options that callers pass through unchecked.
  auto client = MakeClient({.connect_timeout = std::chrono::milliseconds::max(),
                            .total_timeout = std::chrono::milliseconds::max()});
  auto r = client->Send(Context::Background(), {.url = server.Url("/echo")});
  ASSERT_OK(r);
  EXPECT_EQ((*r)->status_code, 200);
  EXPECT_TRUE((*r)->ReadAll());
}

// Failures before a connection is ready for use share one kind, whether TCP is refused or TLS
// never finishes.
TEST(HttpConnect, FailuresAreConnectErrors) {
  SilentListener silent;
  // A port on which nothing listens, so the connect is refused at once and does not have to wait
  // for the limit.
  int refused = testsupport::FreePort();
  struct Case {
    const char* name;
    std::string url;
  };
  std::vector<Case> cases = {
      {"refused", fmt::format("http://127.0.0.1:{}/", refused)},
      {"tls handshake never answered", fmt::format("https://127.0.0.1:{}/", silent.port())},
  };
  // The connect limit takes in the TLS handshake: against the silent peer TCP connects, and after
  // 200 ms the failure counts as Connect. With a handshake limit instead, the next test gets the
  // kind Tls.
  auto client = MakeClient({.connect_timeout = 200ms});
  for (const Case& c : cases) {
    auto r = client->Send(Context::Background(), {.url = c.url});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(KindOf(r.error()), TransportError::Kind::Connect)
        << c.name << ": " << r.error().Text();
  }
}

TEST(HttpConnect, TlsHandshakesHaveATimeLimit) {
  SilentListener silent;  // completes TCP connects and never answers the TLS hello
  auto client = MakeClient({.tls_handshake_timeout = 200ms});
  auto r = client->Send(Context::Background(),
                        {.url = fmt::format("https://127.0.0.1:{}/", silent.port())});
  ASSERT_FALSE(r);
  EXPECT_EQ(KindOf(r.error()), TransportError::Kind::Tls) << r.error().Text();
  EXPECT_THAT(r.error().Text(), HasSubstr("TLS handshake timeout"));
}

// The request line and header lines go out byte for byte: a presigned URL's signature covers
// its exact path and query.
TEST(HttpWire, RequestLineAndHeadersAreSentAsGiven) {
  // A bare socket takes the place of the HTTP server, whose parsing would hide how the path and
  // the headers looked on the wire.
  SilentListener listener;
  std::string head;
  std::jthread peer([&] {
    int fd = accept(listener.fd(), nullptr, nullptr);
    if (fd < 0) return;
    char buf[4096];
    // One recv may return just part of the request, so it gathers until the blank line that ends
    // the headers; a closed or failed connection ends the loop as well.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    // A length of zero makes the reply complete as soon as its headers are read. The send below
    // leaves out the literal's closing NUL.
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)send(fd, reply, sizeof reply - 1, 0);
    close(fd);
  });
  auto client = MakeClient();
  // The path holds what a URL library may tidy up: dot segments, a lowercase escape and an escaped
  // slash; the query has b before a. Changing any of these would break a signature made over the
  // original.
  auto r = client->Send(
      Context::Background(),
      {.url = fmt::format("http://127.0.0.1:{}/a/./b%7e/../x%2Fy?b=2&a=1%20x&sig=A%2B",
                          listener.port()),
       .headers = {{"x-lower", "1"}, {"X-UPPER", "2"}, {"x-lower", "3"}, {"X-Empty", ""}}});
  ASSERT_OK(r);
  // The thread fills the string, so it has to finish before the string is read.
  peer.join();
  EXPECT_EQ(head.substr(0, head.find("\r\n")),
            "GET /a/./b%7e/../x%2Fy?b=2&a=1%20x&sig=A%2B HTTP/1.1");
  // Checks order as well as spelling: the repeated x-lower lines stay on either side of X-UPPER
  // and are neither merged nor sorted, and the empty header is still sent.
  EXPECT_THAT(head, HasSubstr("\r\nx-lower: 1\r\nX-UPPER: 2\r\nx-lower: 3\r\nX-Empty:"));
}

TEST(HttpConnect, PeerResetIsReported) {
  SilentListener listener;
  std::jthread peer([&] {
    int fd = accept(listener.fd(), nullptr, nullptr);
    if (fd < 0) return;
    char buf[4096];
    (void)recv(fd, buf, sizeof buf, 0);  // the request
    // Lingering on for zero seconds makes close send a reset and not an orderly end. The recv
    // before it waits for the request, so the reset hits an established exchange and the kind is
    // Reset, not Connect.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);  // RST
  });
  auto client = MakeClient();
  auto r = client->Send(Context::Background(),
                        {.url = fmt::format("http://127.0.0.1:{}/", listener.port())});
  ASSERT_FALSE(r);
  EXPECT_EQ(KindOf(r.error()), TransportError::Kind::Reset) << r.error().Text();
}

// The address is seen from both ends: the client's own trace and the peer address the server
// recorded. The socket buffer sizes go along, and the exchange must still succeed with them set.
TEST_F(HttpTest, BindsTheLocalAddress) {
  auto client = MakeClient(
      {.local_address = "127.0.0.1", .tcp_send_buffer = 262144, .tcp_receive_buffer = 262144});
  auto r = client->Send(Context::Background(), {.url = server.Url("/small")});
  ASSERT_OK(r);
  EXPECT_EQ((*r)->trace.local_ip, "127.0.0.1");
  EXPECT_EQ(server.last().remoteAddr, "127.0.0.1");
}

// gzip: the server answers with gzip bytes when asked for them.
class GzipTest : public ::testing::Test {
 protected:
  // Compresses with the gzip command, so the decoder is tested against bytes that the client's own
  // library did not make. A fatal failure here keeps the test body from running.
  void SetUp() override {
    plain_ = Pattern(1024 * 1024);
    testsupport::WriteFile(tmp_.path() / "body", plain_);
    // The -k option keeps the input file, and -n leaves the file name and time out of the header.
    ASSERT_EQ(std::system(("gzip -n -k '" + (tmp_.path() / "body").string() + "'").c_str()), 0);
    gz_ = testsupport::ReadFile(tmp_.path() / "body.gz");
    server->Get("/gz", [this](const httplib::Request& req, httplib::Response& res) {
      server.Record(req);
      // (a type cpp-httplib does not compress on its own)
      if (req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(gz_, "application/octet-stream");
      } else {
        res.set_content(plain_, "application/octet-stream");
      }
    });
    server.Start();
  }
  testsupport::TempDir tmp_;
  // The handler reads both through the fixture, so they are filled before the server starts and,
  // being declared ahead of it, are destroyed after it.
  std::string plain_, gz_;
  TestServer server;
};

// The client decodes just what it asked for itself. A caller who sets Accept-Encoding gets the
// compressed bytes and headers untouched, since it has said it will handle them.
TEST_F(GzipTest, DecodesWhatTheLayerAskedFor) {
  struct Case {
    const char* name;
    bool gzipOption;
    Headers headers;
    bool expectAsked;
    bool expectDecoded;  // the body is the plain text and the encoding headers are gone
  };
  // With the option off the server sends plain text, so the body counts as decoded though nothing
  // was. A Range also stops the client from asking, because a range of a compressed body would
  // count compressed bytes; "bytes=0-" covers the whole body, so the same comparison holds.
  std::vector<Case> cases = {
      {"layer asks", true, {}, true, true},
      {"option off", false, {}, false, true},
      {"caller asks", true, {{"Accept-Encoding", "gzip"}}, true, false},
      {"range", true, {{"Range", "bytes=0-"}}, false, true},
  };
  for (const Case& c : cases) {
    auto client = MakeClient({.gzip = c.gzipOption});
    auto r = client->Send(Context::Background(), {.url = server.Url("/gz"), .headers = c.headers});
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(server.last().Has("Accept-Encoding"), c.expectAsked) << c.name;
    std::string body;
    // An odd, small buffer makes the decoder stop and go on many times within the megabyte.
    char buf[777];
    for (;;) {
      auto n = (*r)->Read(buf, sizeof buf);
      ASSERT_TRUE(n) << c.name << ": " << n.error().Text();
      if (*n == 0) break;
      body.append(buf, *n);
    }
    // A sink gets the same bytes.
    auto again =
        client->Send(Context::Background(), {.url = server.Url("/gz"), .headers = c.headers});
    ASSERT_TRUE(again) << c.name << ": " << again.error().Text();
    std::string sunk;
    ASSERT_OK((*again)->ReadTo([&](const char* data, size_t len) {
      sunk.append(data, len);
      return Error();
    }));
    EXPECT_TRUE(sunk == body) << c.name << ": " << sunk.size() << " bytes through ReadTo";
    if (c.expectDecoded) {
      EXPECT_TRUE(body == plain_) << c.name << ": " << body.size() << " bytes";
      EXPECT_FALSE(FindHeader((*r)->headers, "Content-Encoding")) << c.name;
      // After decoding, a Content-Length would still give the compressed size and mislead a caller
      // that trusts it, so it has to be gone. Where nothing was asked for, the length is right and
      // may stay.
      if (c.expectAsked) {
        EXPECT_FALSE(FindHeader((*r)->headers, "Content-Length")) << c.name;
      }
    } else {
      EXPECT_TRUE(body == gz_) << c.name;
      EXPECT_EQ(FindHeader((*r)->headers, "Content-Encoding"), "gzip") << c.name;
      EXPECT_EQ(FindHeader((*r)->headers, "Content-Length"), std::to_string(gz_.size()));
    }
  }
}

// Where redirects lead: /dest records each request and answers "dest " and its method.
void ServeDest(TestServer& s) {
  // Holds the server by reference, so the server must outlive its routes; the one lambda is copied
  // into each of the three.
  auto record = [&s](const httplib::Request& req, httplib::Response& res) {
    s.Record(req);
    res.set_content("dest " + req.method, "text/plain");
  };
  s->Get("/dest", record);
  s->Post("/dest", record);
  s->Put("/dest", record);
}

// Redirects between a server reached as 127.0.0.1 and another reached as localhost.
class RedirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (TestServer* s : {&a_, &b_}) ServeDest(*s);
    // Started before the redirecting server, whose handler needs this one's port to write a
    // Location.
    b_.Start();
    // The query steers the reply: /r?code=307&to=b answers 307 with a full URL on the other
    // server, and another value of "to" gives the relative "/dest", which the client must resolve
    // against the current URL.
    auto redirect = [this](const httplib::Request& req, httplib::Response& res) {
      a_.Record(req);
      res.status = std::stoi(req.get_param_value("code"));
      std::string to = req.get_param_value("to");
      res.set_header("Location", to == "b" ? b_.Url("/dest", "localhost") : "/dest");
    };
    a_->Get("/r", redirect);
    a_->Post("/r", redirect);
    a_->Put("/r", redirect);
    a_->Get("/loop", [this](const httplib::Request& req, httplib::Response& res) {
      // Each hop is recorded, so the number of requests can be counted afterwards.
      a_.Record(req);
      res.status = 302;
      res.set_header("Location", "/loop");
    });
    a_.Start();
  }
  TestServer a_, b_;
};

// Checks what arrives at /dest after one redirect: method, body and which headers came along.
TEST_F(RedirectTest, FollowsWithMethodBodyAndCredentialRules) {
  struct Case {
    const char* name;
    std::string method;
    int code;
    const char* to;
    std::string sentMethod;
    std::string sentBody;
    bool credentialsKept;
  };
  std::vector<Case> cases = {
      {"same host keeps credentials", "GET", 302, "a", "GET", "", true},
      {"other host drops credentials", "GET", 302, "b", "GET", "", false},
      {"303 turns POST into GET", "POST", 303, "a", "GET", "", true},
      {"301 turns POST into GET", "POST", 301, "a", "GET", "", true},
      // A PUT sent on without its body would store an empty object.
      {"302 turns PUT into GET", "PUT", 302, "a", "GET", "", true},
      {"301 turns PUT into GET", "PUT", 301, "b", "GET", "", false},
      {"307 keeps POST and body", "POST", 307, "b", "POST", "payload", false},
      {"308 keeps PUT and body", "PUT", 308, "a", "PUT", "payload", true},
  };
  auto client = MakeClient();
  for (const Case& c : cases) {
    Request req{.method = c.method,
                .url = a_.Url(fmt::format("/r?code={}&to={}", c.code, c.to)),
                .headers = {{"Authorization", "Bearer t"},
                            {"X-Ovm-Security-Token", "sts"},
                            {"Cookie", "c=1"},
                            {"X-Other", "kept"}},
                .body = c.method == "GET" ? "" : "payload"};
    auto r = client->Send(Context::Background(), req);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ((*r)->status_code, 200) << c.name;
    EXPECT_EQ((*r)->ReadAll().value_or(""), "dest " + c.sentMethod) << c.name;
    // The destination is on the server the row names; asking the other one would return a request
    // from an earlier row or none.
    testsupport::Received seen = (std::string(c.to) == "b" ? b_ : a_).last();
    EXPECT_EQ(seen.path, "/dest") << c.name;
    EXPECT_EQ(seen.method, c.sentMethod) << c.name;
    EXPECT_EQ(seen.body, c.sentBody) << c.name;
    EXPECT_EQ(seen.Header("X-Other"), "kept") << c.name;
    // Each credential header is checked by itself, as dropping one and passing on another would
    // still leak a credential.
    for (auto name : {"Authorization", "X-Ovm-Security-Token", "Cookie"}) {
      EXPECT_EQ(seen.Has(name), c.credentialsKept) << c.name << ": " << name;
    }
  }
}

TEST_F(RedirectTest, LimitsAndUnfollowedRedirects) {
  auto client = MakeClient();
  auto loop = client->Send(Context::Background(), {.url = a_.Url("/loop")});
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error().Text(), HasSubstr("stopped after 10 redirects"));
  EXPECT_TRUE(Is(loop.error(), ErrTooManyRedirects)) << "callers can tell it by name";
  // The first request and the 10 followed redirects make 11; the eleventh reply's redirect is the
  // one refused.
  EXPECT_EQ(a_.received().size(), 11u);

  // Zero does not mean an error at the first redirect but that none is followed: the 302 comes
  // back as an ordinary response with its Location readable.
  auto none = MakeClient({.max_redirects = 0});
  auto r = none->Send(Context::Background(), {.url = a_.Url("/r?code=302&to=a")});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->status_code, 302);
  EXPECT_EQ(FindHeader((*r)->headers, "Location"), "/dest");

  // A reader body cannot be sent twice: the 307 is the reply.
  Request streamed{.method = "PUT", .url = a_.Url("/r?code=307&to=a"), .body_size = 3};
  // The reader is used up by the first request, so following with the method and body kept would
  // send nothing where 3 bytes are due.
  streamed.body_reader = ReaderOf("abc");
  r = client->Send(Context::Background(), streamed);
  ASSERT_OK(r);
  EXPECT_EQ((*r)->status_code, 307);
}

// Redirects between a plain and a TLS server: a request that has gone over https is never
// moved to plain http, where its body, query and credentials would travel in the clear.
class SchemeRedirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the servers are not started
    // without a certificate.
    if (!testsupport::TestPki().ok) GTEST_SKIP() << "the openssl command could not make a CA";
    for (TestServer* s : {&plain_, &tls_}) {
      ServeDest(*s);
      // Answers with the status `code` and the Location `to`.
      auto redirect = [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.get_param_value("code"));
        res.set_header("Location", req.get_param_value("to"));
      };
      (*s)->Get("/r", redirect);
      (*s)->Post("/r", redirect);
      s->Start();
    }
  }

  std::string PlainUrl(std::string_view path) const { return plain_.Url(path); }
  std::string TlsUrl(std::string_view path) const { return tls_.Url(path, "127.0.0.1", "https"); }
  // A URL of `from` (PlainUrl or TlsUrl) whose reply redirects with `code` to `to`.
  static std::string Via(const std::string& from, int code, const std::string& to) {
    // The parameters are percent-encoded, so the target may carry its own query. That lets one Via
    // be nested in another without the inner "&to=" being taken for the outer one.
    return httplib::append_query_params(from, {{"code", std::to_string(code)}, {"to", to}});
  }

  TestServer plain_;
  // Built along with the fixture, so the test certificates are made before SetUp looks at whether
  // that worked.
  TestServer tls_{std::make_unique<httplib::SSLServer>(testsupport::TestPki().server_cert.c_str(),
                                                       testsupport::TestPki().server_key.c_str())};
};

TEST_F(SchemeRedirectTest, NoRedirectLeadsFromHttpsToPlainHttp) {
  const std::string plainDest = PlainUrl("/dest?drive=d1&file=f1");
  struct Case {
    const char* name;
    std::string method;
    std::string url;
    TestServer* reached;  // null: the redirect is refused
  };
  // The refusal does not depend on the code or on whether a body would go along. In the "back
  // down" row the request begins on plain http, goes up to https and is refused at the second
  // redirect: what matters is the step being taken, not where the request started.
  const std::vector<Case> cases = {
      {"307 keeps a POST and its body", "POST", Via(TlsUrl("/r"), 307, plainDest), nullptr},
      {"308", "POST", Via(TlsUrl("/r"), 308, plainDest), nullptr},
      {"302 turns it into a GET", "POST", Via(TlsUrl("/r"), 302, plainDest), nullptr},
      {"301", "GET", Via(TlsUrl("/r"), 301, plainDest), nullptr},
      {"303", "GET", Via(TlsUrl("/r"), 303, plainDest), nullptr},
      {"back down after going up", "GET",
       Via(PlainUrl("/r"), 302, Via(TlsUrl("/r"), 302, plainDest)), nullptr},
      {"up from http to https", "POST", Via(PlainUrl("/r"), 307, TlsUrl("/dest")), &tls_},
      {"https to https", "POST", Via(TlsUrl("/r"), 308, TlsUrl("/dest")), &tls_},
  };
  // The client has to trust the test CA, or the https rows would fail on the certificate before
  // they came to a redirect.
  auto client = MakeClient({.ca_pem = testsupport::TestPki().ca_pem});
  // A lambda, so that a fatal assertion returns from this one case and the loop goes on to the
  // next.
  auto run = [&](const Case& c) {
    // The servers live through all the cases, so arrivals are counted as a difference. The /r
    // handlers do not record, so what is counted is requests to /dest.
    const size_t plainBefore = plain_.received().size();
    const size_t tlsBefore = tls_.received().size();
    auto r = client->Send(Context::Background(),
                          {.method = c.method,
                           .url = c.url,
                           .headers = {{"Authorization", "Bearer t"}},
                           .body = c.method == "POST" ? R"({"drive_id":"d1"})" : ""});
    if (c.reached) {
      ASSERT_OK(r);
      EXPECT_EQ((*r)->status_code, 200);
      // Both rows that get through use 307 or 308, so the method at the destination is the one
      // that was sent.
      EXPECT_EQ((*r)->ReadAll().value_or(""), "dest " + c.method);
      EXPECT_EQ(c.reached->received().size(), (c.reached == &tls_ ? tlsBefore : plainBefore) + 1);
      return;
    }
    ASSERT_FALSE(r) << "followed to plain http";
    EXPECT_TRUE(Is(r.error(), ErrInsecureRedirect)) << r.error().Text();
    // The text names where the redirect led, without its query.
    EXPECT_THAT(r.error().Text(), HasSubstr(fmt::format("127.0.0.1:{}/dest", plain_.port())));
    // The value "d1" stands both in the target's query and in the request body, so neither may
    // appear in the error text.
    EXPECT_THAT(r.error().Text(), ::testing::Not(HasSubstr("d1")));
    // An error alone is not enough: the count shows that nothing was sent to the plain server
    // before the refusal.
    EXPECT_EQ(plain_.received().size(), plainBefore) << "plain http was reached";
  };
  for (const Case& c : cases) {
    // Adds the row's name to failures reported from within the lambda, whose messages do not carry
    // it.
    SCOPED_TRACE(c.name);
    run(c);
  }
}

}  // namespace
}  // namespace base::http
