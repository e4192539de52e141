/*
 * Checks the project operations at the level of HTTP: the requests they send, how replies and
 * failures turn into results, and which settings a handle carries. Most tests take a
 * ManageHarness, which ties a client to a fake service, set the fake's reply with Script or
 * SetDefault, call the client and then inspect the result or the requests that Take returns. The
 * last test builds its own fake and a client that renews its token.
 */
#include <gtest/gtest.h>

#include "logservice-sdk/client.h"
#include "logservice-sdk/manage_test_support.h"
#include "logservice-sdk/token_client.h"

namespace logservicesdk {
namespace {

using fakes::log_service::Reply;
using testing::ErrorOf;
using testing::GoldenRow;
using testing::ManageHarness;

// Has the description "d", so the create test can tell a handle that ignores the reply from one
// that reads it.
const char* kProjectReply =
    R"({"projectName":"proj","description":"d","status":"Normal","owner":"o","region":"r",)"
    R"("createTime":"1","lastModifyTime":"2"})";

TEST(ProjectsTest, GoldenRequests) {
  ManageHarness h;
  h.CheckAll({
      {.name = "CreateProject",
       .call = [](Client& c) { return ErrorOf(c.CreateProject("proj", "")); },
       .method = "POST",
       .host = "proj.logs.test",
       .target = "/",
       .headers = HeaderSet::JSONBody,
       .deflate = true,
       .body = R"({"projectName":"proj","description":""})"},
      {.name = "UpdateProject",
       .call = [](Client& c) { return ErrorOf(c.UpdateProject("proj", "new <text>")); },
       .method = "PUT",
       .host = "proj.logs.test",
       .target = "/",
       .headers = HeaderSet::JSONBody,
       .deflate = true,
       .body = R"({"description":"new \u003ctext\u003e"})"},
      {.name = "GetProject",
       .call = [](Client& c) { return ErrorOf(c.GetProject("proj")); },
       .method = "GET",
       .host = "proj.logs.test",
       .target = "/",
       .reply = {200, {}, kProjectReply}},
      {.name = "ListProject",
       .call = [](Client& c) { return ErrorOf(c.ListProject()); },
       .method = "GET",
       .host = "logs.test",
       .target = "/",
       .reply = {200, {}, R"({"projects":[]})"}},
      {.name = "ListProjectV2",
       .call = [](Client& c) { return ErrorOf(c.ListProjectV2(0, 100)); },
       .method = "GET",
       .host = "logs.test",
       .target = "/?offset=0&size=100"},
      {.name = "CheckProjectExist",
       .call = [](Client& c) { return ErrorOf(c.CheckProjectExist("proj")); },
       .method = "GET",
       .host = "proj.logs.test",
       .target = "/"},
      {.name = "DeleteProject",
       .call = [](Client& c) { return c.DeleteProject("proj"); },
       .method = "DELETE",
       .host = "proj.logs.test",
       .target = "/"},
  });
}

TEST(ProjectsTest, CreateReturnsAHandleWithTheClientsConnectionAndNoDescription) {
  ManageHarness h;
  // Set on the client before the call, so that the handle can be seen to inherit it.
  h.client->SecurityToken = "sts";
  h.fake.Script({{200, {}, kProjectReply}});
  auto p = h.client->CreateProject("proj", "d");
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->Name, "proj");
  EXPECT_EQ(p->Description, "");  // the reply is not read
  EXPECT_EQ(p->Endpoint, "http://logs.test");
  EXPECT_EQ(p->AccessKeyID, testing::kAccessKeyID);
  EXPECT_EQ(p->SecurityToken, "sts");
}

TEST(ProjectsTest, GetProjectTakesOnlyTheDescriptionFromTheReply) {
  ManageHarness h;
  // Besides another project's name, the reply carries keys spelled like the handle's connection
  // fields. Only Description and Status may come through; everything checked below them must equal
  // what the client had.
  h.fake.Script({{200,
                  {},
                  R"({"projectName":"other","description":"d","status":"Normal",)"
                  R"("Endpoint":"http://evil.test","AccessKeyID":"x","AccessKeySecret":"y",)"
                  R"("SecurityToken":"z","UsingHTTP":true,"UserAgent":"u"})"}});
  auto got = h.client->GetProject("proj");
  ASSERT_FALSE(got.err) << got.err.Text();
  ASSERT_TRUE(got.value.has_value());
  const LogProject& p = *got.value;
  EXPECT_EQ(p.Name, "proj");
  EXPECT_EQ(p.Description, "d");
  EXPECT_EQ(p.Status, "Normal");
  EXPECT_EQ(p.Endpoint, "http://logs.test");
  EXPECT_EQ(p.AccessKeyID, testing::kAccessKeyID);
  EXPECT_EQ(p.AccessKeySecret, testing::kAccessKeySecret);
  EXPECT_EQ(p.SecurityToken, "");
  EXPECT_FALSE(p.UsingHTTP);
  EXPECT_EQ(p.UserAgent, "");
}

TEST(ProjectsTest, ReplyHandling) {
  ManageHarness h;
  // One reply serves all three readers, so the bodies mix the keys of a single project, a list and
  // a counted list. Each reader has to pick out its own and pass over the others.
  struct Case {
    const char* name;
    Reply reply;
    bool handle;       // GetProject returns a handle
    bool decodeError;  // ... with the decoder's error
    std::string description;
    std::vector<std::string> names;  // ListProject
    int64_t count, total;            // ListProjectV2
  } cases[] = {
      {"success",
       {200,
        {},
        R"({"projectName":"a","description":"d","projects":[{"projectName":"a"},)"
        R"({"projectName":"b"}],"count":2,"total":7})"},
       true,
       false,
       "d",
       {"a", "b"},
       2,
       7},
      {"no projects", {200, {}, R"({"projects":[]})"}, true, false, "", {}, 0, 0},
      {"not JSON", {200, {}, "<html>"}, true, true, "", {}, 0, 0},
      {"a wrong kind keeps what came before",
       {200, {}, R"({"description":"d","projects":[{"projectName":"a"},7],"count":"2"})"},
       true,
       false,
       "d",
       {"a", ""},
       0,
       0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // SetDefault rather than Script, because the same reply must answer three calls in a row.
    h.fake.SetDefault(k.reply);
    auto get = h.client->GetProject("proj");
    EXPECT_EQ(get.value.has_value(), k.handle);
    // Only text that is not JSON is an error here. In the last row the wrong kinds sit in keys
    // that GetProject does not use, so it succeeds.
    EXPECT_EQ(static_cast<bool>(get.err), k.decodeError) << get.err.Text();
    if (get.value) {
      EXPECT_EQ(get.value->Description, k.description);
    }
    auto list = h.client->ListProject();
    // In the last row the entry 7 is no object, yet it keeps its place as an empty name after "a".
    EXPECT_EQ(list.value, k.names);
    auto v2 = h.client->ListProjectV2(0, 10);
    // A count sent as the string "2" is not converted; the field keeps its 0.
    EXPECT_EQ(v2.value.Count, k.count);
    EXPECT_EQ(v2.value.Total, k.total);
  }
}

TEST(ProjectsTest, FailuresAndExistence) {
  ManageHarness h;
  // A 500 is retried until this time is over, so a short one keeps the last row quick.
  h.client->RetryTimeOut = std::chrono::milliseconds(200);
  // The 500 row carries the code ProjectNotExist on purpose: the call ends with a deadline error,
  // not a service Error, so it must not be read as "does not exist".
  struct Case {
    const char* name;
    Reply reply;
    bool exists;
    bool fails;
    int32_t httpCode;  // of the failure's Error; 0: not an Error
    std::string code;
  } cases[] = {
      {"exists", {200, {}, "{}"}, true, false, 0, ""},
      {"404 ProjectNotExist", {404, {}, R"({"errorCode":"ProjectNotExist"})"}, false, false, 0, ""},
      {"403 another code",
       {403, {}, R"({"errorCode":"Unauthorized","errorMessage":"no"})"},
       false,
       true,
       403,
       "Unauthorized"},
      {"500 until the retry time is over",
       {500, {}, R"({"errorCode":"ProjectNotExist"})"},
       false,
       true,
       0,
       ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    h.fake.SetDefault(k.reply);
    auto exists = h.client->CheckProjectExist("proj");
    ASSERT_EQ(!exists.has_value(), k.fails);
    if (exists) {
      EXPECT_EQ(*exists, k.exists);
      // Rows with a yes or no answer end here; the checks below are for failures.
      continue;
    }
    // Null when the retry time ran out, so e is used only after that row has been left through the
    // branch below.
    const Error* e = base::As<Error>(exists.error());
    if (k.httpCode == 0) {
      EXPECT_TRUE(base::Is(exists.error(), base::ErrDeadlineExceeded)) << exists.error().Text();
      continue;
    }
    ASSERT_NE(e, nullptr) << exists.error().Text();
    EXPECT_EQ(e->HTTPCode, k.httpCode);
    EXPECT_EQ(e->Code, k.code);
    // The other operations: create and delete pass the failure on as it came, the readers wrap
    // it, which leaves a service Error as it is.
    for (base::Error err : {ErrorOf(h.client->CreateProject("proj", "")),
                            h.client->DeleteProject("proj"), h.client->GetProject("proj").err,
                            h.client->ListProject().err, h.client->ListProjectV2(0, 1).err}) {
      // As finds the service Error both in a bare failure and in one wrapped by a reader, so a
      // single check fits all five calls.
      const Error* got = base::As<Error>(err);
      ASSERT_NE(got, nullptr) << err.Text();
      EXPECT_EQ(got->HTTPCode, k.httpCode);
    }
  }
}

TEST(ProjectsTest, ANameThatIsNotAHostLabelIsNeverSent) {
  ManageHarness h;
  // Each name would change the address if put in front of the host: a slash ends the host, a dot
  // adds a label, @ turns the front into user information, a colon starts a port, and a space is
  // not allowed.
  for (std::string name : {"evil.test/x", "a.b", "p@host", "p:1", "p q"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(h.client->CreateProject(name, "").has_value());
    EXPECT_FALSE(h.client->CheckProjectExist(name).has_value());
    EXPECT_FALSE(h.client->GetProject(name).value.has_value());
    // DeleteProject returns a bare Error, which is true on failure, hence the opposite check.
    EXPECT_TRUE(h.client->DeleteProject(name));
  }
  // No request at all was received, so the names were refused before anything was sent.
  EXPECT_TRUE(h.Take().empty());
}

TEST(ProjectsTest, HandleSettings) {
  ManageHarness h;
  LogProject p = convert(*h.client, "proj");
  // An unset retry time goes back to the default without leaving the caller's HTTP client
  // (here the only way to the service).
  p.WithToken("sts").WithRetryTimeout(std::chrono::milliseconds(0));
  auto r = p.CheckLogstoreExist("app");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Take hands over the requests seen so far, so the count of 1 at the end covers the raw request
  // alone.
  auto got = h.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("x-ovm-security-token"), "sts");

  // One raw attempt, not repeated after a server error.
  h.fake.Script({{503, {}, R"({"errorCode":"Busy"})"}});
  HeaderMap headers{{"x-log-bodyrawsize", "0"}};
  auto raw = p.RawRequest("GET", "/logstores", headers, nullptr);
  // A raw request reports the 503 as an error too; what it leaves out is the repetition.
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(h.Take().size(), 1u);
}

// A call refused with 401 is made again with fresh credentials, and whatever form its results
// take, all of them come from the attempt that succeeded.
TEST(ProjectsTest, TokenClientRepeatsRefusedCallsWithResultsOfEveryForm) {
  fakes::log_service::FakeLogService fake;
  base::FakeClock clock;
  int fetches = 0;
  // Numbers the tokens tok1, tok2 and so on, so a request's header tells which fetch its
  // credentials came from. They last two hours, while the clock moves 8 s in all, so none expires
  // during the test.
  auto token = [&]() -> base::Result<STSToken> {
    ++fetches;
    return STSToken{"id", "secret", "tok" + std::to_string(fetches),
                    clock.Now() + std::chrono::hours(2)};
  };
  TokenClientHooks hooks;
  hooks.clock = &clock;
  // Stands in for real waiting and tells its two uses apart by whether a shutdown signal is
  // passed.
  hooks.wait = [](std::chrono::nanoseconds, const Signal* shutdown, std::stop_token stop) {
    if (!shutdown) return false;  // a back-off before a fetch: over at once
    std::mutex mu;                // the refresh thread's wait: until the client stops it
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so only a stop request ends the wait. A refresh thread that
    // went on would fetch by itself and upset the count of one fetch per case.
    cv.wait(lock, stop, [] { return false; });
    return true;
  };
  auto c = CreateTokenAutoUpdateClient(fake.endpoint(), token, std::make_shared<Signal>(), hooks);
  ASSERT_TRUE(c);
  const Reply refused{401, {}, R"({"errorCode":"Unauthorized","errorMessage":"expired"})"};
  // Each case covers one form of result and checks values found only in the second reply, so
  // anything left from the refused attempt would show.
  struct Case {
    const char* name;
    std::string reply;
    std::function<void(TokenAutoUpdateClient&)> callAndCheck;
  } cases[] = {
      {"value and decoder error", R"({"projects":[],"count":3,"total":9})",
       [](TokenAutoUpdateClient& t) {
         auto r = t.ListProjectV2(0, 10);
         EXPECT_FALSE(r.err) << r.err.Text();
         EXPECT_EQ(r.value.Count, 3);
         EXPECT_EQ(r.value.Total, 9);
       }},
      {"a result", R"({"ttl":5})",
       [](TokenAutoUpdateClient& t) {
         auto r = t.GetLogStore("proj", "app");
         ASSERT_TRUE(r.has_value()) << r.error().Text();
         EXPECT_EQ(r->TTL, 5);
       }},
      {"a flag", "{}",
       [](TokenAutoUpdateClient& t) {
         auto r = t.CheckProjectExist("proj");
         ASSERT_TRUE(r.has_value()) << r.error().Text();
         EXPECT_TRUE(*r);
       }},
      {"an error alone", "{}",
       [](TokenAutoUpdateClient& t) { EXPECT_FALSE(t.DeleteProject("proj")); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    clock.Advance(std::chrono::seconds(2));  // fetches closer than a second are refused
    // The fake and the fetch counter live through all cases, so each case is measured by
    // difference.
    size_t before = fake.RequestCount();
    int fetchesBefore = fetches;
    // Replies are played in order: the first attempt gets the 401, the repeated one the 200.
    fake.Script({refused, {200, {}, k.reply}});
    k.callAndCheck(**c);
    auto reqs = fake.Requests();
    ASSERT_EQ(reqs.size() - before, 2u);
    EXPECT_EQ(fetches - fetchesBefore, 1);
    // The repeated request must carry the token just fetched, not the one that was refused.
    EXPECT_EQ(reqs.back().Header("x-ovm-security-token"), "tok" + std::to_string(fetches));
  }
}

}  // namespace
}  // namespace logservicesdk
