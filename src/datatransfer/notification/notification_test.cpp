#include "datatransfer/notification/notification.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log/log.h"

namespace datatransfer::notification {
namespace {

using namespace std::chrono_literals;

// Collects what the callbacks receive and lets a test wait for it.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;

  CallbackFunc callback(std::string name) {
    return [this, name](const std::any& data) {
      std::lock_guard lock(mu);
      got.push_back(name + ":" + std::to_string(std::any_cast<int>(data)));
      cv.notify_all();
    };
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return got.size() >= n; });
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return got;
  }
};

// Captures the default logger's records for the test's lifetime.
class NotificationTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = base::log::GetDefaultLogger("");
    base::log::CoreLoggerOptions o;
    o.core =
        base::log::NewJSONCore(base::log::Level::Debug, base::log::StdoutEncoderConfig(), out_);
    base::log::SetDefaultLogger(base::log::NewCoreLogger(o)->WithCallerSkip(1));
  }
  void TearDown() override { base::log::SetDefaultLogger(saved_->WithCallerSkip(1)); }

  size_t records(std::string_view needle) const {
    size_t n = 0;
    for (const auto& l : out_->Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

  std::shared_ptr<base::log::MemorySyncer> out_ = std::make_shared<base::log::MemorySyncer>();
  base::log::LoggerPtr saved_;
};

TEST_F(NotificationTest, RegistrationErrors) {
  NotificationMgr mgr;
  Inbox inbox;
  EXPECT_FALSE(mgr.RegisterEvent(OauthTokenEventCode, "ksvlog", inbox.callback("first")));
  EXPECT_EQ(mgr.RegisterEvent(OauthTokenEventCode, "ksvlog", inbox.callback("second")).Text(),
            "already register");
  EXPECT_EQ(mgr.RegisterEvent(OauthTokenEventCode, "other", nullptr).Text(), "invalid callback");
  EXPECT_FALSE(mgr.RegisterEvent(7, "ksvlog", inbox.callback("seven")));  // same name, other code
  mgr.Start();
  mgr.Post(OauthTokenEventCode, 1);
  ASSERT_TRUE(inbox.waitFor(1));
  EXPECT_EQ(inbox.take(), std::vector<std::string>{"first:1"});  // the first callback was kept
}

TEST_F(NotificationTest, CallbacksOfOneCodeGetEveryEventInPostOrder) {
  NotificationMgr mgr;
  Inbox inbox;
  ASSERT_FALSE(mgr.RegisterEvent(3, "a", inbox.callback("a")));
  ASSERT_FALSE(mgr.RegisterEvent(3, "b", inbox.callback("b")));
  mgr.Post(3, -1);  // before Start: logged, never delivered
  EXPECT_EQ(records(R"("Message":"Post","Code":3)"), 1u);
  mgr.Start();
  mgr.Post(99, 0);  // nobody listens: consumed, no "notify"
  for (int i = 0; i < 50; ++i) mgr.Post(3, i);
  ASSERT_TRUE(inbox.waitFor(100));
  std::vector<int> a, b;
  for (const std::string& s : inbox.take()) {
    (s[0] == 'a' ? a : b).push_back(std::stoi(s.substr(2)));
  }
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(a, expected);
  EXPECT_EQ(b, expected);
  EXPECT_EQ(records(R"("Code":99)"), 1u);  // only its "Post" record
  EXPECT_EQ(records(R"("Message":"notify","Code":3)"), 50u);
}

TEST_F(NotificationTest, AFullQueueDropsThePostAndThePosterGoesOn) {
  NotificationMgr mgr;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::vector<int> got;
  ASSERT_FALSE(mgr.RegisterEvent(1, "slow", [&](const std::any& data) {
    std::unique_lock lock(mu);
    got.push_back(std::any_cast<int>(data));
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  }));
  mgr.Start();
  mgr.Post(1, 0);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));  // the dispatcher is held up
  }
  for (int i = 1; i <= 101; ++i) mgr.Post(1, i);  // 100 wait in the queue; the 101st is dropped
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  mgr.Stop();
  ASSERT_TRUE(mgr.WaitStopped(10s));
  std::vector<int> expected(101);
  for (int i = 0; i <= 100; ++i) expected[i] = i;
  EXPECT_EQ(got, expected);
}

TEST_F(NotificationTest, StopDeliversWhatIsQueuedThenSaysExitOnce) {
  NotificationMgr mgr;
  mgr.Stop();  // before Start: nothing happens
  Inbox inbox;
  ASSERT_FALSE(mgr.RegisterEvent(2, "x", inbox.callback("x")));
  mgr.Start();
  testing::internal::CaptureStdout();
  for (int i = 0; i < 5; ++i) mgr.Post(2, i);
  mgr.Stop();
  mgr.Stop();
  mgr.Post(2, 9);  // after Stop: dropped
  ASSERT_TRUE(mgr.WaitStopped(10s));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Exit\n");
  EXPECT_EQ(inbox.take().size(), 5u);
  EXPECT_EQ(records(R"("Level":"INFO")"), 1u);
  EXPECT_EQ(records(R"("Message":"Exit")"), 1u);
}

TEST_F(NotificationTest, TheTokenNeverReachesTheLogInTheClear) {
  NotificationMgr mgr;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<OauthTokenEvent> got;
  ASSERT_FALSE(mgr.RegisterEvent(OauthTokenEventCode, "ksvlog", [&](const std::any& data) {
    std::lock_guard lock(mu);
    got = std::any_cast<OauthTokenEvent>(data);
    cv.notify_all();
  }));
  mgr.Start();
  mgr.Post(OauthTokenEventCode, OauthTokenEvent{"u1", "https://api.example", "secret-token"});
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return got.has_value(); }));
  EXPECT_EQ(got->Token, "secret-token");  // the callback gets the real data
  EXPECT_EQ(out_->Text().find("secret-token"), std::string::npos) << out_->Text();
  EXPECT_EQ(records(R"("Data":{"Endpoint":"https://api.example","Token":"******","UserId":"u1"})"),
            1u);
}

// A callback that posts while another thread registers for the callback's code: the
// registration waits for the delivery, and the post must not wait for the registration. Ends
// the process with 0 when the post got through, 1 when it is stuck (2, 3: the set-up failed).
[[noreturn]] void postFromACallbackWhileARegistrationWaits() {
  auto* mgr = new NotificationMgr();  // left behind: a deadlocked one cannot be joined
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, go = false, posted = false;
  std::atomic<pid_t> registrar{0};
  (void)mgr->RegisterEvent(5, "poster", [&](const std::any&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go; });
    lock.unlock();
    mgr->Post(6, 0);
    lock.lock();
    posted = true;
    cv.notify_all();
  });
  mgr->Start();
  mgr->Post(5, 0);
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return entered; })) std::_Exit(2);
  }
  std::thread([&] {
    registrar = static_cast<pid_t>(::syscall(SYS_gettid));
    (void)mgr->RegisterEvent(5, "late", [](const std::any&) {});
  }).detach();
  // Wait until the registration is blocked on the code's lock (the thread sleeps).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) std::_Exit(3);
    if (pid_t tid = registrar.load()) {
      std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      const size_t close = text.rfind(')');
      if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') {
        break;
      }
    }
    std::this_thread::yield();
  }
  std::unique_lock lock(mu);
  go = true;
  cv.notify_all();
  std::_Exit(cv.wait_for(lock, 10s, [&] { return posted; }) ? 0 : 1);
}

// Run in a child process, which a deadlock ends with status 1 instead of hanging the suite.
TEST(NotificationDeathTest, ACallbackThatPostsDoesNotDeadlockARegistration) {
  EXPECT_EXIT(postFromACallbackWhileARegistrationWaits(), testing::ExitedWithCode(0), "");
}

TEST(GetNotificationMgrTest, IsOneManagerForEveryCaller) {
  NotificationMgr* seen[8] = {};
  {
    std::vector<std::jthread> threads;
    for (auto& s : seen) threads.emplace_back([&s] { s = &GetNotificationMgr(); });
  }
  for (auto* s : seen) EXPECT_EQ(s, &GetNotificationMgr());
}

}  // namespace
}  // namespace datatransfer::notification
