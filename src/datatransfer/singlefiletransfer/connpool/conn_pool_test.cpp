#include "datatransfer/singlefiletransfer/connpool/conn_pool.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/sync/timer_queue.h"
#include "base/time/clock.h"
#include "support/hostile_server.h"
#include "support/ports.h"
#include "support/scoped.h"
#include "support/test_ca.h"
#include "support/test_server.h"
#include "support/wait.h"

namespace datatransfer::singlefiletransfer::connpool {
namespace {

namespace trace = platform::trace;

// Keeps the name and end of every span started, in order.
class RecordingProvider : public trace::TracerProvider, public trace::Tracer {
 public:
  struct Recorded : trace::Span {
    std::string name;
    std::atomic<bool> ended{false};
    trace::SpanContext Context() const override { return {}; }
    bool IsRecording() const override { return true; }
    void SetAttribute(std::string_view, trace::AttributeValue) override {}
    void End() override { ended = true; }
  };

  trace::TracerPtr GetTracer(std::string_view) override {
    return std::shared_ptr<trace::Tracer>(this, [](trace::Tracer*) {});
  }
  std::pair<base::Context, trace::SpanPtr> Start(const base::Context& parent, std::string_view name,
                                                 const trace::StartOptions&) override {
    auto span = std::make_shared<Recorded>();
    span->name = std::string(name);
    std::lock_guard lock(mu);
    spans.push_back(span);
    return {trace::ContextWithSpan(parent, span), span};
  }

  // "name" for an ended span, "name(open)" for one left open; the wrappers' own spans left out.
  std::vector<std::string> Phases() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& s : spans) out.push_back(s->name + (s->ended ? "" : "(open)"));
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu);
    spans.clear();
  }

  std::mutex mu;  // guards spans
  std::vector<std::shared_ptr<Recorded>> spans;
};

class ConnPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trace::SetTracerProvider(provider_);
    server_.Serve("/x", 200, "hello");
    server_.Start();
  }
  void TearDown() override { trace::SetTracerProvider(nullptr); }

  // One GET through the pool, its body read to the end.
  base::Error get(HttpConn& conn, std::shared_ptr<RequestTraceInfo> info) {
    base::http::Request req;
    req.url = server_.Url("/x");
    auto resp = conn.Do(base::Context::Background(), std::move(req), std::move(info));
    if (!resp) return resp.error();
    auto body = (*resp)->ReadAll();
    if (!body) return body.error();
    (*resp)->Close();
    return {};
  }

  std::shared_ptr<RecordingProvider> provider_ = std::make_shared<RecordingProvider>();
  testsupport::TestServer server_{testsupport::TestServer::Connections::KeepAlive};
};

TEST_F(ConnPoolTest, TracedRequestsOpenOneSpanPerConnectionPhase) {
  auto conn = NewHttpConn(DefaultConnConfig());
  ASSERT_TRUE(conn) << conn.error().Text();

  auto first = std::make_shared<RequestTraceInfo>();
  ASSERT_FALSE(get(**conn, first));
  // A new connection: "GetConn" is replaced in the slot by "DNS" and stays open.
  EXPECT_EQ(provider_->Phases(),
            (std::vector<std::string>{"GetConn(open)", "DNS", "Connect", "WroteRequest",
                                      "GotFirstResponseByte", "PutIdleConn"}));
  EXPECT_FALSE(first->connReused);

  provider_->Clear();
  auto second = std::make_shared<RequestTraceInfo>();
  ASSERT_FALSE(get(**conn, second));
  EXPECT_EQ(provider_->Phases(), (std::vector<std::string>{"GetConn", "WroteRequest",
                                                           "GotFirstResponseByte", "PutIdleConn"}));
  EXPECT_TRUE(second->connReused);

  // Without a trace record nothing is traced.
  provider_->Clear();
  ASSERT_FALSE(get(**conn, nullptr));
  EXPECT_TRUE(provider_->Phases().empty());
}

TEST_F(ConnPoolTest, APoolWithTracingTracesEveryRequest) {
  ConnConfig config = DefaultConnConfig();
  config.TraceEnable = true;
  auto conn = NewHttpConn(config);
  ASSERT_TRUE(conn);
  EXPECT_TRUE((*conn)->TraceEnabled());
  ASSERT_FALSE(get(**conn, nullptr));
  auto phases = provider_->Phases();
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.back(), "PutIdleConn");
}

// HTTP/2 is set up where the HTTP library speaks it; where it cannot, making the pool fails
// with that error and gives no pool.
TEST(ConnPool, Http2SetUpAndItsFailure) {
  ConnConfig config = DefaultConnConfig();
  config.Http2Enable = true;
  auto conn = NewHttpConn(config);
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_TRUE((*conn)->Http2Enabled());

  testsupport::ScopedHook noHTTP2(
      base::http::hookHTTP2Available, +[] { return false; });
  auto failed = NewHttpConn(config);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), base::http::ErrNoHTTP2)) << failed.error().Text();
  // A pool that does not ask for HTTP/2 does not need it.
  EXPECT_TRUE(NewHttpConn(DefaultConnConfig()));
}

TEST(ConnPool, CertificateVerificationCanBeSwitchedOffAndOnAgain) {
  const auto& pki = testsupport::TestPki();
  if (!pki.ok) GTEST_SKIP() << "the openssl command could not make test certificates";
  testsupport::TestServer server(
      std::make_unique<httplib::SSLServer>(pki.server_cert.c_str(), pki.server_key.c_str()),
      testsupport::TestServer::Connections::OneRequestEach);
  server.Serve("/x");
  server.Start();
  auto get = [&](HttpConn& conn) {
    base::http::Request req;
    req.url = server.Url("/x", "127.0.0.1", "https");
    auto resp = conn.Do(base::Context::Background(), std::move(req));
    return resp ? base::Error() : resp.error();
  };
  for (bool traced : {false, true}) {
    SCOPED_TRACE(traced ? "traced pool" : "plain pool");
    ConnConfig config = DefaultConnConfig();
    config.TraceEnable = traced;
    auto conn = NewHttpConn(config);
    ASSERT_TRUE(conn);
    EXPECT_TRUE(get(**conn)) << "the test CA is not trusted";
    (*conn)->SetTLSInsecureSkipVerify(true);
    auto provider = std::make_shared<RecordingProvider>();
    trace::SetTracerProvider(provider);
    EXPECT_FALSE(get(**conn));
    trace::SetTracerProvider(nullptr);
    if (traced) {
      // A new TLS connection: the handshake, then the headers' phase that it opens.
      auto phases = provider->Phases();
      ASSERT_GE(phases.size(), 6u);
      EXPECT_EQ(std::vector<std::string>(phases.begin(), phases.begin() + 6),
                (std::vector<std::string>{"GetConn(open)", "DNS", "Connect", "TLSHandshake",
                                          "WriteHeaders", "WroteRequest"}));
    }
    (*conn)->SetTLSInsecureSkipVerify(false);
    EXPECT_TRUE(get(**conn));
  }
  ConnConfig insecure = DefaultConnConfig();
  insecure.TLSInsecureSkipVerify = true;
  auto conn = NewHttpConn(insecure);
  ASSERT_TRUE(conn);
  EXPECT_FALSE(get(**conn));
}

// A pool that sees no request, as that of a user who logged off and never came back, still
// closes the idle connections that its peer closed, at the sweep's next round; the live ones stay
// for reuse. Closing the pool's idle connections closes those too.
TEST(ConnPool, IdleConnectionsThePeerClosedAreClosedWithoutAnotherRequest) {
  base::FakeClock clock;
  base::TimerQueue timers([&] { return clock.SteadyNow(); });
  IdleSweep sweep(timers, kIdleSweepPeriod);
  // Each peer keeps its connection open and idle after its reply; `closing` closes it when told.
  testsupport::HostileServer closing, live;
  for (auto* server : {&closing, &live}) {
    server->On("/idle", [](testsupport::HostileConn& conn) {
      if (conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")) conn.Hold();
    });
    server->Start();
  }
  auto conn = NewHttpConn(DefaultConnConfig(), sweep);
  ASSERT_TRUE(conn) << conn.error().Text();
  // One request to `server`, read to its end: the local port of the connection now idle.
  auto idleTo = [&](testsupport::HostileServer& server) -> int {
    base::http::Request req;
    req.url = server.Url("/idle");
    auto resp = (*conn)->Do(base::Context::Background(), std::move(req));
    if (!resp) return 0;
    EXPECT_EQ((*resp)->ReadAll().value_or(""), "hello");
    (*resp)->Close();
    return static_cast<int>((*resp)->trace.local_port);
  };
  const int dead = idleTo(closing);
  const int kept = idleTo(live);
  ASSERT_NE(dead, 0);
  ASSERT_NE(kept, 0);
  closing.Release();
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return testsupport::TcpState(dead, closing.port()) == "CLOSE_WAIT"; }));

  // The round comes by the sweep's clock, and no request is needed.
  clock.Advance(kIdleSweepPeriod);
  timers.Wake();
  EXPECT_TRUE(testsupport::Eventually([&] {
    return testsupport::TcpState(dead, closing.port()) != "CLOSE_WAIT";
  })) << "a connection the peer closed is still open";
  EXPECT_EQ(testsupport::TcpState(kept, live.port()), "ESTABLISHED");

  (*conn)->CloseIdleConnections();
  EXPECT_TRUE(testsupport::Eventually([&] {
    const std::string state = testsupport::TcpState(kept, live.port());
    return state != "ESTABLISHED" && state != "CLOSE_WAIT";
  }));
}

}  // namespace
}  // namespace datatransfer::singlefiletransfer::connpool
