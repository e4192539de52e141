/*
 * Checks the client's resource and resource-record calls from both sides: the exact request a call
 * sends, and what it makes of a scripted reply. Each test builds its own ManageHarness, so
 * scripted replies and recorded requests do not pass from one test to the next. The request test
 * feeds a table of golden rows to the harness, pairing a call with the method, host, target,
 * headers and body it must produce. The reply tests script the fake service first and call the
 * client afterwards, because the reply must be waiting when the request arrives. The sample
 * builders and their expected JSON texts describe the same values and have to be changed together.
 */
#include "logservice-sdk/models/resources.h"

#include <gtest/gtest.h>

#include "logservice-sdk/client.h"
#include "logservice-sdk/manage_test_support.h"

namespace logservicesdk {
namespace {

using fakes::log_service::Reply;
using testing::GoldenRow;
using testing::ManageHarness;

Resource sampleResource() {
  return Resource{.Name = "app/cfg",
                  .Type = "userdefine",
                  .Schema = R"({"schema":[]})",
                  .Description = "a <b> & c",
                  .ExtInfo = "e",
                  .CreateTime = 1,
                  .LastModifyTime = 2};
}

constexpr const char* kSampleResourceJSON =
    R"({"name":"app/cfg","type":"userdefine","schema":"{\"schema\":[]}",)"
    R"("description":"a \u003cb\u003e \u0026 c","extInfo":"e","createTime":1,"lastModifyTime":2})";

// The two time fields are left unset, which is why the expected JSON ends with zeros for
// createTime and lastModifyTime.
ResourceRecord sampleRecord(std::string id) {
  return ResourceRecord{.Id = std::move(id), .Tag = "t", .Value = R"({"k":1})"};
}

// The id is pasted in without JSON escaping, so this helper fits ids free of quotes, backslashes
// and control characters. An id such as "i/1" works because the encoder leaves a slash alone in
// the body, while the path turns it into i%2F1.
std::string sampleRecordJSON(const std::string& id) {
  return R"({"id":")" + id +
         R"(","tag":"t","value":"{\"k\":1}","createTime":0,"lastModifyTime":0})";
}

// Every resource request goes to the service host itself: resources belong to no project.
TEST(ResourcesTest, GoldenRequests) {
  ManageHarness h;
  const std::string host = testing::kServiceHost;
  // Builds a row for a call that carries a payload. It captures host by reference, so it must not
  // outlive this test.
  auto body = [&](std::string name, std::function<base::Error(Client&)> call, std::string method,
                  std::string target, std::string bytes) {
    return GoldenRow{.name = std::move(name),
                     .call = std::move(call),
                     .method = std::move(method),
                     .host = host,
                     .target = std::move(target),
                     .headers = HeaderSet::JSONBody,
                     .body = std::move(bytes)};
  };
  // The counterpart for calls without a payload: body is left at its default and the row expects
  // the header set of an empty body.
  auto empty = [&](std::string name, std::function<base::Error(Client&)> call, std::string method,
                   std::string target) {
    return GoldenRow{.name = std::move(name),
                     .call = std::move(call),
                     .method = std::move(method),
                     .host = host,
                     .target = std::move(target),
                     .headers = HeaderSet::EmptyBody};
  };
  // Rows for reads keep just the err of the result, since these checks concern the request and not
  // the decoded value. In the expected targets the query keys stand in alphabetical order whatever
  // the order of the arguments, and a space is written as + in a query but as %20 in a path
  // segment. For example, ListResource("t&x=1", "a b", 5, 20) puts names=a+b first and
  // type=t%26x%3D1 last.
  h.CheckAll({
      body(
          "CreateResource", [](Client& c) { return c.CreateResource(sampleResource()); }, "POST",
          "/resources", kSampleResourceJSON),
      // Text forms send the caller's text unchecked.
      body(
          "CreateResourceString", [](Client& c) { return c.CreateResourceString("{not json"); },
          "POST", "/resources", "{not json"),
      // The path names the record's Name, one segment however it is spelt.
      body(
          "UpdateResource", [](Client& c) { return c.UpdateResource(sampleResource()); }, "PUT",
          "/resources/app%2Fcfg", kSampleResourceJSON),
      // The path names the argument, whatever the text holds.
      body(
          "UpdateResourceString",
          [](Client& c) { return c.UpdateResourceString("n 1", R"({"name":"other"})"); }, "PUT",
          "/resources/n%201", R"({"name":"other"})"),
      empty(
          "DeleteResource", [](Client& c) { return c.DeleteResource("a?b"); }, "DELETE",
          "/resources/a%3Fb"),
      empty(
          "GetResource", [](Client& c) { return c.GetResource("r").err; }, "GET", "/resources/r"),
      empty(
          "GetResourceString", [](Client& c) { return c.GetResourceString("r").err; }, "GET",
          "/resources/r"),
      // Empty type and name still send their keys.
      empty(
          "ListResource", [](Client& c) { return c.ListResource("", "", 0, 10).err; }, "GET",
          "/resources?names=&offset=0&size=10&type="),
      empty(
          "ListResource escaped",
          [](Client& c) { return c.ListResource("t&x=1", "a b", 5, 20).err; }, "GET",
          "/resources?names=a+b&offset=5&size=20&type=t%26x%3D1"),
      body(
          "CreateResourceRecord",
          [](Client& c) { return c.CreateResourceRecord("res", sampleRecord("i1")); }, "POST",
          "/resources/res/records", sampleRecordJSON("i1")),
      body(
          "CreateResourceRecordString",
          [](Client& c) { return c.CreateResourceRecordString("res", "raw"); }, "POST",
          "/resources/res/records", "raw"),
      // The typed update names the record's Id as a last segment...
      body(
          "UpdateResourceRecord",
          [](Client& c) { return c.UpdateResourceRecord("res", sampleRecord("i/1")); }, "PUT",
          "/resources/res/records/i%2F1", sampleRecordJSON("i/1")),
      // ...the text form stops at the records of the resource.
      body(
          "UpdateResourceRecordString",
          [](Client& c) { return c.UpdateResourceRecordString("res", "raw"); }, "PUT",
          "/resources/res/records", "raw"),
      // The record to delete is named in the query key "ids".
      empty(
          "DeleteResourceRecord",
          [](Client& c) { return c.DeleteResourceRecord("res", "i 1&ids=2"); }, "DELETE",
          "/resources/res/records?ids=i+1%26ids%3D2"),
      empty(
          "GetResourceRecord", [](Client& c) { return c.GetResourceRecord("r/x", "i1").err; },
          "GET", "/resources/r%2Fx/records/i1"),
      empty(
          "GetResourceRecordString",
          [](Client& c) { return c.GetResourceRecordString("r", "..").err; }, "GET",
          "/resources/r/records/.."),
      empty(
          "ListResourceRecord", [](Client& c) { return c.ListResourceRecord("res", 0, 100).err; },
          "GET", "/resources/res/records?offset=0&size=100"),
  });
}

TEST(ResourcesTest, TypedGetsReturnWhatDecodedBesideAClientError) {
  ManageHarness h;
  // The reply mixes an upper-case key, an ordinary one and a key that the record does not have.
  // The unknown "extra" must be ignored and not make the read fail.
  h.fake.Script({Reply{200, {}, R"({"NAME":"r","type":"t","createTime":5,"extra":[1]})"}});
  auto ok = h.client->GetResource("r");
  EXPECT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(ok.value.Name, "r");  // a key matched without regard to case
  EXPECT_EQ(ok.value.Type, "t");
  EXPECT_EQ(ok.value.CreateTime, 5);

  // A value of the wrong type: the rest is still read, the failure is a client error.
  h.fake.Script({Reply{200, {}, R"({"id":"i1","tag":7,"value":"v"})"}});
  // The number in "tag" stands between two good fields, so the checks on Id and Value show that
  // decoding goes on past the bad field and does not stop at it.
  auto bad = h.client->GetResourceRecord("r", "i1");
  const Error* e = AsServiceError(bad.err);
  // A null here means the failure was not a service-style record. The test has to stop, as the
  // next lines dereference the pointer.
  ASSERT_NE(e, nullptr) << bad.err.Text();
  EXPECT_EQ(e->HTTPCode, kClientErrorHTTPCode);
  EXPECT_EQ(e->Code, kClientErrorCode);
  EXPECT_EQ(bad.value.Id, "i1");
  EXPECT_EQ(bad.value.Value, "v");

  // A page that is not JSON arrives with status 200, so the status alone does not make a call
  // succeed. The failure must come from decoding, and the list stays empty.
  h.fake.Script({Reply{200, {}, "<html>busy</html>", "text/html"}});
  auto html = h.client->ListResource("t", "", 0, 10);
  e = AsServiceError(html.err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, kClientErrorCode);
  EXPECT_TRUE(html.value.ResourceList.empty());
}

TEST(ResourcesTest, ListsReturnItemsCountAndTotal) {
  ManageHarness h;
  // A null element of the reply's list must not crash the reader.
  h.fake.Script({Reply{
      200, {}, R"({"items":[{"id":"a","value":"1"},null,{"id":"b"}],"count":2,"total":9})"}});
  // Count and Total are separate numbers taken from the reply: Total is 9 although the list holds
  // three elements, and Count is 2 although one of the three is null.
  auto records = h.client->ListResourceRecord("res", 0, 2);
  EXPECT_FALSE(records.err) << records.err.Text();
  EXPECT_EQ(records.value.Count, 2);
  EXPECT_EQ(records.value.Total, 9);
  std::vector<std::string> ids;
  for (const auto& r : records.value.ResourceRecordList) {
    // Skipping empty ids lets the test accept either treatment of the null element, dropped or
    // kept as an empty record. What it fixes is that "a" and "b" survive in order.
    if (!r.Id.empty()) ids.push_back(r.Id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));

  // A null list is read as an empty one without an error, and Total is still taken from the reply.
  // This is what a page past the last item can look like to a caller.
  h.fake.Script({Reply{200, {}, R"({"items":null,"count":0,"total":3})"}});
  auto resources = h.client->ListResource("", "", 0, 10);
  EXPECT_FALSE(resources.err);
  EXPECT_TRUE(resources.value.ResourceList.empty());
  EXPECT_EQ(resources.value.Total, 3);
}

TEST(ResourcesTest, TextGetsReturnTheBodyUnchanged) {
  ManageHarness h;
  // This body would fail any JSON decoding, so getting it back without an error shows that the
  // text form does not parse what it receives.
  h.fake.Script({Reply{200, {}, "not json at all", "text/plain"}});
  auto text = h.client->GetResourceString("r");
  EXPECT_FALSE(text.err);
  EXPECT_EQ(text.value, "not json at all");
}

// The service's refusal reaches every form unchanged, with nothing beside it.
TEST(ResourcesTest, ServiceErrorsAreReturnedUnchanged) {
  ManageHarness h;
  // The body contradicts the envelope on purpose: it claims httpCode 200 and requestID "body-id",
  // while the reply has status 404 and the header says "rid-1". The checks in the loop require the
  // envelope's values to win, with the code and message coming from the body.
  const Reply refusal{404,
                      {{"x-log-requestid", "rid-1"}},
                      R"({"errorCode":"ResourceNotExist","errorMessage":"no such resource",)"
                      R"("httpCode":200,"requestID":"body-id"})"};
  // The calls return different types, so each lambda reduces its result to the error. The reading
  // ones first check that the value beside the error is still empty.
  struct Case {
    const char* name;
    std::function<base::Error(Client&)> call;
  } cases[] = {
      {"CreateResource", [](Client& c) { return c.CreateResource(sampleResource()); }},
      {"DeleteResourceRecord", [](Client& c) { return c.DeleteResourceRecord("r", "i"); }},
      {"GetResource",
       [](Client& c) {
         auto r = c.GetResource("r");
         EXPECT_EQ(r.value.Name, "");
         return r.err;
       }},
      {"GetResourceString",
       [](Client& c) {
         auto r = c.GetResourceString("r");
         EXPECT_EQ(r.value, "");
         return r.err;
       }},
      {"ListResource",
       [](Client& c) {
         auto r = c.ListResource("", "", 0, 1);
         EXPECT_EQ(r.value.Count, 0);
         return r.err;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One refusal is scripted before each call, so a row meets its own reply and does not depend
    // on what an earlier row used up.
    h.fake.Script({refusal});
    base::Error err = c.call(*h.client);
    const Error* e = AsServiceError(err);
    ASSERT_NE(e, nullptr) << err.Text();
    EXPECT_EQ(e->HTTPCode, 404);  // the status received, whatever the body says
    EXPECT_EQ(e->Code, "ResourceNotExist");
    EXPECT_EQ(e->Message, "no such resource");
    EXPECT_EQ(e->RequestID, "rid-1");
  }

  // A failure of the exchange itself is not turned into a service error.
  h.fake.Stop();
  base::Error down = h.client->DeleteResource("r");
  // The failure itself has to be established first, since the null check that follows says what
  // kind of error it is not, rather than that there is one.
  ASSERT_TRUE(down);
  EXPECT_EQ(AsServiceError(down), nullptr) << down.Text();
}

}  // namespace
}  // namespace logservicesdk
