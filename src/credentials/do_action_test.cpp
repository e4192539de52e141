/*
 * Runs doAction against a loopback HTTP server and checks both sides of the exchange: what the
 * server received and what the caller got back. The debug printer is switched on once for the
 * whole binary and writes into one buffer under a mutex; the fixture empties that buffer before
 * each of its tests, so line positions count from the test's own exchange. Later tests make the
 * exchange fail at different stages: before sending, while connecting, while reading and by time
 * limit. The last one needs no server and checks only how numbers of seconds become transport
 * limits.
 */
#include "credentials/do_action.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "base/http/http.h"
#include "credentials/fake_services_test.h"
#include "credentials/request/common_request.h"
#include "debug/debug.h"
#include "support/assertions.h"
#include "support/scoped.h"

namespace credentials::testing {

namespace {

std::mutex debugMu;  // guards debugLines
std::vector<std::string> debugLines;

// Switches the library's debug printer on, into a capture, before any test runs: the printer
// reads the setting once, at its first use.
class DebugCapture : public ::testing::Environment {
 public:
  void SetUp() override {
    // The setting is a comma-separated list, and "credential" is found although it is not the
    // first entry.
    debug::hookGetEnv = [] { return std::string("vik,credential"); };
    debug::hookPrint = [](std::string_view line) {
      std::lock_guard lock(debugMu);
      debugLines.emplace_back(line);
    };
    // This call is itself the first use of the printer, so the setting is read while the hook
    // above is in place. A use before it would fix the printer's state from the real environment.
    ASSERT_TRUE(debuglog().Enabled());
  }
};

// The initializer runs before main, so the environment is registered by the time the tests start.
// GoogleTest owns the object and deletes it.
[[maybe_unused]] auto* const debugCapture = ::testing::AddGlobalTestEnvironment(new DebugCapture);

}  // namespace

// Lives outside the unnamed namespace because the shared test header declares it for other test
// files. Swapping the buffer for an empty one under the lock hands out each line once, even while
// another thread prints.
std::vector<std::string> TakeDebugLines() {
  std::lock_guard lock(debugMu);
  return std::exchange(debugLines, {});
}

namespace {

request::CommonRequest getRequest(const std::string& url, const std::string& domain = "") {
  auto req = request::NewCommonRequest();
  req.Method = "GET";
  req.URL = url;
  req.Domain = domain;
  return req;
}

class DoActionTest : public ::testing::Test {
 protected:
  void SetUp() override { TakeDebugLines(); }
  FakeService service_;
};

// Host is given twice, as the Domain and as a header. The trace shows both lines, but the server
// must receive a single Host.
TEST_F(DoActionTest, SendsTheRequestAsGivenAndTracesItWithoutTheBody) {
  service_.SetReply(200, R"({"secret":"reply-body"})");
  auto req = getRequest(service_.url("/path/?b=2&a=1"), "sts.example.test");
  req.Headers["Accept-Encoding"] = "identity";
  req.Headers["X-Empty"] = "";
  req.Headers["Host"] = "sts.example.test";

  auto body = doAction(req, utils::Runtime{});
  ASSERT_OK(body);
  EXPECT_EQ(*body, R"({"secret":"reply-body"})");

  auto received = service_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/path/");
  // The map sorts the names, so this checks the values only; that "b=2&a=1" keeps its order is
  // checked by the traced request line below.
  EXPECT_EQ(received[0].params, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(received[0].headers.count("Host"), 1u);
  EXPECT_EQ(received[0].headers.find("Host")->second, "sts.example.test");
  EXPECT_EQ(received[0].headers.find("Accept-Encoding")->second, "identity");
  EXPECT_EQ(received[0].headers.count("X-Empty"), 0u) << "a header with an empty value is not sent";

  auto lines = TakeDebugLines();
  // With fewer than five lines, say three, head holds those three and the comparison fails with a
  // readable difference instead of reading past the end.
  std::vector<std::string> head(lines.begin(), lines.begin() + std::min<size_t>(lines.size(), 5));
  EXPECT_EQ(head, (std::vector<std::string>{
                      "> GET /path/?b=2&a=1 HTTP/1.1", "> Host: sts.example.test",
                      "> Accept-Encoding: identity", "> Host: sts.example.test", ">"}));
  // Five request lines, the status line and the closing "<" make seven. Stopping here on fewer
  // keeps lines[5] within bounds.
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[5], "< HTTP/1.1 200 OK");
  EXPECT_EQ(lines.back(), "<");
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("X-Empty"), std::string::npos);
    EXPECT_EQ(line.find("reply-body"), std::string::npos) << "the reply body is never traced";
  }
}

// With no Domain the traced Host is empty, while the Host on the wire is the URL's address and
// port.
TEST_F(DoActionTest, MetadataRequestTakesItsHostFromTheURL) {
  service_.SetReply(200, "role");
  auto body = doAction(getRequest(service_.url("/latest/")), utils::Runtime{});
  ASSERT_OK(body);
  auto received = service_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].headers.find("Host")->second, fmt::format("127.0.0.1:{}", service_.port()));
  auto lines = TakeDebugLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "> Host: ");
}

TEST_F(DoActionTest, OnlyStatus200Succeeds) {
  for (int status : {201, 204, 403, 500}) {
    SCOPED_TRACE(status);
    // A 204 reply has no body, so its expected text ends right after "message = ".
    service_.SetReply(status, status == 204 ? "" : "refused");
    auto body = doAction(getRequest(service_.url("/")), utils::Runtime{});
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().Text(),
              fmt::format("httpStatus: {}, message = {}", status, status == 204 ? "" : "refused"));
  }
}

// The proxy and control-character cases use the live server's URL, so a request that slipped out
// would show in the final count.
TEST_F(DoActionTest, FailsBeforeSendingOnBadInput) {
  struct Case {
    std::string name;
    std::string url;
    std::string proxy;
  } cases[] = {
      {"proxy URL that does not parse", service_.url("/"), "http://[::1"},
      {"URL without a scheme", "127.0.0.1/x", ""},
      {"URL with a control character", service_.url("/a\nb"), ""},
      {"URL without a host", "http:///x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::Runtime runtime;
    runtime.Proxy = c.proxy;
    EXPECT_FALSE(doAction(getRequest(c.url), runtime));
  }
  EXPECT_EQ(service_.count(), 0u);
}

TEST_F(DoActionTest, TransportAndReadErrorsComeBackUnchanged) {
  // A port that was bound and is closed again refuses connections.
  int closedPort;
  {
    FakeService gone;
    closedPort = gone.port();
  }
  auto body =
      doAction(getRequest(fmt::format("http://127.0.0.1:{}/", closedPort)), utils::Runtime{});
  ASSERT_FALSE(body);
  EXPECT_NE(base::As<base::http::TransportError>(body.error()), nullptr) << body.error().Text();

  service_.SetReply(200, "fine");
  const base::Error readFailure = base::NewError("read failed");
  {
    // The hook gives the failure whatever it is passed, which turns a good 200 reply into a read
    // error. The block limits it to this one exchange.
    testsupport::ScopedHook failing(hookParse, [&](base::Error) { return readFailure; });
    body = doAction(getRequest(service_.url("/")), utils::Runtime{});
  }
  ASSERT_FALSE(body);
  // Compares with the very error the hook returned, so replacing it with a new error of the same
  // text would not do.
  EXPECT_TRUE(base::Is(body.error(), readFailure));
}

TEST_F(DoActionTest, ReadTimeoutBoundsTheWholeExchange) {
  // The server's handler may still be waking up after this test returns, so what it waits on
  // is owned by the handler too.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
  };
  auto gate = std::make_shared<Gate>();
  service_.SetAnswer([gate](const Received&) {
    std::unique_lock lock(gate->mu);
    // The predicate covers a release that comes before the wait starts, and the 20 seconds keep
    // the handler from waiting forever if no release comes.
    gate->cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate->release; });
    return Reply{200, "late"};
  });
  utils::Runtime runtime;
  // One second, far below the handler's 20, so the client has to give up first.
  runtime.ReadTimeout = 1;
  auto body = doAction(getRequest(service_.url("/")), runtime);
  {
    // The release comes before the assertions, because a failed ASSERT returns at once and would
    // leave the handler waiting. Setting the flag under the mutex keeps the handler from missing
    // it between its check and its sleep.
    std::lock_guard lock(gate->mu);
    gate->release = true;
  }
  gate->cv.notify_all();
  ASSERT_FALSE(body);
  auto* transport = base::As<base::http::TransportError>(body.error());
  ASSERT_NE(transport, nullptr) << body.error().Text();
  EXPECT_TRUE(transport->Timeout());
}

// The limits come from the settings file as any 64-bit number of seconds. One too large for the
// transport must not wrap into a negative or tiny limit (or overflow a deadline computed from
// it): it stays a limit far beyond any exchange.
TEST(DoActionLimits, HugeLimitsStayLongInsteadOfWrapping) {
  using std::chrono::milliseconds;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Half the clock's range leaves the other half for the current time that a deadline adds to the
  // limit. With a nanosecond clock it is about 146 years.
  const auto deadlineRoom =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::duration::max() / 2);
  const auto decades = std::chrono::hours(24 * 365 * 50);
  // kMax / 1000 + 1 is the smallest number of seconds that overflows 64 bits as milliseconds.
  // 20,000,000,000 seconds fits as milliseconds but overflows as nanoseconds.
  for (int64_t seconds : {kMax, kMax / 2, kMax / 1000 + 1, int64_t{20'000'000'000}}) {
    auto options = utils::TransportOptionsFor(utils::NewRuntime(seconds, seconds, "", ""));
    for (milliseconds limit : {options.total_timeout, options.connect_timeout}) {
      EXPECT_GE(limit, decades) << seconds;
      EXPECT_LE(limit, deadlineRoom) << seconds;
    }
  }
  // Ordinary values pass unchanged: the first argument becomes the total limit, the second the
  // connect limit.
  auto options = utils::TransportOptionsFor(utils::NewRuntime(50, 10, "", ""));
  EXPECT_EQ(options.total_timeout, std::chrono::seconds(50));
  EXPECT_EQ(options.connect_timeout, std::chrono::seconds(10));
}

}  // namespace
}  // namespace credentials::testing
