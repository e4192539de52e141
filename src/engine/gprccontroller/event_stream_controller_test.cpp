#include "engine/gprccontroller/event_stream_controller.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "support/timers.h"

namespace engine::gprccontroller {
namespace {

using namespace std::chrono_literals;

const base::Error ErrClosed = base::NewError("closed");

// A keep-alive stream in memory: the test queues requests and reads what the engine sent.
class FakeKeepAliveStream : public proto::NotifyService_KeepAliveServer {
 public:
  FakeKeepAliveStream() {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  base::Error Send(const ::proto::KeepAliveResponse& m) override {
    std::lock_guard lock(mu_);
    sent_.push_back(m.status());
    cv_.notify_all();
    return {};
  }
  base::Result<::proto::KeepAliveRequest> Recv() override {
    std::unique_lock lock(mu_);
    ++recvCalls_;
    cv_.notify_all();
    ctx_.Wait(cv_, lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return base::Fail(closed_ ? proto::ErrEOF : ErrClosed);
    auto m = queue_.front();
    queue_.pop_front();
    return m;
  }
  const base::Context& Context() const override { return ctx_; }

  void Push(uint32_t timeout) {
    std::lock_guard lock(mu_);
    ::proto::KeepAliveRequest r;
    r.set_timeout(timeout);
    queue_.push_back(r);
    cv_.notify_all();
  }
  void CloseSend() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Waits until the engine has taken every queued request and waits for the next: by then it
  // has re-armed its deadline for the last one.
  bool WaitIdle(int calls) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return recvCalls_ >= calls && queue_.empty(); });
  }
  bool WaitSent(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return sent_.size() >= n; });
  }
  int RecvCalls() {
    std::lock_guard lock(mu_);
    return recvCalls_;
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void Cancel() { cancel_(); }

 private:
  base::Context ctx_;
  base::Context::CancelFunc cancel_;
  std::mutex mu_;  // guards queue_, sent_, recvCalls_, closed_
  std::condition_variable_any cv_;
  std::deque<::proto::KeepAliveRequest> queue_;
  std::vector<std::string> sent_;
  int recvCalls_ = 0;
  bool closed_ = false;
};

// A controller on a clock the test moves.
struct KeepAliveRig {
  base::FakeClock clock;
  base::TimerQueue timers{[this] { return clock.SteadyNow(); }};
  EventStreamController controller{clock, timers};
  FakeKeepAliveStream stream;
  base::Error result;
  std::jthread call{[this] { result = controller.KeepAlive(stream); }};

  void Advance(std::chrono::seconds d) {
    EXPECT_TRUE(testsupport::AdvanceAndRunDue(clock, timers, d));
  }
  ~KeepAliveRig() {
    stream.Cancel();
    if (call.joinable()) call.join();
  }
};

TEST(KeepAlive, TheFirstAnswerComesAtOnce) {
  KeepAliveRig rig;
  ASSERT_TRUE(rig.stream.WaitSent(1));
  EXPECT_EQ(rig.stream.Sent().front(), "normal");
}

TEST(KeepAlive, ALongTimeoutKeepsTheEngineAliveBeyondAMinute) {
  KeepAliveRig rig;
  rig.stream.Push(120);
  ASSERT_TRUE(rig.stream.WaitIdle(2));
  rig.Advance(61s);
  rig.stream.Push(0);
  ASSERT_TRUE(rig.stream.WaitIdle(3));
  rig.Advance(59s);
  // Still here; the stream ends without error when the client goes.
  rig.stream.Cancel();
  rig.call.join();
  EXPECT_FALSE(rig.result);
}

TEST(KeepAlive, AClosedClientSideEndsOnlyTheCall) {
  KeepAliveRig rig;
  rig.stream.CloseSend();
  rig.call.join();
  EXPECT_TRUE(base::Is(rig.result, proto::ErrEOF));
  // The deadline went with the call.
  rig.Advance(120s);
}

TEST(KeepAliveDeathTest, ASilentClientEndsTheProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::vector<uint32_t> requests;
    std::chrono::seconds silence;
  };
  const Case cases[] = {
      {"no request at all", {}, 61s},
      {"a request with the smallest timeout", {0}, 61s},
      {"a request promising 90 seconds", {90}, 91s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          KeepAliveRig rig;
          for (auto t : c.requests) rig.stream.Push(t);
          rig.stream.WaitIdle(static_cast<int>(c.requests.size()) + 1);
          rig.Advance(c.silence);
          // Only a missed deadline may end the process.
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "");
  }
}

// Several keep-alive streams on one controller, as when the application reopens its stream on a
// new channel and leaves the old one open, or a client sends once and then only listens.
struct KeepAliveStreams {
  base::FakeClock clock;
  base::TimerQueue timers{[this] { return clock.SteadyNow(); }};
  EventStreamController controller{clock, timers};
  std::deque<FakeKeepAliveStream> streams;
  std::vector<std::jthread> calls;

  FakeKeepAliveStream& Open() {
    FakeKeepAliveStream& s = streams.emplace_back();
    calls.emplace_back([this, &s] { (void)controller.KeepAlive(s); });
    // Opened once it waits for its first request: its first deadline is armed by then.
    EXPECT_TRUE(s.WaitIdle(1));
    return s;
  }
  void Request(FakeKeepAliveStream& s, uint32_t timeout) {
    const int before = s.RecvCalls();
    s.Push(timeout);
    EXPECT_TRUE(s.WaitIdle(before + 1));
  }
  void Advance(std::chrono::seconds d) {
    EXPECT_TRUE(testsupport::AdvanceAndRunDue(clock, timers, d));
  }
  ~KeepAliveStreams() {
    for (auto& s : streams) s.Cancel();
    calls.clear();
  }
};

// The engine ends only when no open stream has had a request within its timeout; a stream that
// stays open and silent, or a late request on it, never ends it while another one is kept.
TEST(KeepAliveDeathTest, TheEngineEndsOnlyWhenNoOpenStreamIsKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void(KeepAliveStreams&)> run;
    int status;
  };
  const Case cases[] = {
      {"a silent stream beside a kept one",
       [](KeepAliveStreams& k) {
         auto& silent = k.Open();
         auto& kept = k.Open();
         (void)silent;
         for (int i = 0; i < 5; ++i) {
           k.Request(kept, 0);
           k.Advance(50s);
         }
       },
       0},
      {"a stream that sent once and then only listens, beside a kept one",
       [](KeepAliveStreams& k) {
         auto& once = k.Open();
         k.Request(once, 90);
         auto& kept = k.Open();
         for (int i = 0; i < 4; ++i) {
           k.Request(kept, 0);
           k.Advance(50s);
         }
       },
       0},
      {"a late request on the silent stream",
       [](KeepAliveStreams& k) {
         auto& silent = k.Open();
         auto& kept = k.Open();
         k.Request(kept, 120);
         k.Advance(90s);
         k.Request(silent, 0);  // 30 s after its deadline
         k.Advance(20s);
       },
       0},
      {"both streams silent",
       [](KeepAliveStreams& k) {
         auto& first = k.Open();
         auto& second = k.Open();
         k.Request(first, 0);
         k.Request(second, 70);
         k.Advance(69s);
         std::_Exit(3);  // not yet: the second promised 70 seconds
       },
       3},
      {"both streams silent past the later promise",
       [](KeepAliveStreams& k) {
         auto& first = k.Open();
         auto& second = k.Open();
         k.Request(first, 0);
         k.Request(second, 70);
         k.Advance(71s);
       },
       1},
      {"the kept stream closes, leaving one that went silent",
       [](KeepAliveStreams& k) {
         k.Open();
         auto& kept = k.Open();
         k.Request(kept, 0);
         k.Advance(50s);
         k.Request(kept, 0);
         k.Advance(20s);
         kept.CloseSend();
         k.calls.back().join();
         k.Advance(1s);
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          KeepAliveStreams k;
          c.run(k);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(c.status), "");
  }
}

TEST(KeepAlive, TimeoutsBelowAMinuteCountAsAMinute) {
  EXPECT_EQ(keepAliveTimeout(0), 60s);
  EXPECT_EQ(keepAliveTimeout(60), 60s);
  EXPECT_EQ(keepAliveTimeout(61), 61s);
}

}  // namespace
}  // namespace engine::gprccontroller
