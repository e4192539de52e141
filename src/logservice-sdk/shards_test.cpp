/*
 * Runs the client's shard and cursor calls against a scripted service and checks both what is sent
 * and what comes back. The golden rows pin method, host and target for each operation; the other
 * tests queue a reply with Script(), make the call and inspect the value or the error. Take()
 * hands over the requests recorded so far and empties the record, so it is called once to drop
 * earlier traffic before a step that counts requests. Within a test the steps share one harness
 * and depend on their order.
 */
#include <gtest/gtest.h>

#include "base/text/text.h"
#include "logservice-sdk/client.h"
#include "logservice-sdk/manage_test_support.h"
#include "support/assertions.h"

namespace logservicesdk {
namespace {

using fakes::log_service::Reply;
using testing::ErrorOf;
using testing::GoldenRow;
using testing::ManageHarness;

// Cursors in these tests are the Base64 form of a decimal position: "100" becomes "MTAw".
std::string b64(std::string_view s) { return base::text::Base64Encode(s); }

TEST(ShardsGoldenTest, EveryOperationSendsItsRequest) {
  ManageHarness h;
  // GetPrevCursorTime is given position 100 and must ask about 99. "99" encodes to "OTk=", whose
  // padding is then escaped to "OTk%3D" for the query.
  const std::string cursorOf99 = base::text::QueryEscape(b64("99"));
  // Path and query escape differently, and the rows pin both. The slash in "app/index" must become
  // %2F, or it would start another path segment; in the query "7f+ff &" turns into "7f%2Bff+%26",
  // a space becoming a plus and a real plus being escaped. A shard number is put in the path as it
  // is, even -1.
  h.CheckAll({
      {.name = "ListShards",
       .call = [](Client& c) { return ErrorOf(c.ListShards("proj", "app/index")); },
       .method = "GET",
       .host = "proj.logs.test",
       .target = "/logstores/app%2Findex/shards",
       .reply = {200, {}, "[]"}},
      {.name = "SplitShard",
       .call = [](Client& c) { return ErrorOf(c.SplitShard("proj", "app", 3, "7f+ff &")); },
       .method = "POST",
       .host = "proj.logs.test",
       .target = "/logstores/app/shards/3?action=split&key=7f%2Bff+%26",
       .reply = {200, {}, "[]"}},
      {.name = "MergeShards",
       .call = [](Client& c) { return ErrorOf(c.MergeShards("proj", "app", -1)); },
       .method = "POST",
       .host = "proj.logs.test",
       .target = "/logstores/app/shards/-1?action=merge",
       .reply = {200, {}, "[]"}},
      {.name = "GetCursor",
       .call = [](Client& c) { return ErrorOf(c.GetCursor("proj", "app", 2, "1700000000 +1")); },
       .method = "GET",
       .host = "proj.logs.test",
       .target = "/logstores/app/shards/2?type=cursor&from=1700000000+%2B1",
       .reply = {200, {}, R"({"cursor":"MTAw"})"}},
      {.name = "GetCursorTime",
       .call = [](Client& c) { return ErrorOf(c.GetCursorTime("proj", "app", 0, "MTA+/w==")); },
       .method = "GET",
       .host = "proj.logs.test",
       .target = "/logstores/app/shards/0?cursor=MTA%2B%2Fw%3D%3D&type=cursor_time",
       .reply = {200, {}, R"({"cursor_time":1})"}},
      {.name = "GetPrevCursorTime",
       .call = [](Client& c) { return ErrorOf(c.GetPrevCursorTime("proj", "app", 0, b64("100"))); },
       .method = "GET",
       .host = "proj.logs.test",
       .target = "/logstores/app/shards/0?cursor=" + cursorOf99 + "&type=cursor_time",
       .reply = {200, {}, R"({"cursor_time":1})"}},
  });
}

TEST(ShardsReplyTest, ShardListsAndTheirFailures) {
  ManageHarness h;
  Client& c = *h.client;
  // Shards read back whole; a null entry is left out rather than handed on empty.
  h.fake.Script({{200,
                  {},
                  R"([{"shardID":0,"status":"readwrite","inclusiveBeginKey":"00",)"
                  R"("exclusiveEndKey":"80","createTime":1700000000,"extra":1},null,)"
                  R"({"SHARDID":1}])"}});
  auto shards = c.ListShards("proj", "app");
  ASSERT_OK(shards);
  // Three elements came in and two remain, so index 1 is the entry after the null. Its key is
  // spelled "SHARDID", which shows that member names match in any letter case.
  ASSERT_EQ(shards->size(), 2u);
  EXPECT_EQ((*shards)[0]->Status, "readwrite");
  EXPECT_EQ((*shards)[0]->InclusiveBeginKey, "00");
  // ExclusiveBeginKey is filled from the reply's "exclusiveEndKey", so this is the upper end of
  // the shard's key range.
  EXPECT_EQ((*shards)[0]->ExclusiveBeginKey, "80");
  EXPECT_EQ((*shards)[0]->CreateTime, 1700000000);
  EXPECT_EQ((*shards)[1]->ShardID, 1);

  // A shard number written as text: the handle's listing reports the reply itself, split and
  // merge the decoder's error.
  const std::string textID = R"([{"shardID":"0"}])";
  // One reply for each of the three calls that follow: the listing, the split and the merge.
  h.fake.Script({{200, {}, textID}, {200, {}, textID}, {200, {}, textID}});
  auto listed = c.ListShards("proj", "app");
  ASSERT_FALSE(listed);
  auto* bad = base::As<BadResponseError>(listed.error());
  ASSERT_NE(bad, nullptr) << listed.error().Text();
  EXPECT_EQ(bad->HTTPCode, 200);
  EXPECT_EQ(bad->RespBody, textID);
  // Both calls run while the list is being built, so both replies are used up before the first
  // check.
  for (auto split : {c.SplitShard("proj", "app", 0, "80"), c.MergeShards("proj", "app", 0)}) {
    ASSERT_FALSE(split);
    EXPECT_EQ(base::As<BadResponseError>(split.error()), nullptr);
    EXPECT_EQ(AsServiceError(split.error()), nullptr);
    EXPECT_NE(split.error().Text().find("shardID"), std::string::npos) << split.error().Text();
  }

  // Service errors arrive as they are; split is tried once even on a server error; a listing
  // that cannot be sent becomes a client error.
  h.fake.Script({{403, {{"x-log-requestid", "r1"}}, R"({"errorCode":"Denied"})"},
                 {500, {}, R"({"errorCode":"InternalServerError"})"}});
  auto denied = c.ListShards("proj", "app");
  ASSERT_FALSE(denied);
  ASSERT_NE(AsServiceError(denied.error()), nullptr);
  EXPECT_EQ(AsServiceError(denied.error())->Code, "Denied");
  EXPECT_EQ(AsServiceError(denied.error())->RequestID, "r1");
  (void)h.Take();
  auto failed = c.SplitShard("proj", "app", 0, "80");
  ASSERT_FALSE(failed);
  EXPECT_EQ(AsServiceError(failed.error())->HTTPCode, 500);
  // The record was emptied just before the split, so this counts that call alone; a retry would
  // make it two.
  EXPECT_EQ(h.Take().size(), 1u);
  // The project name becomes a label of the host, as in "proj.logs.test", and a name with dots is
  // not a single label.
  auto unsent = c.ListShards("not.a.label", "app");
  ASSERT_FALSE(unsent);
  ASSERT_NE(AsServiceError(unsent.error()), nullptr);
  EXPECT_EQ(AsServiceError(unsent.error())->Code, "ClientError");
  EXPECT_TRUE(h.Take().empty());
}

TEST(ShardsReplyTest, CursorsAndCursorTimes) {
  ManageHarness h;
  Client& c = *h.client;
  // A reply without a cursor is a success with an empty string, while a body that is not JSON
  // fails and keeps the status 200 it arrived with.
  struct Case {
    std::string body;
    std::string cursor;  // "!" for a BadResponseError
  } cursors[] = {
      {R"({"cursor":"MTAw"})", "MTAw"},
      {R"({"CURSOR":"MTAx"})", "MTAx"},
      {R"({})", ""},
      {R"(<html>)", "!"},
  };
  for (const auto& k : cursors) {
    SCOPED_TRACE(k.body);
    h.fake.Script({{200, {}, k.body}});
    auto got = c.GetCursor("proj", "app", 0, "begin");
    if (k.cursor == "!") {
      ASSERT_FALSE(got);
      ASSERT_NE(base::As<BadResponseError>(got.error()), nullptr);
      EXPECT_EQ(base::As<BadResponseError>(got.error())->HTTPCode, 200);
    } else {
      ASSERT_OK(got);
      EXPECT_EQ(*got, k.cursor);
    }
  }

  // Negative times are accepted and count back from the epoch. A number written as text is
  // refused, not converted.
  struct TimeCase {
    std::string body;
    int64_t seconds;
    bool fails;
  } times[] = {
      {R"({"cursor_time":1700000000})", 1700000000, false},
      {R"({"cursor_time":-5})", -5, false},
      {R"({})", 0, false},
      {R"({"cursor_time":"1700000000"})", 0, true},
      {R"(not json)", 0, true},
  };
  for (const auto& k : times) {
    SCOPED_TRACE(k.body);
    h.fake.Script({{200, {}, k.body}});
    auto got = c.GetCursorTime("proj", "app", 0, "MTAw");
    // GetCursorTime returns its value and its error side by side, so both are checked in each row:
    // a failure leaves the time at zero, the same value that a reply without the member gives on
    // success.
    EXPECT_EQ(got.value.time_since_epoch().count(), k.seconds);
    EXPECT_EQ(static_cast<bool>(got.err), k.fails) << got.err.Text();
  }
}

TEST(ShardsReplyTest, PreviousCursorsAndCursorsWithoutOne) {
  ManageHarness h;
  Client& c = *h.client;
  // The accepted positions are signed 64-bit decimals, and the one before is asked for.
  // -9223372036854775807 still has a predecessor, the smallest such number; that smallest number
  // has none, and 9223372036854775808 is one above the largest. "MTAw!" holds a character outside
  // the Base64 alphabet and "MTA" lacks its padding.
  struct Case {
    std::string cursor;
    std::string asked;  // the decoded cursor whose time is asked; empty: refused
  } cases[] = {
      {b64("100"), "99"},
      {b64("0"), "-1"},
      {b64("+7"), "6"},
      {b64("-9223372036854775807"), "-9223372036854775808"},
      {b64("-9223372036854775808"), ""},  // the first position there can be
      {b64("9223372036854775808"), ""},
      {b64("1 0"), ""},
      {b64("a"), ""},
      {b64("1.5"), ""},
      {b64(""), ""},
      {b64("+-1"), ""},
      {"MTAw!", ""},
      {"MTA", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.cursor);
    (void)h.Take();
    // A reply is queued even for rows that must be refused, so the refusal is proved by nothing
    // having been sent.
    h.fake.Script({{200, {}, R"({"cursor_time":42})"}});
    auto got = c.GetPrevCursorTime("proj", "app", 1, k.cursor);
    auto sent = h.Take();
    if (k.asked.empty()) {
      ASSERT_TRUE(got.err);
      ASSERT_NE(AsServiceError(got.err), nullptr) << got.err.Text();
      EXPECT_EQ(AsServiceError(got.err)->Code, "ClientError");
      // No reply was received, so the record carries -1 in place of a status.
      EXPECT_EQ(AsServiceError(got.err)->HTTPCode, -1);
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_FALSE(got.err) << got.err.Text();
      EXPECT_EQ(got.value.time_since_epoch().count(), 42);
      ASSERT_EQ(sent.size(), 1u);
      // The position is written afresh, not edited as text: "+7" asks for "6", sent as "Ng%3D%3D".
      EXPECT_EQ(testing::TargetOf(sent[0]),
                "/logstores/app/shards/1?cursor=" + base::text::QueryEscape(b64(k.asked)) +
                    "&type=cursor_time");
    }
  }
}

}  // namespace
}  // namespace logservicesdk
