#include "ksvotlp/otlptrace/connection/connection.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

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

// The reconnection thread's waits between attempts, each held until the test lets it go (or
// the connection stops).
class HeldWaits {
 public:
  RetryHooks Hooks() {
    RetryHooks h;
    h.reconnectWait = [this](std::chrono::nanoseconds delay, std::stop_token stop) {
      std::unique_lock lock(mu_);
      delays_.push_back(delay);
      const int mine = ++entered_;
      cv_.notify_all();
      cv_.wait(lock, stop, [&] { return released_ >= mine; });
      return stop.stop_requested();
    };
    return h;
  }
  // Whether the thread has begun its `n`th wait.
  bool Entered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return entered_ >= n; });
  }
  void ReleaseOne() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  std::vector<std::chrono::nanoseconds> Delays() {
    std::lock_guard lock(mu_);
    return delays_;
  }

 private:
  std::mutex mu_;  // guards the counts and delays_
  std::condition_variable_any cv_;
  int entered_ = 0;
  int released_ = 0;
  std::vector<std::chrono::nanoseconds> delays_;
};

TEST_F(ConnectionTest, FailuresDuringTheWaitBetweenAttemptsLeaveOneNotice) {
  HeldWaits waits;
  std::atomic<int> dials = 0;
  Connection conn(
      settingsFor("127.0.0.1:1", true, false, {}), Form::Trace,
      [&](std::shared_ptr<grpc::Channel> cc) { dials += cc ? 1 : 0; }, waits.Hooks());
  EXPECT_OK(conn.StartConnection(base::Context::Background()));
  EXPECT_EQ(dials, 1);

  // A failure: the thread dials again at once, then waits before it would dial again.
  EXPECT_TRUE(conn.SetStateDisconnected(base::NewError("first")));
  ASSERT_TRUE(waits.Entered(1));
  EXPECT_EQ(dials, 2);

  // Two failures during that wait: the second finds the first one's notice waiting.
  EXPECT_TRUE(conn.SetStateDisconnected(base::NewError("second")));
  EXPECT_FALSE(conn.SetStateDisconnected(base::NewError("third")));
  EXPECT_FALSE(conn.Connected());
  EXPECT_EQ(conn.LastConnectError().Text(), "third");

  // The wait ends: one dial for both, and no notice is left over.
  waits.ReleaseOne();
  ASSERT_TRUE(waits.Entered(2));
  EXPECT_EQ(dials, 3);
  EXPECT_TRUE(conn.Connected());
  EXPECT_TRUE(conn.SetStateDisconnected(base::NewError("fourth")));

  // A stop raised while a notice waits ends the thread without another dial.
  EXPECT_OK(conn.Shutdown(base::Context::Background()));
  EXPECT_EQ(dials, 3);
}

TEST_F(ConnectionTest, TheWaitBetweenAttemptsIsThePeriodAndUpTo70PercentMore) {
  struct Case {
    std::chrono::milliseconds configured;
    std::chrono::nanoseconds period;
  } cases[] = {{1h, 1h}, {0ms, 10s}, {-5s, 10s}};
  for (const auto& c : cases) {
    HeldWaits waits;
    Settings s = settingsFor("127.0.0.1:1", true, false, {});
    s.reconnectionPeriod = c.configured;
    Connection conn(s, Form::Trace, {}, waits.Hooks());
    EXPECT_OK(conn.StartConnection(base::Context::Background()));
    for (int i = 1; i <= 3; ++i) {
      conn.SetStateDisconnected(base::NewError("down"));
      ASSERT_TRUE(waits.Entered(i));
      waits.ReleaseOne();
    }
    EXPECT_OK(conn.Shutdown(base::Context::Background()));
    for (auto d : waits.Delays()) {
      EXPECT_GE(d, c.period) << c.configured.count();
      EXPECT_LT(d, c.period * 17 / 10) << c.configured.count();
    }
  }
}

// `s` with a ready-made channel that only the settings hold; `watch` tells when it is gone.
Settings withReadyMadeChannel(Settings s, std::weak_ptr<grpc::Channel>& watch) {
  auto given = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  watch = given;
  s.grpcConn = std::move(given);
  return s;
}

// A ready-made channel is what every connect hands on, without dialling (these settings could
// not be dialled: they ask for neither TLS nor plaintext); Shutdown lets go of it.
TEST_F(ConnectionTest, AReadyMadeChannelIsUsedInsteadOfDialling) {
  HeldWaits waits;
  std::weak_ptr<grpc::Channel> watch;
  Settings s = withReadyMadeChannel(settingsFor("127.0.0.1:1", false, false, {}), watch);
  std::mutex mu;
  std::vector<grpc::Channel*> handed;  // guarded by mu
  Connection conn(
      std::move(s), Form::Trace,
      [&](std::shared_ptr<grpc::Channel> cc) {
        std::lock_guard lock(mu);
        if (cc) handed.push_back(cc.get());
      },
      waits.Hooks());
  EXPECT_OK(conn.StartConnection(base::Context::Background()));
  EXPECT_TRUE(conn.Connected());
  conn.SetStateDisconnected(base::NewError("down"));
  ASSERT_TRUE(waits.Entered(1));
  EXPECT_TRUE(conn.Connected());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(handed, (std::vector<grpc::Channel*>{watch.lock().get(), watch.lock().get()}));
  }
  EXPECT_OK(conn.Shutdown(base::Context::Background()));
  EXPECT_TRUE(watch.expired()) << "the channel is still held after Shutdown";
}

// The thread is held inside a connect (its handler waits, as the client's does while an upload
// holds its lock): a Shutdown whose context ends first returns that context's error and leaves
// the channel open; the thread still ends once it is let go.
TEST_F(ConnectionTest, AShutdownWhoseContextEndsFirstLeavesTheChannelOpen) {
  HeldWaits waits;
  std::weak_ptr<grpc::Channel> watch;
  Settings s = withReadyMadeChannel(settingsFor("127.0.0.1:1", true, false, {}), watch);
  std::mutex mu;
  std::condition_variable_any cv;
  int connects = 0;    // guarded by mu
  bool letGo = false;  // guarded by mu
  auto conn = std::make_unique<Connection>(
      std::move(s), Form::Trace,
      [&](std::shared_ptr<grpc::Channel> cc) {
        if (!cc) return;
        std::unique_lock lock(mu);
        if (++connects == 2) {
          cv.notify_all();
          cv.wait(lock, [&] { return letGo; });
        }
      },
      waits.Hooks());
  EXPECT_OK(conn->StartConnection(base::Context::Background()));
  conn->SetStateDisconnected(base::NewError("down"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return connects == 2; }));
  }
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  base::Error err = conn->Shutdown(ctx);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Text();
  EXPECT_FALSE(watch.expired()) << "the channel was closed";
  {
    std::lock_guard lock(mu);
    letGo = true;
    cv.notify_all();
  }
  // The stop stays raised: once its connect is over the thread leaves without waiting.
  conn.reset();
  EXPECT_TRUE(waits.Delays().empty());
}

// A failure and a reconnection that overlap: the owner's channel and the connection's state
// always come from the same one of them. The owner is held where the other could overtake it:
// in its drop, where the reconnection that answers the failure must not have begun, or just
// after it took a reconnection's channel, where a failure must not slip in before the
// connection counts as connected. Once the thread waits again, the owner has a channel exactly
// when the connection counts as connected; and a failure that came last has left a notice, so
// that the thread connects again once its wait ends.
TEST_F(ConnectionTest, AFailureAndAReconnectionNeverLeaveTheOwnerConnectedWithoutAChannel) {
  // How long the held owner gives the other side to overtake it.
  constexpr auto kOvertake = 500ms;
  enum class Hold { TheDrop, TheReconnectionsChannel };
  for (const Hold hold : {Hold::TheDrop, Hold::TheReconnectionsChannel}) {
    SCOPED_TRACE(hold == Hold::TheDrop ? "the drop held" : "the reconnection's channel held");
    HeldWaits waits;
    std::mutex mu;
    std::condition_variable_any cv;
    std::shared_ptr<grpc::Channel> channel;  // the owner's, guarded by mu
    int handed = 0;                          // guarded by mu
    int drops = 0;                           // guarded by mu
    bool failedAgain = false;                // guarded by mu
    Connection* conn = nullptr;
    Connection connection(
        settingsFor("127.0.0.1:1", true, false, {}), Form::Trace,
        [&](std::shared_ptr<grpc::Channel> cc) {
          std::unique_lock lock(mu);
          if (!cc && hold == Hold::TheDrop && drops++ == 0) {
            lock.unlock();
            (void)testsupport::Eventually([&] { return conn->Connected(); }, kOvertake);
            lock.lock();
          }
          channel = cc;
          if (cc && ++handed == 2 && hold == Hold::TheReconnectionsChannel) {
            cv.notify_all();
            cv.wait_for(lock, kOvertake, [&] { return failedAgain; });
          }
        },
        waits.Hooks());
    conn = &connection;
    ASSERT_OK(connection.StartConnection(base::Context::Background()));

    connection.SetStateDisconnected(base::NewError("down"));
    if (hold == Hold::TheReconnectionsChannel) {
      {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return handed == 2; }));
      }
      connection.SetStateDisconnected(base::NewError("down again"));
      std::lock_guard lock(mu);
      failedAgain = true;
      cv.notify_all();
    }
    ASSERT_TRUE(waits.Entered(1));
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(handed, 2);
      EXPECT_EQ(connection.Connected(), channel != nullptr)
          << (channel ? "disconnected, and the owner has a channel"
                      : "connected, and the owner has no channel");
    }
    waits.ReleaseOne();
    EXPECT_TRUE(testsupport::Eventually([&] { return connection.Connected(); }));
    {
      std::lock_guard lock(mu);
      EXPECT_NE(channel, nullptr);
    }
    EXPECT_OK(connection.Shutdown(base::Context::Background()));
  }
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
