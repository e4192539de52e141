// Shippers: the shipper's own JSON forms (the typed configuration sent, the reply's decoded by
// target type), the requests of the log-store operations, and their replies.
#include "logservice-sdk/shippers.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/text/text.h"
#include "logservice-sdk/client.h"
#include "logservice-sdk/golden_rows_test_support.h"

namespace logservicesdk {
namespace {

using namespace testing;  // the golden-row harness

// Sets every field except Storage's detail, which is therefore written as null.
YMTShipperConfig ymt() {
  YMTShipperConfig c;
  c.YmtBucket = "bucket";
  c.YmtPrefix = "logs/";
  c.RoleArn = "role";
  c.BufferInterval = 300;
  c.BufferSize = 256;
  c.CompressType = "snappy";
  c.PathFormat = "%Y/%m/%d";
  c.Format = "json";
  c.Storage.Format = "json";
  return c;
}
// The exact text that ymt() is written as. Comparison is by string, so key order matters and a
// change to ymt() needs the same change here.
constexpr const char* kYmtJSON =
    R"({"ymtBucket":"bucket","ymtPrefix":"logs/","roleArn":"role","bufferInterval":300,)"
    R"("bufferSize":256,"compressType":"snappy","pathFormat":"%Y/%m/%d","format":"json",)"
    R"("storage":{"format":"json","detail":null}})";

// The record whose JSON form is shipperJSON() for the same name; the two are used as a pair, one
// as input and the other as the expected body.
Shipper shipper(std::string name = "s1") {
  Shipper s;
  s.ShipperName = std::move(name);
  s.TargetType = "ymt";
  s.TargetConfiguration = ymt();
  return s;
}
// The name is pasted in without JSON escaping, so it must not contain quotes or backslashes.
std::string shipperJSON(const std::string& name = "s1") {
  return R"({"shipperName":")" + name + R"(","targetType":"ymt","targetConfiguration":)" +
         kYmtJSON + "}";
}

TEST(ShippersTest, WrittenFromTheTypedConfigurationOnly) {
  Shipper empty;
  empty.ShipperName = "s";
  empty.TargetType = "ymt";
  // Old text is put in the raw field while the typed configuration stays unset. If Marshal ever
  // used the raw text, "old" would show up where null is expected.
  empty.RawTargetConfiguration = R"({"ymtBucket":"old"})";
  Shipper other = empty;
  other.TargetType = "elsewhere";
  other.TargetConfiguration = base::json::Value(base::json::Object{{"z", 1}, {"a", "<"}});
  struct Case {
    const char* name;
    Shipper s;
    std::string want;
  } cases[] = {
      {"no configuration: null, whatever the raw text holds", empty,
       R"({"shipperName":"s","targetType":"ymt","targetConfiguration":null})"},
      {"the object-storage configuration: all nine keys", shipper(), shipperJSON()},
      {"another target's configuration as it is", other,
       R"({"shipperName":"s","targetType":"elsewhere","targetConfiguration":{"a":"\u003c","z":1}})"},
  };
  for (const auto& k : cases) {
    auto got = Marshal(k.s);
    ASSERT_TRUE(got) << k.name;
    EXPECT_EQ(*got, k.want) << k.name;
  }
}

TEST(ShippersTest, ReadByTargetType) {
  // The "tape" row has no configuration either, so its expected text also pins that the type is
  // judged before the configuration is looked for. A configuration written as null decodes,
  // whereas a missing one fails.
  struct Case {
    const char* name;
    std::string text;
    // "*" stands for an error whose text is not compared, used where the message comes from the
    // decoder.
    std::string error;  // empty: decodes
  } cases[] = {
      {"object storage", shipperJSON(), ""},
      {"keys in any letter case",
       R"({"ShipperName":"s1","TARGETTYPE":"ymt","targetconfiguration":{"ymtBucket":"b"}})", ""},
      {"a null configuration is an empty one",
       R"({"shipperName":"s1","targetType":"ymt","targetConfiguration":null})", ""},
      {"the type in other letter case",
       R"({"shipperName":"s1","targetType":"YMT","targetConfiguration":{}})",
       "unknown target type YMT"},
      {"an unknown type", R"({"shipperName":"s1","targetType":"tape"})",
       "unknown target type tape"},
      {"no configuration at all", R"({"shipperName":"s1","targetType":"ymt"})", "*"},
      {"a configuration of the wrong shape",
       R"({"shipperName":"s1","targetType":"ymt","targetConfiguration":{"bufferSize":"big"}})",
       "*"},
      {"a name that is no text", R"({"shipperName":1,"targetType":"ymt"})", "*"},
      {"not JSON", "<html>", "*"},
  };
  for (const auto& k : cases) {
    Shipper s;
    // Seeded so that both outcomes are visible: success must replace the name with "s1", failure
    // must leave it alone.
    s.ShipperName = "untouched";
    base::Error err = Unmarshal(k.text, s);
    if (k.error.empty()) {
      EXPECT_FALSE(err) << k.name << ": " << err.Text();
      EXPECT_EQ(s.ShipperName, "s1") << k.name;
      // A fresh Shipper holds the empty alternative, so this shows that even a null configuration
      // was decoded into the typed one.
      EXPECT_TRUE(std::holds_alternative<YMTShipperConfig>(s.TargetConfiguration)) << k.name;
      continue;
    }
    ASSERT_TRUE(err) << k.name;
    if (k.error != "*") {
      EXPECT_EQ(err.Text(), k.error) << k.name;
    }
    EXPECT_EQ(s.ShipperName, "untouched") << k.name << ": a failure leaves the record as it was";
  }
}

TEST(ShippersTest, GoldenRequests) {
  ManageHarness h;
  // Builds the log store on whichever client the harness passes to the row, and is copied into
  // each row's call. The slash in "app/x" checks that the store name stays one path segment.
  auto store = [](Client& c) { return convertLogstore(c, "proj", "app/x"); };
  // In a path a space becomes %20, unlike the plus used in a query: "s 2" ends up as "s%202". An
  // empty name leaves the trailing slash in place. Expected bodies are given as plain JSON, with
  // compression stated separately by the flag. GetShipper fails on a reply it cannot decode, so
  // its row supplies a complete shipper; ListShipper tolerates one, and its row needs none.
  h.CheckAll({
      GoldenRow{.name = "CreateShipper",
                .call = [=](Client& c) { return store(c).CreateShipper(shipper()); },
                .method = "POST",
                .host = testing::kProjectHost,
                .target = "/logstores/app%2Fx/shipper",
                .headers = HeaderSet::JSONBody,
                .deflate = true,
                .body = shipperJSON()},
      GoldenRow{.name = "UpdateShipper addresses the record's name",
                .call = [=](Client& c) { return store(c).UpdateShipper(shipper("s 2")); },
                .method = "PUT",
                .host = testing::kProjectHost,
                .target = "/logstores/app%2Fx/shipper/s%202",
                .headers = HeaderSet::JSONBody,
                .deflate = true,
                .body = shipperJSON("s 2")},
      GoldenRow{.name = "UpdateShipper without a name: an empty last segment",
                .call = [=](Client& c) { return store(c).UpdateShipper(shipper("")); },
                .method = "PUT",
                .host = testing::kProjectHost,
                .target = "/logstores/app%2Fx/shipper/",
                .headers = HeaderSet::JSONBody,
                .deflate = true,
                .body = shipperJSON("")},
      GoldenRow{.name = "DeleteShipper",
                .call = [=](Client& c) { return store(c).DeleteShipper("s1"); },
                .method = "DELETE",
                .host = testing::kProjectHost,
                .target = "/logstores/app%2Fx/shipper/s1"},
      GoldenRow{.name = "GetShipper",
                .call = [=](Client& c) { return ErrorOf(store(c).GetShipper("s1")); },
                .method = "GET",
                .host = testing::kProjectHost,
                .target = "/logstores/app%2Fx/shipper/s1",
                .reply = {200, {}, shipperJSON()}},
      GoldenRow{.name = "ListShipper",
                .call = [=](Client& c) { return ErrorOf(store(c).ListShipper()); },
                .method = "GET",
                .host = testing::kProjectHost,
                .target = "/logstores/app%2Fx/shipper"},
  });
}

TEST(ShippersTest, GetShipperReportsAnUndecodableReplyWhole) {
  ManageHarness h;
  LogStore store = convertLogstore(*h.client, "proj", "app");

  // What GetShipper reads and UpdateShipper sends back: the nine known keys, the rest dropped.
  const std::string withExtra =
      R"({"shipperName":"s1","targetType":"ymt","targetConfiguration":{"ymtBucket":"bucket",)"
      R"("unknownKey":true,"storage":{"format":"parquet","detail":{"columns":["a"]}}}})";
  h.fake.Script({{200, {}, withExtra}});
  auto got = store.GetShipper("s1");
  ASSERT_TRUE(got) << got.error().Text();
  // The raw text still has the member that the typed configuration has no place for.
  EXPECT_NE(got->RawTargetConfiguration.find("unknownKey"), std::string::npos);
  (void)h.Take();
  // The record goes back exactly as it was read, to show what a read followed by an update does to
  // the stored configuration.
  ASSERT_FALSE(store.UpdateShipper(*got));
  auto sent = h.Take();
  ASSERT_EQ(sent.size(), 1u);
  // "unknownKey" is gone because only the typed configuration is written. Keys that the reply did
  // not have are sent all the same, as "" or 0, while the free-form "detail" survives as it was.
  EXPECT_EQ(
      sent[0].body,
      R"({"shipperName":"s1","targetType":"ymt","targetConfiguration":{"ymtBucket":"bucket",)"
      R"("ymtPrefix":"","roleArn":"","bufferInterval":0,"bufferSize":0,"compressType":"",)"
      R"("pathFormat":"","format":"","storage":{"format":"parquet","detail":{"columns":["a"]}}}})");

  // Both bodies arrive with status 200 and fail in Unmarshal: the first for the letter case of its
  // type, the second for having no configuration.
  for (const std::string& body : {std::string(R"({"shipperName":"s1","targetType":"Ymt"})"),
                                  std::string(R"({"shipperName":"s1","targetType":"ymt"})")}) {
    h.fake.Script({{200, {{"x-log-requestid", "r5"}}, body}});
    auto bad = store.GetShipper("s1");
    ASSERT_FALSE(bad) << body;
    const auto* e = base::As<BadResponseError>(bad.error());
    ASSERT_NE(e, nullptr) << body << ": " << bad.error().Text();
    EXPECT_EQ(e->RespBody, body);
    EXPECT_EQ(e->HTTPCode, 200);
    // Stays false when the header is missing, so absence and a wrong value both fail the check.
    // Names are compared without regard to case, which keeps the test independent of how the
    // header map capitalises them.
    bool requestID = false;
    for (const auto& [name, values] : e->RespHeader) {
      if (base::text::EqualFold(name, "x-log-requestid"))
        requestID = values == std::vector<std::string>{"r5"};
    }
    EXPECT_TRUE(requestID) << "the reply's headers are kept";
  }
}

TEST(ShippersTest, ListAndFailures) {
  ManageHarness h;
  LogStore store = convertLogstore(*h.client, "proj", "app");
  // A body that is not JSON gives an empty list and no error, so a caller cannot tell it from a
  // log store without shippers.
  struct Case {
    const char* body;
    std::vector<std::string> names;
  } lists[] = {
      {R"({"count":2,"shipper":["a","b"],"total":2})", {"a", "b"}},
      {R"({"Shipper":["a"]})", {"a"}},
      {"{}", {}},
      {"not json", {}},
  };
  for (const auto& k : lists) {
    h.fake.Script({{200, {}, k.body}});
    auto got = store.ListShipper();
    ASSERT_TRUE(got) << k.body;
    EXPECT_EQ(*got, k.names) << k.body;
  }

  // The request's failures come as they are: the service's Error, and a failure of the
  // client's own that is not made a "ClientError".
  h.fake.Script({{404, {}, R"({"errorCode":"ShipperNotExist","errorMessage":"m"})"}});
  base::Error missing = store.DeleteShipper("s1");
  ASSERT_NE(AsServiceError(missing), nullptr);
  EXPECT_EQ(AsServiceError(missing)->Code, "ShipperNotExist");

  // "a.b" cannot be a single host label, so the request is never sent. Here the plain error
  // reaches the caller, whereas the client's ListShards turns the same kind of failure into a
  // "ClientError".
  LogStore elsewhere = convertLogstore(*h.client, "a.b", "app");
  base::Error local = elsewhere.CreateShipper(shipper());
  ASSERT_TRUE(local);
  EXPECT_EQ(AsServiceError(local), nullptr) << local.Text();

  // A configuration that JSON cannot hold is refused before anything is sent.
  Shipper inf = shipper();
  // JSON has no form for infinity, so Marshal fails and sendShipper wraps that failure. This is
  // why a service-style error is expected here but not for the unsendable request above.
  inf.TargetConfiguration = base::json::Value(std::numeric_limits<double>::infinity());
  (void)h.Take();
  base::Error unwritable = store.CreateShipper(inf);
  ASSERT_NE(AsServiceError(unwritable), nullptr);
  EXPECT_EQ(AsServiceError(unwritable)->Code, "ClientError");
  // The record was emptied just before the call, so nothing left over from earlier steps can hide
  // a request.
  EXPECT_TRUE(h.Take().empty());
}

}  // namespace
}  // namespace logservicesdk
