#include "ksvotlp/otlptrace/connection/connection.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/trace/sdk.h"
#include "support/assertions.h"
#include "support/wait.h"

namespace ksvotlp::otlptrace::connection {
namespace {

using namespace std::chrono_literals;
using Headers = std::map<std::string, std::string>;

// Captures what reaches the telemetry error handler.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::trace::SetErrorHandler([this](const base::Error& e) {
      std::lock_guard lock(mu);
      reported.push_back(e.Text());
    });
  }
  void TearDown() override { platform::trace::SetErrorHandler(nullptr); }

  static Settings settingsFor(std::string endpoint, bool insecure, bool tls, Headers headers) {
    Settings s;
    s.signal.Endpoint = std::move(endpoint);
    s.signal.Insecure = insecure;
    if (tls) s.signal.GRPCCredentials = otlpconfig::TLSCredentials{};
    s.signal.Headers = std::move(headers);
    s.reconnectionPeriod = 1h;
    return s;
  }
  std::vector<std::string> Reported() {
    std::lock_guard lock(mu);
    return reported;
  }

  std::mutex mu;  // guards reported
  std::vector<std::string> reported;
};

const Headers credentials = {{"x-ksv-otel-project", "proj"},
                             {"x-ksv-otel-instance-id", "inst"},
                             {"x-ksv-otel-ak-id", "id"},
                             {"x-ksv-otel-ak-secret", "secret"},
                             {"x-ksv-otel-token", "token"}};

TEST_F(ConnectionTest, CredentialsNeverTravelInPlaintextOffThisMachine) {
  struct Case {
    std::string endpoint;
    bool insecure;
    bool tls;
    bool credentialsKept;
  } cases[] = {
      {"collector.example.com:10010", true, false, false},
      {"10.0.0.7:4317", true, false, false},
      {"collector.example.com:10010", false, true, true},
      {"collector.example.com:10010", true, true, true},  // credentials win over insecure
      {"127.0.0.1:4317", true, false, true},
      {"localhost:4317", true, false, true},
      {"[::1]:4317", true, false, true},
  };
  for (const auto& c : cases) {
    reported.clear();
    Connection conn(settingsFor(c.endpoint, c.insecure, c.tls, credentials), Form::Trace, {});
    auto md = conn.CurrentMetadata();
    ASSERT_TRUE(md) << c.endpoint;
    EXPECT_EQ(md->count("x-ksv-otel-project"), 1u) << c.endpoint;
    EXPECT_EQ(md->count("x-ksv-otel-instance-id"), 1u) << c.endpoint;
    for (const char* key : {"x-ksv-otel-ak-id", "x-ksv-otel-ak-secret", "x-ksv-otel-token"}) {
      EXPECT_EQ(md->count(key), c.credentialsKept ? 1u : 0u) << c.endpoint << " " << key;
    }
    if (c.credentialsKept) {
      EXPECT_TRUE(Reported().empty()) << c.endpoint;
    } else {
      ASSERT_EQ(Reported().size(), 1u) << c.endpoint;
      EXPECT_EQ(Reported()[0],
                "credential metadata not sent over the plaintext connection to " + c.endpoint +
                    ": \"x-ksv-otel-ak-id\", \"x-ksv-otel-ak-secret\", \"x-ksv-otel-token\"");
    }
    // The refreshed set follows the same rule.
    conn.ResetMetadata(credentials);
    EXPECT_EQ(conn.CurrentMetadata()->count("x-ksv-otel-ak-secret"), c.credentialsKept ? 1u : 0u);
  }
}

TEST_F(ConnectionTest, ResetMetadataReplacesTheWholeSetAndDropsWhatGrpcRefuses) {
  Connection conn(settingsFor("127.0.0.1:1", true, false, {{"X-Old", "1"}, {"kept", "2"}}),
                  Form::Trace, {});
  EXPECT_EQ(*conn.CurrentMetadata(), (Metadata{{"kept", "2"}, {"x-old", "1"}}));

  conn.ResetMetadata({});
  EXPECT_EQ(*conn.CurrentMetadata(), (Metadata{{"kept", "2"}, {"x-old", "1"}}));

  conn.ResetMetadata({{"X-KSV-Otel-Token", "t"},
                      {"bad key", "v"},
                      {"grpc-timeout", "1S"},
                      {"x-value", "line\nbreak"},
                      {"x-raw-bin", std::string("\0\xff", 2)}});
  EXPECT_EQ(*conn.CurrentMetadata(),
            (Metadata{{"x-ksv-otel-token", "t"}, {"x-raw-bin", std::string("\0\xff", 2)}}));
  ASSERT_EQ(Reported().size(), 1u);
  EXPECT_EQ(Reported()[0],
            "invalid grpc metadata dropped: \"bad key\", \"grpc-timeout\", \"x-value\"");

  const base::Context ctx = conn.ContextWithMetadata(base::Context::Background());
  EXPECT_EQ(Connection::MetadataOf(ctx), conn.CurrentMetadata());
}

TEST_F(ConnectionTest, WithoutHeadersTheContextIsUnchanged) {
  Connection conn(settingsFor("127.0.0.1:1", true, false, {}), Form::Trace, {});
  EXPECT_EQ(Connection::MetadataOf(conn.ContextWithMetadata(base::Context::Background())), nullptr);
}

TEST_F(ConnectionTest, StartsConnectedAndHandsTheChannelToItsOwner) {
  std::atomic<int> channels = 0;
  std::atomic<int> drops = 0;
  Connection conn(settingsFor("127.0.0.1:1", true, false, {}), Form::Trace,
                  [&](std::shared_ptr<grpc::Channel> cc) { ++(cc ? channels : drops); });
  EXPECT_TRUE(conn.Connected());
  EXPECT_FALSE(conn.LastConnectError());
  EXPECT_OK(conn.StartConnection(base::Context::Background()));
  EXPECT_TRUE(conn.Connected());
  EXPECT_EQ(channels, 1);

  // A failure is recorded, the owner drops its channel and the thread dials again at once.
  conn.SetStateDisconnected(base::NewError("call failed"));
  EXPECT_EQ(drops, 1);
  EXPECT_TRUE(testsupport::Eventually([&] { return channels == 2 && conn.Connected(); }));

  // The thread now waits an hour before it would dial again; the stop ends that wait.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 20s);
  EXPECT_OK(conn.Shutdown(ctx));
  cancel();
}

TEST_F(ConnectionTest, ADialWithoutTransportSecurityLeavesItDisconnected) {
  Connection conn(settingsFor("127.0.0.1:1", false, false, {}), Form::Trace, {});
  EXPECT_OK(conn.StartConnection(base::Context::Background()));
  EXPECT_FALSE(conn.Connected());
  EXPECT_EQ(conn.LastConnectError().Text(),
            "grpc: no transport security set (use insecure transport or TLS credentials)");
  EXPECT_OK(conn.Shutdown(base::Context::Background()));
}

// A stop during a wait between attempts: the span form ends with the cancelled context, the
// metric form with its own text around the last failure.
TEST_F(ConnectionTest, AStopEndsTheWaitBetweenAttempts) {
  struct Case {
    Form form;
    std::string want;
  } cases[] = {
      {Form::Trace, "context canceled"},
      {Form::Metric, "interrupted due to shutdown: rpc error: code = Unavailable desc = down"},
  };
  for (const auto& c : cases) {
    Settings s = settingsFor("127.0.0.1:1", true, false, {});
    s.retry.InitialInterval = 1h;
    s.retry.MaxInterval = 1h;
    s.retry.MaxElapsedTime = 0ms;
    Connection conn(s, c.form, {});
    std::atomic<int> attempts = 0;
    base::Error result;
    std::jthread request([&] {
      result = conn.DoRequest(base::Context::Background(), [&](const base::Context&) {
        ++attempts;
        return retry::NewStatusError(retry::Unavailable, "down", "");
      });
    });
    ASSERT_TRUE(testsupport::Eventually([&] { return attempts == 1; }));
    EXPECT_OK(conn.Shutdown(base::Context::Background()));
    request.join();
    EXPECT_EQ(result.Text(), c.want);
  }
}

TEST_F(ConnectionTest, EachFormGivesUpWithItsOwnText) {
  const std::string last = "rpc error: code = Unavailable desc = down";
  struct Case {
    Form form;
    std::chrono::nanoseconds retryDelay;
    std::string want;
  } cases[] = {
      {Form::Trace, 0ns, "max retry time elapsed: " + last},
      {Form::Metric, 0ns, "max elapsed time expired: " + last},
      {Form::Trace, 90s, "max retry time would elapse: " + last},
      {Form::Metric, 90s, "max elapsed time expired when respecting server throttle: " + last},
  };
  for (const auto& c : cases) {
    base::FakeClock clock;
    RetryHooks hooks{&clock, [](int64_t lo, int64_t) { return lo; },
                     [&](const base::Context&, std::chrono::nanoseconds d, const base::Error&) {
                       clock.Advance(d);
                       return base::Error();
                     }};
    Connection conn(settingsFor("127.0.0.1:1", true, false, {}), c.form, {}, hooks);
    base::Error err = conn.DoRequest(base::Context::Background(), [&](const base::Context&) {
      return base::MakeError<retry::StatusError>(retry::Unavailable, "down", c.retryDelay);
    });
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(retry::StatusCode(err), retry::Unavailable);  // the last failure stays reachable
  }
}

}  // namespace
}  // namespace ksvotlp::otlptrace::connection
