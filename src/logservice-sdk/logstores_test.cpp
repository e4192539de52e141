/*
 * Runs the log store operations through the client against a fake log service. The golden rows fix
 * each request's method, host, target, headers and body; the remaining tests script replies and
 * check what the operations make of them. Both the client's forwarders and the project methods
 * behind them are exercised, since a client call goes through a project handle. ErrorOf reduces a
 * result to its error, so operations with different return types can share one table or loop.
 */
#include <gtest/gtest.h>

#include "logservice-sdk/client.h"
#include "logservice-sdk/manage_test_support.h"

namespace logservicesdk {
namespace {

using fakes::log_service::Reply;
using testing::ErrorOf;
using testing::GoldenRow;
using testing::ManageHarness;

// HotTTL and EncryptConf are left alone, and the expected bodies below show that they are then
// omitted, while false and 0 members such as autoSplit and maxSplitShard are still written.
LogStoreRecord storeRecord() {
  LogStoreRecord r;
  r.Name = "app";
  r.TTL = 30;
  r.ShardCount = 2;
  r.TelemetryType = "Metrics";
  return r;
}

TEST(LogStoresTest, GoldenRequests) {
  ManageHarness h;
  LogStoreRecord encrypted = storeRecord();
  // The null last member stands for no customer key; the expected body then has no entry for it at
  // all, not a null one.
  encrypted.EncryptConf = std::make_shared<EncryptConf>(EncryptConf{true, "default", nullptr});
  LogStoreRecord renamed = storeRecord();
  // The slash has to reach the service as %2F. Left as it is, it would split the name into two
  // path segments and address something else.
  renamed.Name = "app/index";
  // The body is compared as text, so member order matters: a record writes enable_tracking
  // straight after shardCount, whereas the body of CreateLogStore ends with it.
  const std::string plainBody =
      R"({"logstoreName":"app","ttl":30,"shardCount":2,"enable_tracking":false,)"
      R"("autoSplit":false,"maxSplitShard":0,"appendMeta":false,"telemetryType":"Metrics"})";
  // Rows that give no headers, deflate or body are the GET and DELETE calls, which send none. The
  // encrypted row builds its expectation by cutting the closing brace off plainBody and appending
  // encrypt_conf, because that member is written last. In the escaping row, a&size=1 must become
  // a%26size%3D1, or it would add a second size parameter to the query.
  h.CheckAll({
      {.name = "ListLogStore",
       .call = [](Client& c) { return ErrorOf(c.ListLogStore("proj")); },
       .method = "GET",
       .host = "proj.logs.test",
       .target = "/logstores"},
      {.name = "ListLogStoreV2 with an empty telemetry type",
       .call = [](Client& c) { return ErrorOf(c.ListLogStoreV2("proj", 0, 500, "")); },
       .method = "GET",
       .host = "proj.logs.test",
       .target = "/logstores?offset=0&size=500&telemetryType="},
      {.name = "ListLogStoreV2 with a type that needs escaping",
       .call = [](Client& c) { return ErrorOf(c.ListLogStoreV2("proj", 5, 10, "a&size=1")); },
       .method = "GET",
       .host = "proj.logs.test",
       .target = "/logstores?offset=5&size=10&telemetryType=a%26size%3D1"},
      {.name = "GetLogStore",
       .call = [](Client& c) { return ErrorOf(c.GetLogStore("proj", "app/index")); },
       .method = "GET",
       .host = "proj.logs.test",
       .target = "/logstores/app%2Findex"},
      {.name = "CreateLogStore",
       .call = [](Client& c) { return c.CreateLogStore("proj", "app", 30, 2, true, 64); },
       .method = "POST",
       .host = "proj.logs.test",
       .target = "/logstores",
       .headers = HeaderSet::JSONBody,
       .deflate = true,
       .body = R"({"logstoreName":"app","ttl":30,"shardCount":2,"autoSplit":true,)"
               R"("maxSplitShard":64,"enable_tracking":false})"},
      {.name = "CreateLogStoreV2 without optional members",
       .call = [](Client& c) { return c.CreateLogStoreV2("proj", storeRecord()); },
       .method = "POST",
       .host = "proj.logs.test",
       .target = "/logstores",
       .headers = HeaderSet::JSONBody,
       .deflate = true,
       .body = plainBody},
      {.name = "CreateLogStoreV2 with encryption but no customer key",
       .call = [encrypted](Client& c) { return c.CreateLogStoreV2("proj", encrypted); },
       .method = "POST",
       .host = "proj.logs.test",
       .target = "/logstores",
       .headers = HeaderSet::JSONBody,
       .deflate = true,
       .body = plainBody.substr(0, plainBody.size() - 1) +
               R"(,"encrypt_conf":{"enable":true,"encrypt_type":"default"}})"},
      {.name = "DeleteLogStore",
       .call = [](Client& c) { return c.DeleteLogStore("proj", "a b"); },
       .method = "DELETE",
       .host = "proj.logs.test",
       .target = "/logstores/a%20b"},
      {.name = "UpdateLogStore",
       .call = [](Client& c) { return c.UpdateLogStore("proj", "app", 7, 3); },
       .method = "PUT",
       .host = "proj.logs.test",
       .target = "/logstores/app",
       .headers = HeaderSet::JSONBody,
       .deflate = true,
       .body = R"({"logstoreName":"app","ttl":7,"shardCount":3})"},
      {.name = "UpdateLogStoreV2 addresses the store the record names",
       .call = [renamed](Client& c) { return c.UpdateLogStoreV2("proj", renamed); },
       .method = "PUT",
       .host = "proj.logs.test",
       .target = "/logstores/app%2Findex",
       .headers = HeaderSet::JSONBody,
       .deflate = true,
       .body =
           R"({"logstoreName":"app/index","ttl":30,"shardCount":2,"enable_tracking":false,)"
           R"("autoSplit":false,"maxSplitShard":0,"appendMeta":false,"telemetryType":"Metrics"})"},
      {.name = "CheckLogstoreExist",
       .call = [](Client& c) { return ErrorOf(c.CheckLogstoreExist("proj", "app")); },
       .method = "GET",
       .host = "proj.logs.test",
       .target = "/logstores/app"},
  });
}

TEST(LogStoresTest, GetLogStoreKeepsTheRequestedNameAndItsProject) {
  ManageHarness h;
  // The reply names another store on purpose, to show that the handle keeps the name that was
  // asked for while the other members come from the reply.
  h.fake.Script({{200,
                  {},
                  R"({"logstoreName":"other","ttl":30,"shardCount":4,"hot_ttl":7,)"
                  R"("encrypt_conf":{"enable":true,"user_cmk_info":{"arn":"a"}}})"}});
  auto s = h.client->GetLogStore("proj", "app");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->Name, "app");
  EXPECT_EQ(s->TTL, 30);
  EXPECT_EQ(s->ShardCount, 4);
  EXPECT_EQ(s->HotTTL, 7u);
  // Both pointers are checked before the line below follows them; a reply without encrypt_conf
  // would leave the first one null.
  ASSERT_TRUE(s->EncryptConf && s->EncryptConf->UserCmkInfo);
  EXPECT_EQ(s->EncryptConf->UserCmkInfo->Arn, "a");
  // The handle carries its own project, which later writes through it depend on for their host.
  EXPECT_EQ(s->project.Name, "proj");
  EXPECT_EQ(s->project.getBaseURL(), "http://proj.logs.test");
}

TEST(LogStoresTest, ReplyHandling) {
  ManageHarness h;
  // One reply serves both kinds of operation: the list calls read its logstores and GetLogStore
  // reads its ttl, each ignoring the rest.
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> names;
    int32_t ttl;
  } cases[] = {
      {"success", {200, {}, R"({"count":2,"logstores":["a","b"],"ttl":3})"}, {"a", "b"}, 3},
      {"keys in another case", {200, {}, R"({"COUNT":1,"LogStores":["a"],"TTL":3})"}, {"a"}, 3},
      {"not JSON is not reported", {200, {}, "<html>"}, {}, 0},
      {"null lists", {200, {}, R"({"logstores":null,"ttl":null})"}, {}, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A default reply rather than a script, because three requests are made per case.
    h.fake.SetDefault(k.reply);
    auto list = h.client->ListLogStore("proj");
    ASSERT_TRUE(list.has_value()) << list.error().Text();
    EXPECT_EQ(*list, k.names);
    auto v2 = h.client->ListLogStoreV2("proj", 0, 10, "");
    ASSERT_TRUE(v2.has_value()) << v2.error().Text();
    EXPECT_EQ(*v2, k.names);
    auto s = h.client->GetLogStore("proj", "app");
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    EXPECT_EQ(s->TTL, k.ttl);
  }
}

TEST(LogStoresTest, FailuresAndExistence) {
  ManageHarness h;
  // The retry window is shortened before any failing call is made, so that the loop below does not
  // spend long on retries.
  h.client->RetryTimeOut = std::chrono::milliseconds(200);
  struct Case {
    const char* name;
    Reply reply;
    // Only the code LogStoreNotExist turns into an answer of false. The second row is also a 404,
    // but its code says the project is missing, so the check reports a failure instead.
    std::optional<bool> exists;  // nullopt: the check fails too
    // Taken from the response's status line, not from its body: the row whose body claims 401
    // still yields 403. An error page that is not JSON becomes a ClientError with -1, as there is
    // no service error to read.
    int32_t httpCode;            // of the Error every other operation returns
    std::string code;
  } cases[] = {
      {"404 LogStoreNotExist",
       {404, {{"x-log-requestid", "rid"}}, R"({"errorCode":"LogStoreNotExist"})"},
       false,
       404,
       "LogStoreNotExist"},
      {"404 another code",
       {404, {}, R"({"errorCode":"ProjectNotExist"})"},
       std::nullopt,
       404,
       "ProjectNotExist"},
      {"a body claiming another status", {403, {}, R"({"httpCode":401})"}, std::nullopt, 403, ""},
      {"HTML error page", {400, {}, "<html>", "text/html"}, std::nullopt, -1, "ClientError"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    h.fake.SetDefault(k.reply);
    auto exists = h.client->CheckLogstoreExist("proj", "app");
    // Compares whether there is an answer at all; the answers themselves are compared only when
    // both exist.
    EXPECT_EQ(exists.has_value(), k.exists.has_value());
    if (exists && k.exists) {
      EXPECT_EQ(*exists, *k.exists);
    }
    LogStoreRecord r = storeRecord();
    // The list is built in full before the loop body runs, so all seven calls are made even when
    // the first error is wrong.
    for (base::Error err :
         {ErrorOf(h.client->ListLogStore("proj")), ErrorOf(h.client->GetLogStore("proj", "app")),
          h.client->CreateLogStore("proj", "app", 1, 1, false, 0),
          h.client->CreateLogStoreV2("proj", r), h.client->DeleteLogStore("proj", "app"),
          h.client->UpdateLogStore("proj", "app", 1, 1), h.client->UpdateLogStoreV2("proj", r)}) {
      // A service error must come through the wrapping done by the operations with its status and
      // code intact, which callers rely on to tell one failure from another.
      const Error* e = base::As<Error>(err);
      ASSERT_NE(e, nullptr) << err.Text();
      EXPECT_EQ(e->HTTPCode, k.httpCode);
      EXPECT_EQ(e->Code, k.code);
    }
  }
}

TEST(LogStoresTest, AProjectThatIsNotAHostLabelIsNeverSent) {
  ManageHarness h;
  // The project name becomes the first label of the host. A slash would end the host early and a
  // dot would add a label, so both names have to be refused. EXPECT_TRUE on an error means the
  // call failed.
  EXPECT_TRUE(h.client->CreateLogStore("evil.test/", "app", 1, 1, false, 0));
  EXPECT_TRUE(h.client->CreateLogStoreV2("a.b", storeRecord()));
  // An error alone is not enough: the fake must also have seen no request, which shows the name
  // was refused before anything was sent.
  EXPECT_TRUE(h.Take().empty());
}

}  // namespace
}  // namespace logservicesdk
