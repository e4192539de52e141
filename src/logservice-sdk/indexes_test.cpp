/*
 * Checks index records and index calls against a scripted fake of the log service. The first test
 * compares marshalled records with exact JSON text and reads the largest one back, the second
 * checks the request sent by each operation, and the third feeds in replies and checks what the
 * client makes of them. sampleIndex and kSampleJSON form a pair compared byte for byte, so a
 * change to one needs the matching change in the other. Scripted replies are used up in order, so
 * each script must line up with the calls that follow it.
 */
#include <gtest/gtest.h>

#include "logservice-sdk/client.h"
#include "logservice-sdk/manage_test_support.h"
#include "support/assertions.h"

namespace logservicesdk {
namespace {

using fakes::log_service::Reply;
using testing::ErrorOf;
using testing::GoldenRow;
using testing::ManageHarness;

// An index with a line index, two keys given out of order and a nested JSON key.
Index sampleIndex() {
  Index index;
  index.Line = std::make_shared<IndexLine>(
      IndexLine{.Token = {",", " "}, .CaseSensitive = true, .ExcludeKeys = {"secret"}});
  // "msg" is inserted before "body", yet the expected text has "body" first, so the sample also
  // pins the order in which keys are written.
  index.Keys["msg"] = IndexKey{.Token = {" "}, .Type = "text", .Chn = true};
  index.Keys["body"] = IndexKey{.Type = "json", .DocValue = true, .Alias = "b"};
  index.Keys["body"].JsonKeys["code"] = std::make_shared<JsonKey>(JsonKey{.Type = "long"});
  return index;
}

// "body" has no tokens and shows "token":null, while "msg" shows that an unset alias, doc_value
// and json_keys are left out altogether. An unset chn is still written, as false.
const std::string kSampleJSON =
    R"({"keys":{"body":{"token":null,"caseSensitive":false,"type":"json","doc_value":true,)"
    R"("alias":"b","chn":false,"json_keys":{"code":{"type":"long"}}},)"
    R"("msg":{"token":[" "],"caseSensitive":false,"type":"text","chn":true}},)"
    R"("line":{"token":[","," "],"caseSensitive":true,"exclude_keys":["secret"],"chn":false}})";

TEST(IndexRecordsTest, WrittenAsTheServiceReadsThem) {
  struct Case {
    std::string name;
    base::Result<std::string> got;
    std::string want;
  } cases[] = {
      {"no keys and no line", Marshal(Index{}), "{}"},
      {"key without tokens", Marshal(IndexKey{.Type = "text"}),
       R"({"token":null,"caseSensitive":false,"type":"text","chn":false})"},
      {"whole index", Marshal(sampleIndex()), kSampleJSON},
      {"nested key with alias", Marshal(JsonKey{.Type = "text", .Alias = "c", .DocValue = true}),
       R"({"type":"text","alias":"c","doc_value":true})"},
  };
  for (const auto& k : cases) {
    // The result must hold a value before the next line dereferences it.
    ASSERT_OK(k.got) << k.name;
    EXPECT_EQ(*k.got, k.want) << k.name;
  }
  // Reading the text and writing it again compares the line, both keys and the nested key at once.
  // It also shows that a null token list comes back as null and not as an empty list.
  Index back;
  ASSERT_OK(Unmarshal(kSampleJSON, back));
  EXPECT_EQ(*Marshal(back), kSampleJSON);
}

TEST(IndexGoldenTest, EveryOperationSendsItsRequest) {
  // Every index request goes to the store's index path with deflate offered.
  auto row = [](std::string name, std::function<base::Error(Client&)> call, std::string method,
                HeaderSet set, std::string body = "") {
    // The slash of the store name is expected as %2F, so "app/index" stays one path segment
    // between "logstores" and "index".
    return GoldenRow{.name = std::move(name),
                     .call = std::move(call),
                     .method = std::move(method),
                     .host = "proj.logs.test",
                     .target = "/logstores/app%2Findex/index",
                     .headers = set,
                     .deflate = true,
                     .body = std::move(body)};
  };
  const std::string store = "app/index";
  ManageHarness h;
  // The two string variants send their text without parsing it: an empty text gives an empty body
  // that still has the JSON headers, and "{not json" goes out as it is. CheckIndexExist is
  // expected to send the same GET as GetIndex.
  h.CheckAll({
      row(
          "CreateIndex", [&](Client& c) { return c.CreateIndex("proj", store, sampleIndex()); },
          "POST", HeaderSet::JSONBody, kSampleJSON),
      row(
          "CreateIndexString with an empty text",
          [&](Client& c) { return c.CreateIndexString("proj", store, ""); }, "POST",
          HeaderSet::JSONBody),
      row(
          "UpdateIndex", [&](Client& c) { return c.UpdateIndex("proj", store, Index{}); }, "PUT",
          HeaderSet::JSONBody, "{}"),
      row(
          "UpdateIndexString sends the text unchanged",
          [&](Client& c) { return c.UpdateIndexString("proj", store, "{not json"); }, "PUT",
          HeaderSet::JSONBody, "{not json"),
      row(
          "DeleteIndex", [&](Client& c) { return c.DeleteIndex("proj", store); }, "DELETE",
          HeaderSet::EmptyBody),
      row(
          "GetIndex", [&](Client& c) { return ErrorOf(c.GetIndex("proj", store)); }, "GET",
          HeaderSet::EmptyBody),
      row(
          "GetIndexString", [&](Client& c) { return c.GetIndexString("proj", store).err; }, "GET",
          HeaderSet::EmptyBody),
      row(
          "CheckIndexExist",
          [&](Client& c) { return ErrorOf(convertLogstore(c, "proj", store).CheckIndexExist()); },
          "GET", HeaderSet::EmptyBody),
  });
}

TEST(IndexReplyTest, ReadingAndCheckingTheIndex) {
  ManageHarness h;
  Client& c = *h.client;
  // Three replies for three GetIndex calls: one that reads, then the two that the loop below
  // expects to fail.
  h.fake.Script({{200,
                  {},
                  R"({"keys":{"msg":{"token":[" "],"type":"text","json_keys":{"a":null,)"
                  R"("b":{"type":"long"}}}},"line":null,"ttl":30,"lastModifyTime":1})"},
                 {200, {}, "<html>"},
                 {200, {}, R"({"keys":{"msg":{"token":"x"}}})"}});
  auto index = c.GetIndex("proj", "app");
  ASSERT_OK(index);
  // The size is checked first because at() throws when the key is missing.
  ASSERT_EQ((*index)->Keys.size(), 1u);
  const IndexKey& msg = (*index)->Keys.at("msg");
  EXPECT_EQ(msg.Token, std::vector<std::string>{" "});
  ASSERT_EQ(msg.JsonKeys.size(), 1u);  // the null nested key is left out
  EXPECT_EQ(msg.JsonKeys.at("b")->Type, "long");
  EXPECT_EQ((*index)->Line, nullptr);
  // "<html>" is not JSON, and "token":"x" is a text where a list belongs. Both arrive with status
  // 200, so the failure must be a BadResponseError that still carries that status.
  for (int i = 0; i < 2; ++i) {
    auto bad = c.GetIndex("proj", "app");
    ASSERT_FALSE(bad);
    auto* e = base::As<BadResponseError>(bad.error());
    ASSERT_NE(e, nullptr) << bad.error().Text();
    EXPECT_EQ(e->HTTPCode, 200);
  }

  // The string variant hands back the body undecoded, so text that is not JSON succeeds here.
  h.fake.Script({{200, {}, "raw text"}});
  auto text = c.GetIndexString("proj", "app");
  EXPECT_FALSE(text.err);
  EXPECT_EQ(text.value, "raw text");

  struct Case {
    std::string name;
    Reply reply;
    // Compared only in cases where `error` is empty.
    bool exists;
    std::string error;  // the failure's kind: "", "service" or "reply"
  } cases[] = {
      {"an index", {200, {}, "{}"}, true, ""},
      {"no index",
       {404, {}, R"({"errorCode":"IndexConfigNotExist","errorMessage":"no"})"},
       false,
       ""},
      {"no store", {404, {}, R"({"errorCode":"LogStoreNotExist"})"}, false, "service"},
      {"an index that does not read", {200, {}, "[]"}, false, "reply"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    h.fake.Script({k.reply});
    // The status alone does not settle the answer. A 404 with IndexConfigNotExist means false
    // without an error, while a 404 with LogStoreNotExist stays a service error. A 200 whose body
    // is a list instead of an object is a reply error, not a true.
    auto got = convertLogstore(c, "proj", "app").CheckIndexExist();
    if (k.error.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, k.exists);
    } else if (k.error == "service") {
      ASSERT_FALSE(got);
      ASSERT_NE(AsServiceError(got.error()), nullptr);
      EXPECT_EQ(AsServiceError(got.error())->Code, "LogStoreNotExist");
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(base::As<BadResponseError>(got.error()), nullptr);
    }
  }

  // Writes return the service's error as it came.
  h.fake.Script({{400, {}, R"({"errorCode":"ParameterInvalid"})"}});
  base::Error err = c.CreateIndex("proj", "app", Index{});
  ASSERT_NE(AsServiceError(err), nullptr) << err.Text();
  EXPECT_EQ(AsServiceError(err)->Code, "ParameterInvalid");
}

}  // namespace
}  // namespace logservicesdk
