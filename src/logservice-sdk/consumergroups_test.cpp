/*
 * Checks the client's consumer group calls from both sides: a table of golden rows fixes the
 * request that each call sends, and scripted replies fix what the client makes of status, headers
 * and body. Each test builds its own ManageHarness, so no scripted reply carries over from one
 * test to the next. Within a test the fake server hands out its replies in the order they were
 * scripted, so the calls have to keep that order. AsServiceError tells the kinds of failure apart:
 * it gives a record for service and client errors, and null for an error that came straight from
 * the decoder.
 */
#include <gtest/gtest.h>

#include "logservice-sdk/client.h"
#include "logservice-sdk/manage_test_support.h"
#include "support/assertions.h"

namespace logservicesdk {
namespace {

using testing::GoldenRow;
using testing::ManageHarness;

TEST(ConsumerGroupsGoldenTest, EveryOperationSendsItsRequest) {
  ManageHarness h;
  // The project passed to each call, "proj", is expected as the first label of the host and never
  // appears in the target.
  const std::string host = "proj.logs.test";
  // The space in the name shows two encodings at once: it stays a space in the JSON body and
  // becomes %20 in the path. Some rows capture this record by reference, so it has to live until
  // CheckAll returns.
  const ConsumerGroup cg{"g 1", 30, true};
  h.CheckAll({
      // The requests with a body still carry "x-log-bodyrawsize" 0, as the service takes them.
      {.name = "CreateConsumerGroup names the group under consumerGroup",
       .call = [&](Client& c) { return c.CreateConsumerGroup("proj", "app", cg); },
       .method = "POST",
       .host = host,
       .target = "/logstores/app/consumergroups",
       .headers = HeaderSet::EmptyBody,
       .body = R"({"consumerGroup":"g 1","timeout":30,"order":true})"},
      {.name = "UpdateConsumerGroup addresses the record's group",
       .call = [&](Client& c) { return c.UpdateConsumerGroup("proj", "a/b", cg); },
       .method = "PUT",
       .host = host,
       .target = "/logstores/a%2Fb/consumergroups/g%201",
       .headers = HeaderSet::EmptyBody,
       .body = R"({"consumerGroup":"g 1","timeout":30,"order":true})"},
      {.name = "DeleteConsumerGroup",
       .call = [](Client& c) { return c.DeleteConsumerGroup("proj", "app", "g"); },
       .method = "DELETE",
       .host = host,
       .target = "/logstores/app/consumergroups/g",
       .headers = HeaderSet::Bare},
      {.name = "ListConsumerGroup",
       .call = [](Client& c) { return c.ListConsumerGroup("proj", "app").err; },
       .method = "GET",
       .host = host,
       .target = "/logstores/app/consumergroups",
       .headers = HeaderSet::Bare,
       .reply = {200, {}, "[]"}},
      {.name = "HeartBeat",
       .call =
           [](Client& c) {
             // A query value is escaped differently from a path segment: the space in "c 1" is
             // sent as a plus sign. ErrorOf reduces the result to the bare error that a row's call
             // must return.
             return testing::ErrorOf(c.HeartBeat("proj", "app", "g", "c 1", {1, 2}));
           },
       .method = "POST",
       .host = host,
       .target = "/logstores/app/consumergroups/g?consumer=c+1&type=heartbeat",
       .headers = HeaderSet::EmptyBody,
       .body = "[1,2]",
       .reply = {200, {}, "[1]"}},
      {.name = "HeartBeat without shards sends an empty list",
       .call =
           [](Client& c) { return testing::ErrorOf(c.HeartBeat("proj", "app", "g", "c1", {})); },
       .method = "POST",
       .host = host,
       .target = "/logstores/app/consumergroups/g?consumer=c1&type=heartbeat",
       .headers = HeaderSet::EmptyBody,
       .body = "[]",
       .reply = {200, {}, "[]"}},
      {.name = "UpdateCheckpoint: query in key order, forceSuccess false included",
       .call =
           [](Client& c) {
             // Consumer and force flag go into the query, shard and checkpoint into the body. The
             // checkpoint is passed on as given, its trailing "==" included, and the shard 3 is
             // written as a JSON number.
             return c.UpdateCheckpoint("proj", "app", "g", "c1", 3, "MTU0NjkxNjk0NQ==", false);
           },
       .method = "POST",
       .host = host,
       .target = "/logstores/app/consumergroups/g?consumer=c1&forceSuccess=false&type=checkpoint",
       .headers = HeaderSet::EmptyBody,
       .body = R"({"checkpoint":"MTU0NjkxNjk0NQ==","shard":3})"},
      {.name = "UpdateCheckpoint forced",
       .call = [](Client& c) { return c.UpdateCheckpoint("proj", "app", "g", "c1", 0, "x", true); },
       .method = "POST",
       .host = host,
       .target = "/logstores/app/consumergroups/g?consumer=c1&forceSuccess=true&type=checkpoint",
       .headers = HeaderSet::EmptyBody,
       .body = R"({"checkpoint":"x","shard":0})"},
      {.name = "GetCheckpoint",
       .call = [](Client& c) { return c.GetCheckpoint("proj", "app", "g").err; },
       .method = "GET",
       .host = host,
       .target = "/logstores/app/consumergroups/g",
       .headers = HeaderSet::Bare,
       .reply = {200, {}, "[]"}},
  });
}

// Four replies feed four listings in turn: a mixed array, an empty array, an array with a field of
// the wrong type, and an object in place of an array.
TEST(ConsumerGroupsRepliesTest, ListingReadsNamesAndSkipsHoles) {
  ManageHarness h;
  // The null element yields no record, so three elements give two groups. The key "NAME" still
  // fills the name, so field names match without regard to case.
  h.fake.Script({{200, {}, R"([{"name":"g1","timeout":60,"order":true},null,{"NAME":"g2"}])"},
                 {200, {}, "[]"},
                 {200, {}, R"([{"name":"g1","timeout":"soon"},{"name":"g2"}])"},
                 {200, {}, "{}"}});
  auto got = h.client->ListConsumerGroup("proj", "app");
  EXPECT_OK(got.err);
  // Stops the test when the count is off, because the lines below index the vector.
  ASSERT_EQ(got.value.size(), 2u);
  EXPECT_EQ(got.value[0].ConsumerGroupName, "g1");
  EXPECT_EQ(got.value[0].Timeout, 60);
  EXPECT_TRUE(got.value[0].InOrder);
  EXPECT_EQ(got.value[1].ConsumerGroupName, "g2");

  auto empty = h.client->ListConsumerGroup("proj", "app");
  EXPECT_OK(empty.err);
  EXPECT_TRUE(empty.value.empty());

  // A reply that does not decode gives what decoded and the decoder's own error.
  for (size_t want : {2u, 0u}) {
    // In the first round "soon" is no number for a timeout, yet both entries are returned along
    // with the error. In the second round {} is no array, so the list stays empty.
    auto bad = h.client->ListConsumerGroup("proj", "app");
    EXPECT_TRUE(bad.err);
    EXPECT_EQ(AsServiceError(bad.err), nullptr) << bad.err.Text();
    EXPECT_EQ(bad.value.size(), want);
  }
}

TEST(ConsumerGroupsRepliesTest, HeartbeatAndCheckpointReplies) {
  ManageHarness h;
  struct Case {
    std::string reply;
    std::vector<int64_t> shards;
  } cases[] = {
      {"[0,3,5]", {0, 3, 5}},
      {"[]", {}},
      {R"({"shards":[1]})", {}},  // not an array: no shards and no error
      {"not json", {}},
  };
  for (const auto& c : cases) {
    // Scripts one reply per round, so that each call meets the reply of its own case.
    h.fake.Script({{200, {}, c.reply}});
    auto got = h.client->HeartBeat("proj", "app", "g", "c1", {0, 3, 5});
    // All four replies must count as success, even the text that is not JSON; its result is the
    // same empty list that "[]" gives.
    ASSERT_TRUE(got) << c.reply << ": " << got.error().Text();
    EXPECT_EQ(*got, c.shards) << c.reply;
  }

  // As in the group listing, a null stands between two records. The second record carries only its
  // shard, and the second reply holds a shard of the wrong type.
  h.fake.Script({{200,
                  {},
                  R"([{"shard":0,"checkpoint":"MTIz","updateTime":1700000000,"consumer":"c1"},)"
                  R"(null,{"shard":1}])"},
                 {200, {}, R"([{"shard":"zero"}])"}});
  auto cps = h.client->GetCheckpoint("proj", "app", "g");
  EXPECT_OK(cps.err);
  // With the null skipped, index 1 is the record of shard 1.
  ASSERT_EQ(cps.value.size(), 2u);
  EXPECT_EQ(cps.value[0].CheckPoint, "MTIz");
  EXPECT_EQ(cps.value[0].UpdateTime, 1700000000);
  EXPECT_EQ(cps.value[0].Consumer, "c1");
  EXPECT_EQ(cps.value[1].ShardID, 1);
  auto bad = h.client->GetCheckpoint("proj", "app", "g");
  // A field that does not decode is an error here, whereas HeartBeat takes an unreadable reply as
  // no shards.
  EXPECT_TRUE(bad.err);
  EXPECT_EQ(AsServiceError(bad.err), nullptr) << "the decoder's own error";
}

TEST(ConsumerGroupsRepliesTest, RequestFailuresAreServiceOrClientErrors) {
  ManageHarness h;
  // The checked fields come from three places: code and message from the body, the request id from
  // the header, and the status from the reply itself.
  h.fake.Script({{404,
                  {{"x-log-requestid", "r-3"}},
                  R"({"errorCode":"ConsumerGroupNotExist","errorMessage":"no group"})"}});
  base::Error err = h.client->UpdateCheckpoint("proj", "app", "g", "c1", 0, "x", false);
  const Error* e = AsServiceError(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->HTTPCode, 404);
  EXPECT_EQ(e->Code, "ConsumerGroupNotExist");
  EXPECT_EQ(e->Message, "no group");
  EXPECT_EQ(e->RequestID, "r-3");

  // Any other failure becomes a client error carrying its text.
  h.fake.Stop();
  // Each call is wrapped to return a bare error, so that calls with different result types can
  // share one loop.
  struct Case {
    std::string name;
    std::function<base::Error(Client&)> call;
  } cases[] = {
      {"DeleteConsumerGroup", [](Client& c) { return c.DeleteConsumerGroup("proj", "app", "g"); }},
      {"ListConsumerGroup", [](Client& c) { return c.ListConsumerGroup("proj", "app").err; }},
      {"HeartBeat",
       [](Client& c) { return testing::ErrorOf(c.HeartBeat("proj", "app", "g", "c1", {})); }},
      {"GetCheckpoint", [](Client& c) { return c.GetCheckpoint("proj", "app", "g").err; }},
  };
  for (const auto& c : cases) {
    base::Error failed = c.call(*h.client);
    const Error* ce = AsServiceError(failed);
    ASSERT_NE(ce, nullptr) << c.name << ": " << failed.Text();
    // No reply arrived, so there is no HTTP status to report; -1 marks that, where the error above
    // carried 404.
    EXPECT_EQ(ce->HTTPCode, -1) << c.name;
    EXPECT_EQ(ce->Code, "ClientError") << c.name;
    EXPECT_FALSE(ce->Message.empty()) << c.name;
  }
}

}  // namespace
}  // namespace logservicesdk
