/*
 * Drives the log worker against fake drive and log services, with a clock that moves only when a
 * test advances it. The fixture records the URL of each credentials request and reroutes the
 * request to the fake, so the tests can check the https address without a TLS server. One test
 * follows a posted token to shipped records and written files, one calls the worker directly with
 * failing replies, and one lets the loop renew credentials close to expiry. Waits use Eventually,
 * because dispatcher, loop and shipping run on other threads.
 */
#include "datatransfer/log/log_worker.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/log/log.h"
#include "base/time/time.h"
#include "fakes/drive_service/fake_drive_service.h"
#include "fakes/log_service/fake_log_service.h"
#include "support/files.h"
#include "support/scoped.h"
#include "support/wait.h"
#include "vik/request.h"

namespace datatransfer::log {
namespace {

using namespace std::chrono_literals;
using fakes::drive_service::FakeDriveService;
using fakes::drive_service::Reply;
using fakes::log_service::FakeLogService;

using testsupport::Eventually;

TEST(GetEndpointTest, SchemesComeOffAndTheCallIsAlwaysHttps) {
  EXPECT_EQ(getEndpoint("http://api.example.com"),
            (std::pair<std::string, std::string>{"api.example.com", "https"}));
  EXPECT_EQ(getEndpoint("https://api.example.com"),
            (std::pair<std::string, std::string>{"api.example.com", "https"}));
  EXPECT_EQ(getEndpoint("api.example.com"),
            (std::pair<std::string, std::string>{"api.example.com", "https"}));
}

// The drive service behind an HTTPS endpoint: requests keep their https URL in `urls` and are
// carried to the fake over plain HTTP.
class WorkerTest : public testing::Test {
 protected:
  // The hook wraps the sender it is given: it notes the URL as the worker made it, then passes a
  // changed copy to the inner sender.
  WorkerTest()
      : hook_(vik::hookDo, [this](vik::SendFunc inner) -> vik::SendFunc {
          return [this, inner](const base::Context& ctx, base::http::Request r) {
            {
              // Held only for the push, so a slow inner call does not block urls().
              std::lock_guard lock(mu_);
              urls_.push_back(r.url);
            }
            auto rest = r.url.find('/', r.url.find("://") + 3);
            r.url = "http://" + drive_.host() + r.url.substr(rest);
            return inner(ctx, std::move(r));
          };
        }) {
    options_.clock = &clock_;
    // The loop ticks every 10 ms of real time while credential ages follow the fake clock, so a
    // tick finds nothing new until a test advances it.
    options_.loopInterval = 10ms;
  }

  // A credentials reply whose expiry counts from the fake clock's present time. An empty secret
  // gives a well-formed reply that the worker must not accept.
  std::string credentials(std::chrono::system_clock::duration validFor, std::string secret = "SK",
                          std::string token = "STS") {
    auto exp = base::FormatRFC3339Nano(base::FromSysTime(clock_.Now() + validFor));
    return R"({"endpoint":")" + logs_.endpoint() +
           R"(","log_project":"proj","log_store":"app","access_key_id":"AK","access_key_secret":")" +
           secret + R"(","security_token":")" + token + R"(","expiration":")" + exp +
           R"(","trace_instance":"ti"})";
  }
  std::vector<std::string> urls() {
    std::lock_guard lock(mu_);
    return urls_;
  }
  // Level and path are set before InitLogger, which builds the main logger from them. The path has
  // no extension: the main log appears as "datatransfer.log".
  std::unique_ptr<KsvlogWorker> worker() {
    auto w = std::make_unique<KsvlogWorker>(options_);
    w->SetLogLevel("debug");
    w->SetLogPath(dir_.Path("datatransfer"));
    w->InitLogger();
    return w;
  }
  static notification::OauthTokenEvent token(std::string user) {
    return {user, "http://drive.example", "tok-" + user};
  }
  // The records the log service took with this message.
  std::vector<logservicesdk::Log> shipped(const std::string& message) {
    std::vector<logservicesdk::Log> out;
    for (const auto& r : logs_.Requests()) {
      if (!r.group) continue;
      for (const auto& l : r.group->Logs) {
        for (const auto& c : l.Contents) {
          if (c.GetKey() == "Message" && c.GetValue() == message) out.push_back(l);
        }
      }
    }
    return out;
  }
  static std::string field(const logservicesdk::Log& l, const std::string& key) {
    for (const auto& c : l.Contents) {
      if (c.GetKey() == key) return c.GetValue();
    }
    return "<none>";
  }

  FakeDriveService drive_;
  FakeLogService logs_;
  base::FakeClock clock_;
  testsupport::TempDir dir_{"logworker"};
  KsvlogWorkerOptions options_;
  std::mutex mu_;  // guards urls_
  std::vector<std::string> urls_;
  // Last, because its lambda uses the members above: it is built after them and destroyed before
  // them.
  testsupport::ScopedHook<std::function<vik::SendFunc(vik::SendFunc)>> hook_;
};

TEST_F(WorkerTest, FromATokenEventToShippedRecords) {
  drive_.SetDefault(Reply{200, {}, credentials(1h)});
  auto w = worker();
  auto early = w->NewLogger("early");  // before any credentials: never ships
  notification::NotificationMgr mgr;
  mgr.Start();
  ASSERT_FALSE(w->Start(mgr));
  mgr.Post(notification::OauthTokenEventCode, token("u1"));
  // Delivery is asynchronous, hence the wait. The producer check after it does not wait, so the
  // producer has to be in place once the user id shows.
  ASSERT_TRUE(Eventually([&] { return w->mainLogger().core->UserId() == "u1"; }));
  EXPECT_TRUE(w->mainLogger().core->HasProducer());

  auto reqs = drive_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(urls()[0], "https://drive.example/v2/app/get_logging_info");
  EXPECT_EQ(reqs[0].Header("authorization").value_or(""), "Bearer tok-u1");
  EXPECT_EQ(reqs[0].body, R"({"headers":null})");

  base::log::Infof("ShippedRecord", {base::log::String("TaskID", "t1")});
  early->Infof("EarlyRecord");
  LoggerFactory factory(*w);
  // The empty name is a name like the others: it is cached, and its file is the base path plus
  // "_", "datatransfer_.log".
  auto named = factory.GetLogger("");
  EXPECT_EQ(factory.GetLogger(""), named);
  named->Infof("NamedRecord");

  ASSERT_TRUE(logs_.WaitForAcceptedRecords(2, 20s));
  // The count of two does not say which records arrived, so each message is waited for by itself
  // before its fields are read.
  ASSERT_TRUE(Eventually([&] { return !shipped("NamedRecord").empty(); }));
  ASSERT_TRUE(Eventually([&] { return !shipped("ShippedRecord").empty(); }));
  auto main = shipped("ShippedRecord");
  EXPECT_EQ(field(main[0], "UserId"), "u1");
  EXPECT_EQ(field(main[0], "TaskID"), "t1");
  EXPECT_EQ(field(main[0], "Level"), "info");
  EXPECT_EQ(field(shipped("NamedRecord")[0], "UserId"), "<none>");  // named loggers carry none
  // Checked after the other two messages have arrived. EarlyRecord was logged before NamedRecord,
  // and its logger was made while no credentials were held.
  EXPECT_TRUE(shipped("EarlyRecord").empty());
  // The signed write used the credentials' keys and token.
  auto writes = logs_.Requests();
  EXPECT_TRUE(writes[0].Header("authorization").starts_with("KSV AK:"));
  EXPECT_EQ(writes[0].Header("x-ovm-security-token"), "STS");

  EXPECT_NE(testsupport::ReadFile(dir_.Path("datatransfer.log")).find("ShippedRecord"),
            std::string::npos);
  EXPECT_NE(testsupport::ReadFile(dir_.Path("datatransfer_.log")).find("NamedRecord"),
            std::string::npos);
  EXPECT_NE(testsupport::ReadFile(dir_.Path("datatransfer_early.log")).find("EarlyRecord"),
            std::string::npos);

  // A second token 2 s later is stored but makes no fetch.
  clock_.Advance(2s);
  mgr.Post(notification::OauthTokenEventCode, token("u2"));
  // The new user id shows that the event was handled, so the unchanged request count means a
  // held-back fetch and not an event still on its way. 2 s is below the 5 s of RefreshFlowControl.
  ASSERT_TRUE(Eventually([&] { return w->mainLogger().core->UserId() == "u2"; }));
  EXPECT_EQ(drive_.RequestCount(), 1u);

  w->Stop();
  // Stop does not wait for the loop to end, so the closing record is polled for in the file.
  ASSERT_TRUE(Eventually([&] {
    return testsupport::ReadFile(dir_.Path("datatransfer.log")).find("DailyUpdateExist") !=
           std::string::npos;
  }));
  mgr.Stop();
}

// Start is not called here, so no loop competes for the scripted replies and each request comes
// from a direct call. The clock moves 5 s before each further fetch to get past the flow control.
TEST_F(WorkerTest, FailedAndEmptyFetches) {
  auto w = worker();
  // 500 without body or error header: no credentials, no producer.
  drive_.Script({Reply{500, {}, "", "application/json"}});
  w->OnOathTokenChanged(std::any(token("u1")));
  EXPECT_FALSE(w->logInfo());
  EXPECT_FALSE(w->mainLogger().core->HasProducer());
  // No time has passed since the failed attempt, which shows that failures count for the flow
  // control too.
  EXPECT_EQ(w->refreshKsvCredential(), ErrRefreshFlowControl);

  // The next token event, 5 s later, fetches again; a reply without secret changes nothing.
  clock_.Advance(5s);
  drive_.Script({Reply{200, {}, credentials(1h, "")}});
  w->OnOathTokenChanged(std::any(token("u1")));
  EXPECT_EQ(drive_.RequestCount(), 2u);
  EXPECT_FALSE(w->logInfo());

  // A gateway refusal and an unreadable expiry fail the fetch.
  clock_.Advance(5s);
  drive_.Script({Reply{403, {{"x-brel-error-message", "denied"}}, "{}"}});
  base::Error err = w->refreshKsvCredential();
  EXPECT_NE(err.Text().find("denied"), std::string::npos) << err.Text();
  clock_.Advance(5s);
  drive_.Script(
      {Reply{200, {}, R"({"access_key_id":"AK","access_key_secret":"SK","expiration":"soon"})"}});
  // Both keys are present, so only the expiry "soon", which is not RFC 3339, can fail this fetch.
  EXPECT_TRUE(w->refreshKsvCredential());
  EXPECT_FALSE(w->logInfo());
  // Four replies were used: the 500, the empty secret, the 403 and the bad expiry. The call
  // refused by the flow control sent no request.
  EXPECT_EQ(drive_.RequestCount(), 4u);
}

TEST_F(WorkerTest, TheLoopFetchesAgainBeforeTheCredentialsExpire) {
  drive_.SetDefault(Reply{200, {}, credentials(9min)});
  auto w = worker();
  notification::NotificationMgr mgr;
  ASSERT_FALSE(w->Start(mgr));
  w->OnOathTokenChanged(std::any(token("u1")));
  ASSERT_TRUE(w->logInfo());
  // 9 minutes of validity are already inside the 10-minute threshold, so the credentials are due
  // for renewal as soon as they arrive.
  EXPECT_TRUE(w->ExpirationTimeOut());
  // Within 5 s of the last attempt the loop is held back; after it the next tick fetches.
  clock_.Advance(6s);
  // At least 2 and not exactly 2, since the loop goes on ticking while the test looks.
  ASSERT_TRUE(Eventually([&] { return drive_.RequestCount() >= 2; }));
  w->Stop();
}

}  // namespace
}  // namespace datatransfer::log
