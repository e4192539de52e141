#include "vik/request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>

#include "base/http/http.h"
#include "support/assertions.h"
#include "support/hostile_server.h"
#include "support/ports.h"
#include "support/scoped.h"
#include "vik/client_pool.h"
#include "vik/request_test_support.h"

namespace vik {
namespace {

using testing::DebugLines;
using testing::RecordingListener;
using testsupport::TestServer;

// A reply made in memory, for calls that go no further than hookDo.
class FakeResponse final : public base::http::Response {
 public:
  explicit FakeResponse(std::string body) : body_(std::move(body)) {
    status_code = 200;
    status_text = "200 OK";
    proto = "HTTP/1.1";
  }
  base::Result<size_t> Read(char* buf, size_t len) override {
    size_t n = std::min(len, body_.size() - pos_);
    std::memcpy(buf, body_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void Close() override {}

 private:
  std::string body_;
  size_t pos_ = 0;
};

// Replaces hookDo for one test: requests are recorded and answered in memory, nothing is sent.
class FakeSend {
 public:
  std::vector<base::http::Request> sent;
  base::http::Headers replyHeaders;

 private:
  testsupport::ScopedHook<std::function<SendFunc(SendFunc)>> hook_{
      hookDo, [this](SendFunc) -> SendFunc {
        return
            [this](const base::Context&,
                   base::http::Request r) -> base::Result<std::unique_ptr<base::http::Response>> {
              sent.push_back(std::move(r));
              auto reply = std::make_unique<FakeResponse>("fake");
              reply->headers = replyHeaders;
              return std::unique_ptr<base::http::Response>(std::move(reply));
            };
      }};
};

// Every test runs with the proxy variables cleared, so that loopback calls go direct.
class DoRequestTest : public testing::ProxyEnvTest {};

// A port with nothing listening.
int closedPort() { return testsupport::FreePort(); }

Request requestTo(const std::string& host, const std::string& path) {
  Request req = NewRequest();
  req.Pathname = path;
  req.Headers["host"] = host;
  return req;
}

TEST_F(DoRequestTest, UrlMethodAndQueryAsBuilt) {
  struct Case {
    const char* name;
    std::optional<std::string> protocol;
    std::optional<std::string> method;
    std::string path;
    StringMap query;
    std::string wantURL;
    std::string wantMethod;
    std::string wantProtocol;
  };
  const Case cases[] = {
      {"defaults", std::nullopt, std::nullopt, "/a", {}, "http://h:1/a", "GET", "http"},
      {"upper-case protocol", "HTTPS", "POST", "/a", {}, "https://h:1/a", "POST", "https"},
      {"sorted keys, blank as plus, unset value as key=",
       "http",
       "PUT",
       "/a",
       {{"b", "2"}, {"a", "x y"}, {"c", std::nullopt}},
       "http://h:1/a?a=x+y&b=2&c=",
       "PUT",
       "http"},
      {"path with a query gets &",
       "http",
       "GET",
       "/a?x=1",
       {{"b", "1"}},
       "http://h:1/a?x=1&b=1",
       "GET",
       "http"},
      {"form escaping",
       "http",
       "GET",
       "/a",
       {{"k/\xc3\xa9", "v&=~*"}},
       "http://h:1/a?k%2F%C3%A9=v%26%3D~%2A",
       "GET",
       "http"},
      {"path bytes a path cannot hold are escaped",
       "http",
       "GET",
       "/a b/%41",
       {},
       "http://h:1/a%20b/%41",
       "GET",
       "http"},
  };
  for (const auto& c : cases) {
    FakeSend fake;
    Request req = requestTo("h:1", c.path);
    req.Protocol = c.protocol;
    req.Method = c.method;
    req.Query = c.query;
    auto resp = DoRequest(req, base::json::Value());
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().Text();
    ASSERT_EQ(fake.sent.size(), 1u) << c.name;
    EXPECT_EQ(fake.sent[0].url, c.wantURL) << c.name;
    EXPECT_EQ(fake.sent[0].method, c.wantMethod) << c.name;
    EXPECT_EQ(req.Method, c.wantMethod) << c.name << ": written back";
    EXPECT_EQ(req.Protocol, c.wantProtocol) << c.name << ": written back";
    EXPECT_EQ(req.Domain, "h:1") << c.name << ": written back";
  }
}

TEST_F(DoRequestTest, RequestsTheHttpLayerWouldRefuseAreNotSent) {
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
  };
  const Case cases[] = {
      {"method with a blank", [](Request& r) { r.Method = "GE T"; }},
      {"host with a slash", [](Request& r) { r.Headers["host"] = "a/b"; }},
      {"host with user info", [](Request& r) { r.Headers["host"] = "user:pw@h"; }},
      {"control character in the path", [](Request& r) { r.Pathname = "/a\nb"; }},
      {"bad escape in the path", [](Request& r) { r.Pathname = "/a%zz"; }},
      {"line break in a header value", [](Request& r) { r.Headers["x-a"] = "v\r\nx-b: 1"; }},
      {"unsupported protocol", [](Request& r) { r.Protocol = "file"; }},
  };
  for (const auto& c : cases) {
    FakeSend fake;
    Request req = requestTo("h:1", "/a");
    c.change(req);
    RuntimeObject ro;
    auto listener = std::make_shared<RecordingListener>();
    ro.Listener = listener;
    auto resp = DoRequest(req, ro);
    ASSERT_FALSE(resp) << c.name;
    EXPECT_EQ(resp.error().Text().find("pw"), std::string::npos) << "no password in the text";
    EXPECT_TRUE(fake.sent.empty()) << c.name;
    EXPECT_TRUE(listener->events().empty()) << c.name << ": no progress event";
  }
}

TEST_F(DoRequestTest, SendsHeadersAsTheCallerWroteThem) {
  TestServer srv{testing::kOneRequestEach};
  srv.Serve("/p");
  srv.Start();

  Request req = requestTo(srv.host(), "/p");
  req.Method = "POST";
  req.Headers["X-Case-Kept"] = "v1";
  req.Headers["x-unset"] = std::nullopt;
  req.Headers["content-length"] = "999";
  req.Headers["user-agent"] = "test-agent/1";
  req.Body = ToReader("hello");
  auto resp = DoRequest(req, base::json::Value());
  ASSERT_OK(resp);
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(resp->StatusMessage, "200 OK");
  EXPECT_EQ(resp->ReadBody().value_or("<error>"), "ok");

  auto got = srv.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, "hello");
  EXPECT_TRUE(got[0].HasExactName("X-Case-Kept"));
  EXPECT_EQ(got[0].Header("X-Case-Kept"), "v1");
  EXPECT_FALSE(got[0].Header("x-unset"));
  EXPECT_EQ(got[0].Header("Content-Length"), "5") << "the caller's content-length is not sent";
  EXPECT_EQ(got[0].Header("User-Agent"), "test-agent/1");
  EXPECT_EQ(got[0].Header("Host"), srv.host());
  EXPECT_EQ(got[0].headers.count("Host"), 1u);

  Request bare = requestTo(srv.host(), "/p");
  ASSERT_TRUE(DoRequest(bare, base::json::Value()));
  got = srv.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_EQ(got[1].Header("User-Agent"), "vik-http-client/1.1") << "the default agent";
}

TEST_F(DoRequestTest, StatusIsNoFailureAndReplyHeadersTakeTheFirstValue) {
  TestServer srv{testing::kOneRequestEach};
  srv->Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_header("X-Multi", "one");
    res.set_header("X-Multi", "two");
    res.set_content("{\"code\":\"NotFound\"}", "application/json");
  });
  srv.Start();
  DebugLines debugLines;

  Request req = requestTo(srv.host(), "/missing");
  auto resp = DoRequest(req, base::json::Value());
  ASSERT_OK(resp);
  EXPECT_EQ(resp->StatusCode, 404);
  EXPECT_EQ(resp->StatusMessage, "404 Not Found");
  EXPECT_EQ(resp->Headers["x-multi"], "one");
  EXPECT_EQ(resp->Headers.count("X-Multi"), 0u);
  EXPECT_EQ(resp->Headers["content-type"], "application/json");
  EXPECT_EQ(resp->ReadBody().value_or("<error>"), "{\"code\":\"NotFound\"}");

  EXPECT_TRUE(debugLines.Contains("> GET http://" + srv.host() + "/missing"));
  EXPECT_TRUE(debugLines.Contains("< HTTP/1.1 404 Not Found"));
  EXPECT_TRUE(debugLines.Contains("< X-Multi: onetwo"));
}

TEST_F(DoRequestTest, CredentialsAreMaskedInDebugLinesAndTheRequestLog) {
  FakeSend fake;
  DebugLines debugLines;
  Request req = requestTo("h:1", "/a");
  req.Headers["authorization"] = "Bearer secret-token";
  req.Headers["x-ovm-security-token"] = "sts-secret";
  req.Headers["x-other"] = "visible";
  RuntimeObject ro;
  std::vector<std::string> logLines;
  ro.Logger = std::make_shared<utils::Logger>(
      utils::LineLogger{[&](std::string_view s) { logLines.emplace_back(s); }, ""},
      "{req_headers}");
  ASSERT_TRUE(DoRequest(req, ro));

  for (const auto& l : debugLines.lines()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
  EXPECT_TRUE(debugLines.Contains("> authorization: ******"));
  EXPECT_TRUE(debugLines.Contains("> x-ovm-security-token: ******"));
  EXPECT_TRUE(debugLines.Contains("> x-other: visible"));
  EXPECT_TRUE(debugLines.Contains("> Host: h:1"));
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_EQ(logLines[0], R"({"Host":["h:1"],"authorization":["******"],"x-other":["visible"],)"
                         R"("x-ovm-security-token":["******"]})");
  // The secret itself still goes to the server.
  ASSERT_EQ(fake.sent.size(), 1u);
  EXPECT_EQ(base::http::FindHeader(fake.sent[0].headers, "authorization"), "Bearer secret-token");
}

// Presigned URLs carry signatures and security tokens in their query, and replies set
// session cookies: only names reach debug lines and the request log.
TEST_F(DoRequestTest, QueryValuesAndSetCookieAreMasked) {
  FakeSend fake;
  fake.replyHeaders = {{"Set-Cookie", "session=secret-cookie"}, {"X-Other", "visible"}};
  DebugLines debugLines;
  Request req = requestTo("h:1", "/obj?X-Amz-Signature=secret-sig&flag");
  req.Query["x-ovm-security-token"] = "secret-sts";
  req.Query["empty"] = "";
  RuntimeObject ro;
  std::vector<std::string> logLines;
  ro.Logger = std::make_shared<utils::Logger>(
      utils::LineLogger{[&](std::string_view s) { logLines.emplace_back(s); }, ""},
      "{uri} {target} {res_headers}");
  auto resp = DoRequest(req, ro);
  ASSERT_TRUE(resp) << resp.error().Text();

  for (const auto& l : debugLines.lines()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
  EXPECT_TRUE(
      debugLines.Contains("> GET http://h:1/obj?X-Amz-Signature=******&flag&empty=&"
                          "x-ovm-security-token=******"));
  EXPECT_TRUE(debugLines.Contains("< Set-Cookie: ******"));
  EXPECT_TRUE(debugLines.Contains("< X-Other: visible"));
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_EQ(logLines[0].find("secret"), std::string::npos) << logLines[0];
  EXPECT_EQ(logLines[0],
            "/obj?X-Amz-Signature=******&flag&empty=&x-ovm-security-token=****** "
            "/objX-Amz-Signature=******&flag&empty=&x-ovm-security-token=****** "
            R"({"Set-Cookie":["******"],"X-Other":["visible"]})");
  // The request itself is sent as built, and the caller sees the cookie.
  ASSERT_EQ(fake.sent.size(), 1u);
  EXPECT_EQ(
      fake.sent[0].url,
      "http://h:1/obj?X-Amz-Signature=secret-sig&flag&empty=&x-ovm-security-token=secret-sts");
  EXPECT_EQ(resp->Headers["set-cookie"], "session=secret-cookie");
}

// A 200 whose gzip body is cut short or corrupt is no success for the caller.
TEST_F(DoRequestTest, ABrokenGzipBodyFailsTheRead) {
  std::string plain(200'000, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>('a' + (i * 7919) % 23);
  const std::string gz = testsupport::MakeGzipRepeat(plain, 1).Whole();
  const std::string half = gz.substr(0, gz.size() / 2);
  testsupport::HostileServer srv;
  srv.On("/cut", [&](testsupport::HostileConn& c) {
    (void)c.Write(
        "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(half.size()) + "\r\n\r\n" + half);
  });
  srv.Start();
  Request req = requestTo(fmt::format("127.0.0.1:{}", srv.port()), "/cut");
  auto resp = DoRequest(req, base::json::Value());
  ASSERT_OK(resp);
  EXPECT_EQ(resp->StatusCode, 200);
  auto body = resp->ReadBody();
  ASSERT_FALSE(body) << body->size() << " bytes read as a success";
  EXPECT_EQ(testsupport::KindOf(body.error()), base::http::TransportError::Kind::Protocol)
      << body.error().Text();
}

TEST_F(DoRequestTest, WholeBodyReadsHaveALimit) {
  FakeSend fake;
  Request req = requestTo("h:1", "/a");
  for (size_t limit : {size_t{3}, size_t{4}, size_t{600}}) {
    auto resp = DoRequest(req, base::json::Value());
    ASSERT_TRUE(resp);
    auto body = resp->ReadBody(limit);
    EXPECT_EQ(body.has_value(), limit >= 4) << limit;
    if (body) {
      EXPECT_EQ(*body, "fake");
    } else {
      EXPECT_TRUE(base::Is(body.error(), base::http::ErrBodyTooLarge));
    }
    StringReader r("fake");
    auto all = ReadAll(r, limit);
    EXPECT_EQ(all.has_value(), limit >= 4) << limit;
    if (!all) {
      EXPECT_TRUE(base::Is(all.error(), base::http::ErrBodyTooLarge));
    }
  }
}

TEST_F(DoRequestTest, ProgressEventsAroundTheSend) {
  TestServer srv{testing::kOneRequestEach};
  srv.Serve("/up");
  srv.Start();
  using utils::ProgressEvent;
  auto same = [](const std::vector<ProgressEvent>& got, const std::vector<ProgressEvent>& want) {
    if (got.size() != want.size()) return false;
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i].EventType != want[i].EventType || got[i].ConsumedBytes != want[i].ConsumedBytes ||
          got[i].TotalBytes != want[i].TotalBytes || got[i].RwBytes != want[i].RwBytes) {
        return false;
      }
    }
    return true;
  };

  for (bool reachable : {true, false}) {
    auto listener = std::make_shared<RecordingListener>();
    RuntimeObject ro;
    ro.Listener = listener;
    ro.Tracker = std::make_shared<utils::ReaderTracker>();
    ro.Tracker->CompletedBytes = 3;
    Request req =
        requestTo(reachable ? srv.host() : fmt::format("127.0.0.1:{}", closedPort()), "/up");
    req.Method = "PUT";
    req.Headers["content-length"] = "5";
    req.Body = ToReader("hello");
    auto resp = DoRequest(req, ro);
    EXPECT_EQ(resp.has_value(), reachable);
    const auto last = reachable ? utils::TransferCompletedEvent : utils::TransferFailedEvent;
    EXPECT_TRUE(
        same(listener->events(), {utils::NewProgressEvent(utils::TransferStartedEvent, 0, 5, 0),
                                  utils::NewProgressEvent(last, 3, 5, 0)}))
        << (reachable ? "completed" : "failed");
  }
}

TEST_F(DoRequestTest, RequestLogRecordOnSuccessAndFailure) {
  TestServer srv{testing::kOneRequestEach};
  srv.Serve("/log");
  srv.Start();
  const std::string tmpl =
      "{method}|{host}|{uri}|{target}|{version}|{code}|{error}|{res_headers}|{pid}|{res_body}|"
      "{cost}|{channel}";
  for (bool reachable : {true, false}) {
    std::vector<std::string> lines;
    RuntimeObject ro;
    ro.Logger = std::make_shared<utils::Logger>(
        utils::LineLogger{[&](std::string_view s) { lines.emplace_back(s); }, ""}, tmpl);
    const std::string host = reachable ? srv.host() : fmt::format("127.0.0.1:{}", closedPort());
    Request req = requestTo(host, "/log");
    req.Query["a"] = "1";
    auto resp = DoRequest(req, ro);
    ASSERT_EQ(resp.has_value(), reachable);
    ASSERT_EQ(lines.size(), 1u);
    std::vector<std::string> f;
    for (size_t start = 0;;) {
      size_t bar = lines[0].find('|', start);
      f.push_back(lines[0].substr(start, bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    ASSERT_EQ(f.size(), 12u) << lines[0];
    EXPECT_EQ(f[0], "GET");
    EXPECT_EQ(f[1], host);
    // Query values are masked (they may be signatures).
    EXPECT_EQ(f[2], "/log?a=******");
    EXPECT_EQ(f[3], "/loga=******");
    EXPECT_EQ(f[4], "1.1");
    EXPECT_EQ(f[8], std::to_string(getpid()));
    EXPECT_EQ(f[9], "") << "{res_body} is never filled";
    EXPECT_FALSE(f[10].empty()) << "{cost}";
    EXPECT_EQ(f[11], "");
    if (reachable) {
      EXPECT_EQ(f[5], "200");
      EXPECT_EQ(f[6], "");
      EXPECT_NE(f[7].find(R"("Content-Type":["text/plain"])"), std::string::npos) << f[7];
    } else {
      EXPECT_EQ(f[5], "");
      EXPECT_EQ(f[6], resp.error().Text());
      EXPECT_FALSE(f[6].empty());
      EXPECT_EQ(f[7], "");
    }
    EXPECT_EQ(ro.Logger->LastLogMsg(), lines[0]);
  }
}

TEST_F(DoRequestTest, RedirectsDropCredentialsWhenLeavingTheHost) {
  TestServer target{testing::kOneRequestEach};
  target.Serve("/land");
  target.Start();
  TestServer origin{testing::kOneRequestEach};
  origin.Serve("/land");
  const std::string away = fmt::format("http://localhost:{}/land", target.port());
  origin->Get("/away",
              [away](const httplib::Request&, httplib::Response& res) { res.set_redirect(away); });
  origin->Get("/same",
              [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/land"); });
  origin.Start();

  for (const char* path : {"/away", "/same"}) {
    Request req = requestTo(origin.host(), path);
    req.Headers["authorization"] = "Bearer t";
    req.Headers["x-ovm-security-token"] = "s";
    req.Headers["x-keep"] = "k";
    auto resp = DoRequest(req, base::json::Value());
    ASSERT_OK(resp);
    EXPECT_EQ(resp->StatusCode, 200);
  }
  auto moved = target.received();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].Header("x-keep"), "k");
  EXPECT_FALSE(moved[0].Header("authorization"));
  EXPECT_FALSE(moved[0].Header("x-ovm-security-token"));

  auto stayed = origin.received();
  ASSERT_EQ(stayed.size(), 1u);
  EXPECT_EQ(stayed[0].Header("authorization"), "Bearer t") << "same host keeps them";
  EXPECT_EQ(stayed[0].Header("x-ovm-security-token"), "s");
}

TEST_F(DoRequestTest, ReadTimeoutBoundsASlowBody) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;  // guarded by mu
  TestServer srv{testing::kOneRequestEach};
  srv->Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("first", 5);
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
      sink.done();
      return true;
    });
  });
  srv.Start();
  struct Release {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    ~Release() {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    }
  } releaseOnExit{mu, cv, release};

  base::json::Value options = base::json::Value::EmptyObject();
  // Long enough that the reply's headers and first bytes come within it on a loaded machine;
  // the rest never comes.
  options["readTimeout"] = 1500;
  Request req = requestTo(srv.host(), "/slow");
  auto resp = DoRequest(req, options);
  ASSERT_TRUE(resp) << "the headers arrive in time: " << resp.error().Text();
  auto body = resp->ReadBody();
  ASSERT_FALSE(body);
  auto* transport = base::As<base::http::TransportError>(body.error());
  ASSERT_NE(transport, nullptr) << body.error().Text();
  EXPECT_TRUE(transport->Timeout()) << body.error().Text();
}

// A call whose options set no limits, as the plain operations' do, still ends when its peer
// takes the connection and then says nothing, or never answers the TLS handshake.
TEST_F(DoRequestTest, CallsWithoutLimitsOfTheirOwnEndWhenThePeerFallsSilent) {
  using namespace std::chrono_literals;
  testsupport::ScopedHook limits(
      serviceLimits, ServiceLimits{.connect = 5s, .tlsHandshake = 300ms, .silence = 300ms});
  struct Case {
    const char* name;
    const char* protocol;
    base::http::TransportError::Kind kind;
    const char* says;
  };
  const Case cases[] = {
      {"accepts and stays silent", "http", base::http::TransportError::Kind::Timeout,
       "no byte moved for 300 ms"},
      {"never answers the TLS handshake", "https", base::http::TransportError::Kind::Tls,
       "TLS handshake timeout"},
  };
  for (const Case& c : cases) {
    testsupport::SilentListener silent;
    Request req = requestTo(silent.host(), "/v2/file/create");
    req.Protocol = c.protocol;
    req.Method = "POST";
    req.Body = ToReader(std::string(R"({"name":"a"})"));
    base::json::Value options = base::json::Value::EmptyObject();
    options["readTimeout"] = 0;
    options["connectTimeout"] = 0;
    // A key of this test's own: the pooled client built with the short limits serves no other.
    options["noProxy"] = "limits.test";
    auto [resp, hung] = silent.Await([&] { return DoRequest(req, options); }, 10s);
    EXPECT_FALSE(hung) << c.name << ": still waiting after 10 s";
    ASSERT_FALSE(resp) << c.name;
    auto* transport = base::As<base::http::TransportError>(resp.error());
    ASSERT_NE(transport, nullptr) << c.name << ": " << resp.error().Text();
    EXPECT_EQ(transport->kind(), c.kind) << c.name << ": " << resp.error().Text();
    EXPECT_NE(resp.error().Text().find(c.says), std::string::npos)
        << c.name << ": " << resp.error().Text();
  }
}

// A call whose options set no limits, as the plain operations' do, whose reply's headers come
// at once and whose body then trickles, a byte well inside the silence limit each time, ends
// at the limit on the whole exchange: the silence limit alone would keep it for as long as
// the peer drips. The silence limit is longer than the exchange's here, so that however late
// the peer's thread runs, only the exchange's limit can end the call.
TEST_F(DoRequestTest, CallsWithoutLimitsOfTheirOwnEndWhenTheReplyTrickles) {
  using namespace std::chrono_literals;
  testsupport::ScopedHook limits(
      serviceLimits,
      ServiceLimits{.connect = 5s, .tlsHandshake = 5s, .silence = 5s, .exchange = 1500ms});
  const std::string body(760, 'j');
  testsupport::HostileServer peer;
  // A byte every 100 ms: 76 s for the whole body.
  peer.OnAnyOtherPath(testsupport::TricklingJsonReply("201 Created", body, 10));
  peer.Start();
  Request req = requestTo(fmt::format("127.0.0.1:{}", peer.port()), "/v2/file/create");
  req.Method = "POST";
  req.Body = ToReader(std::string(R"({"name":"a"})"));
  base::json::Value options = base::json::Value::EmptyObject();
  options["readTimeout"] = 0;
  auto call = std::async(std::launch::async, [&]() -> base::Result<std::string> {
    auto resp = DoRequest(req, options);
    if (!resp) return base::Fail(resp.error());
    return resp->ReadBody();
  });
  const bool hung = call.wait_for(10s) != std::future_status::ready;
  if (hung) peer.Stop();  // the peer's close ends the call
  auto got = call.get();
  EXPECT_FALSE(hung) << "still reading after 10 s";
  ASSERT_FALSE(got) << "the whole body came";
  auto* transport = base::As<base::http::TransportError>(got.error());
  ASSERT_NE(transport, nullptr) << got.error().Text();
  EXPECT_TRUE(transport->Timeout()) << got.error().Text();
  EXPECT_NE(got.error().Text().find("the exchange took longer than 1500 ms"), std::string::npos)
      << got.error().Text();
}

TEST_F(DoRequestTest, EnvironmentProxyThatDoesNotParseFailsEveryCallUntilFixed) {
  TestServer srv{testing::kOneRequestEach};
  srv.Serve("/p");
  srv.Start();
  Set("HTTP_PROXY", "http://[::1");
  Set("HTTPS_PROXY", "http://[::1");
  base::json::Value options = base::json::Value::EmptyObject();
  options["connectTimeout"] = 1234;  // a key of this test's own

  for (int i = 0; i < 2; ++i) {
    Request https = requestTo("unused.invalid", "/p");
    https.Protocol = "https";
    EXPECT_FALSE(DoRequest(https, options)) << "https call " << i;
    Request plain = requestTo(srv.host(), "/p");
    EXPECT_FALSE(DoRequest(plain, options)) << "http call " << i;
  }
  RuntimeObject ro = NewRuntimeObject(options);
  EXPECT_FALSE(getVikClient(ro.getClientTag(srv.host()))->ifInit) << "the entry stays unbuilt";

  // Each call builds again, so a fixed environment reaches the same key.
  unsetenv("HTTP_PROXY");
  Request plain = requestTo(srv.host(), "/p");
  auto resp = DoRequest(plain, options);
  ASSERT_OK(resp);
  EXPECT_TRUE(getVikClient(ro.getClientTag(srv.host()))->ifInit);
  EXPECT_EQ(srv.received().size(), 1u);
}

TEST_F(DoRequestTest, CallsDifferingOnlyInMaxIdleConnsShareTheBuiltClient) {
  TestServer srv{testing::kOneRequestEach};
  srv.Serve("/p");
  srv.Start();
  base::json::Value options = base::json::Value::EmptyObject();
  options["maxIdleConns"] = 5;
  Request a = requestTo(srv.host(), "/p");
  ASSERT_TRUE(DoRequest(a, options));
  auto entry = getVikClient(NewRuntimeObject(options).getClientTag(srv.host()));
  ASSERT_TRUE(entry->ifInit);
  const auto* built = entry->httpClient.get();

  options["maxIdleConns"] = 50;
  Request b = requestTo(srv.host(), "/p");
  ASSERT_TRUE(DoRequest(b, options));
  EXPECT_EQ(getVikClient(NewRuntimeObject(options).getClientTag(srv.host()))->httpClient.get(),
            built);
}

}  // namespace
}  // namespace vik
