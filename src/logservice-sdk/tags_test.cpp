/*
 * Runs the tag operations against a scripted fake service and checks both directions: the exact
 * request a call puts on the wire, and what the caller gets back. Each test builds its own
 * harness, and a reply has to be scripted before the call that is to receive it. The golden rows
 * fix paths, escaping and JSON text. The other tests tell apart three outcomes: a reply that
 * decodes badly, a refusal by the service, and input that fails before a request is made.
 */
#include "logservice-sdk/models/tags.h"

#include <gtest/gtest.h>

#include <limits>

#include "logservice-sdk/client.h"
#include "logservice-sdk/manage_test_support.h"

namespace logservicesdk {
namespace {

using fakes::log_service::Reply;
using testing::GoldenRow;
using testing::ManageHarness;

// Key and value are JSON values rather than strings, so a test can pass text, a number or, with
// {}, a null.
ResourceFilterTag filter(base::json::Value key, base::json::Value value) {
  return ResourceFilterTag{.Key = std::move(key), .Value = std::move(value)};
}

TEST(TagsTest, GoldenRequests) {
  ManageHarness h;
  // Makes a listing row in which both lists are given, so an empty vector is sent as [] and not as
  // null. The row without lists is written out by hand for that reason.
  auto list = [](std::string name, std::vector<std::string> ids,
                 std::vector<ResourceFilterTag> filters, std::string token, std::string target) {
    // The call runs after this lambda has returned, so it captures copies of the arguments.
    return GoldenRow{
        .name = std::move(name),
        .call = [=](Client& c) { return c.ListTagResources("proj", "x", ids, filters, token).err; },
        .method = "GET",
        .host = "proj.logs.test",
        .target = std::move(target),
        .headers = HeaderSet::EmptyBody};
  };
  h.CheckAll({
      {.name = "TagResources",
       .call =
           [](Client& c) {
             return c.TagResources("proj",
                                   ResourceTags{.ResourceType = "x",
                                                .ResourceID = {"a1", "a2"},
                                                .Tags = {ResourceTag{.Key = "k", .Value = "v"}}});
           },
       .method = "POST",
       .host = "proj.logs.test",
       .target = "/tag",
       .headers = HeaderSet::JSONBody,
       .body = R"({"resourceType":"x","resourceId":["a1","a2"],)"
               R"("tags":[{"key":"k","value":"v"}]})"},
      // Keys to remove are plain strings; an empty project is the service host itself.
      {.name = "UnTagResources",
       .call =
           [](Client& c) {
             // An empty ID list in this record is written as null, unlike an empty list given to
             // ListTagResources, which is sent as [].
             return c.UnTagResources(
                 "", ResourceUnTags{.ResourceType = "x", .ResourceID = {}, .Tags = {"k"}});
           },
       .method = "POST",
       .host = testing::kServiceHost,
       .target = "/untag",
       .headers = HeaderSet::JSONBody,
       .body = R"({"resourceType":"x","resourceId":null,"tags":["k"]})"},
      list("ListTagResources", {"a1"}, {filter("k", {})}, "",
           "/tags?resourceId=%5B%22a1%22%5D&resourceType=x"
           "&tags=%5B%7B%22key%22%3A%22k%22%2C%22value%22%3Anull%7D%5D"),
      // Lists never given go as null; lists given with no entries as [].
      {.name = "ListTagResources without lists",
       .call = [](Client& c) { return c.ListTagResources("proj", "x", {}, {}, "").err; },
       .method = "GET",
       .host = "proj.logs.test",
       .target = "/tags?resourceId=null&resourceType=x&tags=null",
       .headers = HeaderSet::EmptyBody},
      list("ListTagResources with empty lists", {}, {}, "",
           "/tags?resourceId=%5B%5D&resourceType=x&tags=%5B%5D"),
      // A token comes first; every byte outside letters, digits and "-_.~" is escaped.
      list("ListTagResources with a token", {"a b"}, {filter({}, "<v>")}, "n+t~",
           "/tags?nextToken=n%2Bt~&resourceId=%5B%22a+b%22%5D&resourceType=x"
           "&tags=%5B%7B%22key%22%3Anull%2C%22value%22%3A%22%5Cu003cv%5Cu003e%22%7D%5D"),
  });
}

// Covers replies with status 200 only. Missing and null members must read as empty without an
// error, while a wrong type or a text that is not JSON must give a client error.
TEST(TagsTest, ListingReplies) {
  ManageHarness h;
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> tagKeys;  // of the returned tags, in order
    std::string nextToken;
    // In the "wrong type" case the number in nextToken is the failure, yet the tag that follows it
    // must still be returned.
    bool clientError;  // a decoding failure, as a client error beside what was read
  } cases[] = {
      {"full",
       {200,
        {},
        R"({"nextToken":"nt","tagResources":[{"resourceType":"x","resourceId":"a1",)"
        R"("tagKey":"k1","tagValue":"v"},null,{"tagKey":"k2"}]})"},
       {"k1", "k2"},
       "nt",
       false},
      {"no keys", {200, {}, "{}"}, {}, "", false},
      {"null members", {200, {}, R"({"nextToken":null,"tagResources":null})"}, {}, "", false},
      {"wrong type",
       {200, {}, R"({"nextToken":5,"tagResources":[{"tagKey":"k"}]})"},
       {"k"},
       "",
       true},
      {"not json", {200, {}, "busy", "text/plain"}, {}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.fake.Script({c.reply});
    auto got = h.client->ListTagResources("proj", "x", {}, {}, "");
    std::vector<std::string> keys;
    for (const auto& t : got.value.TagResource) {
      // Leaves out records without a key, so the null entry in the "full" reply does not disturb
      // the comparison of the named tags.
      if (!t.TagKey.empty()) keys.push_back(t.TagKey);
    }
    // Checked for the failing cases as well, because the value holds what was read even when an
    // error is set.
    EXPECT_EQ(keys, c.tagKeys);
    EXPECT_EQ(got.value.NextToken, c.nextToken);
    if (c.clientError) {
      const Error* e = AsServiceError(got.err);
      // Ends the whole test and not just this case, since the next line needs the pointer.
      ASSERT_NE(e, nullptr) << got.err.Text();
      EXPECT_EQ(e->Code, kClientErrorCode);
    } else {
      EXPECT_FALSE(got.err) << got.err.Text();
    }
  }
}

TEST(TagsTest, ServiceErrorsAreReturnedUnchanged) {
  ManageHarness h;
  const Reply refusal{400,
                      {{"x-log-requestid", "rid"}},
                      R"({"errorCode":"ParameterInvalid","errorMessage":"bad type"})"};
  // One scripted reply serves one call, so the same refusal is scripted again before the listing.
  h.fake.Script({refusal});
  base::Error tag = h.client->TagResources("proj", ResourceTags{.ResourceType = "x"});
  h.fake.Script({refusal});
  auto listed = h.client->ListTagResources("proj", "x", std::vector<std::string>{"a"}, {}, "tok");
  // Tagging and listing send through separate code, so both are held to the same rule: the status,
  // code and request ID of the refusal arrive without a client-error wrapper.
  for (const base::Error& err : {tag, listed.err}) {
    const Error* e = AsServiceError(err);
    ASSERT_NE(e, nullptr) << err.Text();
    EXPECT_EQ(e->HTTPCode, 400);
    EXPECT_EQ(e->Code, "ParameterInvalid");
    EXPECT_EQ(e->RequestID, "rid");
  }
  // A refused listing returns before decoding, so its value keeps the empty defaults.
  EXPECT_TRUE(listed.value.TagResource.empty());
  EXPECT_EQ(listed.value.NextToken, "");
}

// JSON has no form for NaN, so writing the filter list fails. That happens before the call is
// built, which is why the request count must stay at zero.
TEST(TagsTest, AFilterThatCannotBeWrittenSendsNothing) {
  ManageHarness h;
  auto got = h.client->ListTagResources(
      "proj", "x", {},
      std::vector<ResourceFilterTag>{filter("k", std::numeric_limits<double>::quiet_NaN())}, "");
  const Error* e = AsServiceError(got.err);
  ASSERT_NE(e, nullptr) << got.err.Text();
  EXPECT_EQ(e->Code, kClientErrorCode);
  EXPECT_EQ(h.fake.RequestCount(), 0u);
}

}  // namespace
}  // namespace logservicesdk
