// ETL metadata and project logging: the requests each operation sends, the listing's reading of
// entry values that arrive as text, and the replies that decode, do not, or are refused.
#include <gtest/gtest.h>

#include "base/json/writer.h"
#include "logservice-sdk/client.h"
#include "logservice-sdk/diag_logger.h"
#include "logservice-sdk/golden_rows_test_support.h"
#include "logservice-sdk/token_client.h"

namespace logservicesdk {
namespace {

using namespace testing;  // the golden-row harness

// The values are given with b before a and hold angle brackets, so that a body made from them
// shows both the key order and the escaping.
EtlMeta meta() {
  EtlMeta m;
  m.MetaName = "n";
  m.MetaKey = "k";
  m.MetaTag = "t";
  m.MetaValue = {{"b", "2"}, {"a", "<1>"}};
  return m;
}
constexpr const char* kMetaJSON = R"({"etlMetaName":"n","etlMetaKey":"k","etlMetaTag":"t",)"
                                  R"("etlMetaValue":{"a":"\u003c1\u003e","b":"2"}})";

// Each row runs one client operation and states the method, target and, for writes, the body it
// must produce. Query parameters are expected in key order, whatever order the code lists them in.
TEST(EtlMetaTest, GoldenRequests) {
  ManageHarness h;
  Logging logging{.Project = "audit", .LoggingDetails = {{"operation_log", "ops"}}};
  // Reads are wrapped in ErrorOf because a row's call has to return a base::Error. BareRow expects
  // no body, while BodyRow also expects the JSON body headers and deflate.
  h.CheckAll({
      BodyRow(
          "CreateEtlMeta", [](Client& c) { return c.CreateEtlMeta("proj", meta()); }, "POST",
          "/etlmetas", kMetaJSON),
      BodyRow(
          "UpdateEtlMeta", [](Client& c) { return c.UpdateEtlMeta("proj", meta()); }, "PUT",
          "/etlmetas", kMetaJSON),
      BareRow(
          "DeleteEtlMeta always names every tag",
          [](Client& c) { return c.DeleteEtlMeta("proj", "n&1", "k=2"); }, "DELETE",
          "/etlmetas?etlMetaKey=k%3D2&etlMetaName=n%261&etlMetaTag=__all_etl_meta_tag_match__"),
      BareRow(
          "GetEtlMeta: the first of every tag",
          [](Client& c) { return ErrorOf(c.GetEtlMeta("proj", "n", "k")); }, "GET",
          "/etlmetas?etlMetaKey=k&etlMetaName=n&etlMetaTag=__all_etl_meta_tag_match__"
          "&offset=0&size=1"),
      BareRow(
          "ListEtlMeta: an empty key, size 0 kept",
          [](Client& c) { return ErrorOf(c.ListEtlMeta("proj", "n", 5, 0)); }, "GET",
          "/etlmetas?etlMetaKey=&etlMetaName=n&etlMetaTag=__all_etl_meta_tag_match__"
          "&offset=5&size=0"),
      BareRow(
          "ListEtlMetaWithTag",
          [](Client& c) { return ErrorOf(c.ListEtlMetaWithTag("proj", "n", "tag a", 0, 10)); },
          "GET", "/etlmetas?etlMetaKey=&etlMetaName=n&etlMetaTag=tag+a&offset=0&size=10"),
      BareRow(
          "listEtlMeta",
          [](Client& c) { return ErrorOf(c.listEtlMeta("proj", "n", "k", "t", -1, 3)); }, "GET",
          "/etlmetas?etlMetaKey=k&etlMetaName=n&etlMetaTag=t&offset=-1&size=3"),
      BareRow(
          "ListEtlMetaName", [](Client& c) { return ErrorOf(c.ListEtlMetaName("proj", 0, 10)); },
          "GET", "/etlmetanames?offset=0&size=10"),
      BodyRow(
          "CreateLogging", [=](Client& c) { return c.CreateLogging("proj", logging); }, "POST",
          "/logging",
          R"({"loggingProject":"audit","loggingDetails":[{"type":"operation_log",)"
          R"("logstore":"ops"}]})"),
      BodyRow(
          "UpdateLogging without details writes null",
          [](Client& c) { return c.UpdateLogging("proj", Logging{.Project = "audit"}); }, "PUT",
          "/logging", R"({"loggingProject":"audit","loggingDetails":null})"),
      BareRow(
          "GetLogging", [](Client& c) { return ErrorOf(c.GetLogging("proj")); }, "GET", "/logging"),
      BareRow(
          "DeleteLogging", [](Client& c) { return c.DeleteLogging("proj"); }, "DELETE", "/logging"),
  });
}

// What a listing makes of a page: each entry's value text is read as a JSON object of texts,
// and one entry whose text is not such an object fails the whole page.
TEST(EtlMetaTest, ListingReadsEntryValues) {
  ManageHarness h;
  Client& c = *h.client;
  // The count and the list are passed separately so that a case can make them disagree. The total
  // stays at 7 throughout.
  auto page = [](std::string count, std::string list) {
    return R"({"total":7,"count":)" + count + R"(,"etlMetaList":)" + list + "}";
  };
  // `entries` and `first` matter only to cases that succeed, so the failing ones leave them out
  // and they are value-initialized. `first` is compared only when an entry is expected.
  struct Case {
    const char* name;
    std::string body;
    bool fails;
    size_t entries;
    std::map<std::string, std::string> first;
  } cases[] = {
      {"a value object",
       page("1", R"([{"etlMetaName":"n","etlMetaValue":"{\"a\":\"1\"}"}])"),
       false,
       1,
       {{"a", "1"}}},
      {"the text null: no values",
       page("1", R"([{"etlMetaName":"n","etlMetaValue":"null"}])"),
       false,
       1,
       {}},
      {"count 0: no entries, whatever the list holds",
       page("0", R"([{"etlMetaName":"n","etlMetaValue":"{}"}])"),
       false,
       0,
       {}},
      {"a count but no list", page("2", "[]"), false, 0, {}},
      {"a count and a null list", page("2", "null"), false, 0, {}},
      {"an empty value text", page("1", R"([{"etlMetaName":"n","etlMetaValue":""}])"), true},
      {"a value member that is no text",
       page("1", R"([{"etlMetaName":"n","etlMetaValue":"{\"a\":1}"}])"), true},
      {"a value that is no object", page("1", R"([{"etlMetaName":"n","etlMetaValue":"[\"a\"]"}])"),
       true},
      {"one bad entry of two",
       page("2", R"([{"etlMetaValue":"{}"},{"etlMetaName":"x","etlMetaValue":"{"}])"), true},
      {"a null entry has no value text", page("1", "[null]"), true},
      {"a page that is not JSON: nothing, and no failure", "<html>", false, 0, {}},
  };
  for (const auto& k : cases) {
    h.fake.Script({{200, {}, k.body}});
    auto got = c.ListEtlMeta("proj", "n", 0, 10);
    // A failing case must carry the code ClientError and a message, which shows that the decoding
    // error was wrapped. The `continue` is needed because a failed result has no page for the
    // checks below.
    if (k.fails) {
      ASSERT_FALSE(got) << k.name;
      const Error* e = AsServiceError(got.error());
      ASSERT_NE(e, nullptr) << k.name;
      EXPECT_EQ(e->Code, "ClientError") << k.name;
      EXPECT_FALSE(e->Message.empty()) << k.name;
      continue;
    }
    ASSERT_TRUE(got) << k.name << ": " << got.error().Text();
    EXPECT_EQ(got->EtlMetas.size(), k.entries) << k.name;
    if (k.entries > 0) {
      EXPECT_EQ(got->EtlMetas[0].MetaValue, k.first) << k.name;
    }
  }

  // The second entry has neither name nor tag, and total 7 differs from count 2: missing members
  // must not fail the page, and Total must come from the reply rather than from the number of
  // entries.
  h.fake.Script({{200,
                  {},
                  page("2", R"([{"etlMetaName":"n","etlMetaKey":"k1","etlMetaTag":"t",)"
                            R"("etlMetaValue":"{}"},{"etlMetaKey":"k2","etlMetaValue":"{}"}])")}});
  auto whole = c.ListEtlMetaWithTag("proj", "n", "t", 0, 10);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->Total, 7);
  EXPECT_EQ(whole->Count, 2);
  // An ASSERT, since the lines after it index entries 0 and 1 and must not run on a shorter list.
  ASSERT_EQ(whole->EtlMetas.size(), 2u);
  EXPECT_EQ(whole->EtlMetas[0].MetaName, "n");
  EXPECT_EQ(whole->EtlMetas[0].MetaTag, "t");
  EXPECT_EQ(whole->EtlMetas[1].MetaKey, "k2");
}

// Covers the three outcomes a caller has to tell apart: an entry, no entry without an error, and a
// failure, whether it came from the service or from the client.
TEST(EtlMetaTest, GetEtlMetaGivesTheFirstEntryOrNone) {
  ManageHarness h;
  Client& c = *h.client;
  // A `key` of nullopt means that no entry is expected. The case with count 1 and no list passes
  // the count check in GetEtlMeta and is caught only by its check for an empty list. The last case
  // holds two entries although one was asked for, and the second is ignored.
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> key;
  } cases[] = {
      {"no entries", R"({"total":0,"count":0,"etlMetaList":[]})", std::nullopt},
      {"a count without entries", R"({"total":1,"count":1})", std::nullopt},
      {"the first entry",
       R"({"count":2,"etlMetaList":[{"etlMetaKey":"k","etlMetaValue":"{\"v\":\"1\"}"},)"
       R"({"etlMetaKey":"other","etlMetaValue":"{}"}]})",
       "k"},
  };
  for (const auto& k : cases) {
    h.fake.Script({{200, {}, k.body}});
    auto got = c.GetEtlMeta("proj", "n", "k");
    ASSERT_TRUE(got) << k.name << ": " << got.error().Text();
    // Presence is compared first. Once both sides agree, a key in the case also means an entry in
    // the result, so the dereference below is valid.
    ASSERT_EQ(got->has_value(), k.key.has_value()) << k.name;
    if (k.key) {
      EXPECT_EQ((*got)->MetaKey, *k.key) << k.name;
    }
  }

  // The service's code, HTTP status and request id must survive the wrapping: NewClientError may
  // not turn a service error into a ClientError.
  h.fake.Script({{404,
                  {{"x-log-requestid", "r9"}},
                  R"({"errorCode":"ProjectNotExist","errorMessage":"no project"})"}});
  auto refused = c.GetEtlMeta("proj", "n", "k");
  ASSERT_FALSE(refused);
  const Error* e = AsServiceError(refused.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "ProjectNotExist");
  EXPECT_EQ(e->HTTPCode, 404);
  EXPECT_EQ(e->RequestID, "r9");

  // No reply is scripted for this call. The project name holds spaces, and the failure is expected
  // from the client itself, hence the code ClientError.
  auto local = c.GetEtlMeta("not a label", "n", "k");
  ASSERT_FALSE(local);
  ASSERT_NE(AsServiceError(local.error()), nullptr);
  EXPECT_EQ(AsServiceError(local.error())->Code, "ClientError");
}

// Each step scripts one reply and then makes one call. The replies that do not decode stand beside
// good ones to show that reads on a project handle give default values for them and no error.
TEST(EtlMetaTest, NameListingAndLoggingDecodeTheirReplies) {
  ManageHarness h;
  Client& c = *h.client;

  h.fake.Script({{200, {}, R"({"total":3,"count":2,"etlMetaNameList":["a","b"]})"}});
  auto names = c.ListEtlMetaName("proj", 0, 2);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->Total, 3);
  EXPECT_EQ(names->Count, 2);
  EXPECT_EQ(names->Names, (std::vector<std::string>{"a", "b"}));

  // The 200 status alone makes this a success: the failure to decode is dropped, so the caller
  // sees total 0 and no names.
  h.fake.Script({{200, {}, "not json"}});
  auto none = c.ListEtlMetaName("proj", 0, 2);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Total, 0);
  EXPECT_TRUE(none->Names.empty());

  // The null in the list still counts as an element, so two details are expected, the second one
  // without values.
  h.fake.Script({{200,
                  {},
                  R"({"loggingProject":"audit","loggingDetails":[{"type":"t",)"
                  R"("logstore":"s"},null]})"}});
  auto logging = c.GetLogging("proj");
  ASSERT_TRUE(logging);
  EXPECT_EQ(logging->Project, "audit");
  ASSERT_EQ(logging->LoggingDetails.size(), 2u);
  EXPECT_EQ(logging->LoggingDetails[0].Logstore, "s");

  h.fake.Script({{200, {}, "<html>"}});
  auto empty = c.GetLogging("proj");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Project, "");

  // A write uses nothing of a successful reply, but a refusal's body still has to be read, or the
  // service's code would be lost.
  h.fake.Script({{400, {}, R"({"errorCode":"ParameterInvalid","errorMessage":"bad"})"}});
  base::Error err = c.CreateLogging("proj", Logging{});
  ASSERT_NE(AsServiceError(err), nullptr);
  EXPECT_EQ(AsServiceError(err)->Code, "ParameterInvalid");
}

// Compares two paths to the same values: what create encodes, decoded again, and what the listing
// makes of those values when they arrive as text.
TEST(EtlMetaTest, WhatCreateWritesTheListingReadsBack) {
  // The values go out as an object and come back as a text holding one.
  auto sent = Encode(meta());
  ASSERT_TRUE(sent);
  EtlMeta written;
  // Decode returns an error that is true on failure, so ASSERT_FALSE here means that the decoding
  // worked.
  ASSERT_FALSE(Decode(*sent, written));
  // Builds the value text by hand from the same pairs as meta(), because the service's form of an
  // entry holds the object as text.
  auto value = base::json::Write(base::json::Value(
      base::json::Object{{"a", base::json::Value("<1>")}, {"b", base::json::Value("2")}}));
  ASSERT_TRUE(value);

  ManageHarness h;
  // MetaValue is a string in this type, so encoding the entry quotes the object's text a second
  // time. That is the nesting decodeMetaValue has to undo.
  BodyMeta entry{.MetaName = "n", .MetaKey = "k", .MetaTag = "t", .MetaValue = *value};
  auto entryText = Encode(entry);
  ASSERT_TRUE(entryText);
  h.fake.Script({{200, {}, R"({"count":1,"etlMetaList":[)" + *entryText + "]}"}});
  auto got = h.client->GetEtlMeta("proj", "n", "k");
  // The result is tested before the optional inside it, since dereferencing a failed result is not
  // allowed.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->MetaValue, written.MetaValue);
}

// From debug level 4 the three reads log what they got on the library's diagnostics logger
// (standard output without settings); below it they log nothing.
TEST(EtlMetaTest, ReadsLogTheirResultFromDebugLevelFour) {
  ManageHarness h;
  Client& c = *h.client;
  // The level is global to the process, so it is saved here and put back on the last line. The
  // loop uses only EXPECT: a failing ASSERT would return early and leave the changed level to
  // later tests.
  const int before = GlobalDebugLevel.load();
  struct Case {
    const char* name;
    std::function<base::Error()> call;
    std::string logged;
  } cases[] = {
      {"GetLogging", [&] { return ErrorOf(c.GetLogging("proj")); }, "Get logging, result"},
      {"GetConfig", [&] { return ErrorOf(c.GetConfig("proj", "c1")); },
       "Get dravent config, result"},
      {"GetConfigString", [&] { return ErrorOf(c.GetConfigString("proj", "c1")); },
       "Get dravent config, result"},
  };
  for (const auto& k : cases) {
    // 3 and 4 lie on the two sides of the threshold.
    for (int level : {3, 4}) {
      GlobalDebugLevel = level;
      // One reply serves all three calls: the logging read finds loggingProject in it, the
      // configuration reads find configName, and both values begin with marker-.
      h.fake.Script({{200, {}, R"({"loggingProject":"marker-p","configName":"marker-c"})"}});
      ::testing::internal::CaptureStdout();
      base::Error err = k.call();
      std::string out = ::testing::internal::GetCapturedStdout();
      EXPECT_FALSE(err) << k.name;
      // Compares two truth values, so the line must be there at level 4 and must be missing at
      // level 3.
      EXPECT_EQ(out.find(k.logged) != std::string::npos, level == 4) << k.name << ": " << out;
      if (level == 4) {
        EXPECT_NE(out.find("marker-"), std::string::npos) << k.name << ": " << out;
      }
    }
  }
  GlobalDebugLevel = before;
}

// The internal listing is repeated like the public ones when the service refuses the token and
// fresh credentials come.
TEST(EtlMetaTest, TheTokenClientRepeatsTheInternalListingAfterARefusedToken) {
  ManageHarness h;
  // Counts the credential fetches. The callback holds it by reference, so it is declared before
  // the client and outlives it.
  int fetches = 0;
  auto shutdown = std::make_shared<Signal>();
  auto tc = CreateTokenAutoUpdateClient(
      std::string("http://") + kServiceHost,
      [&]() -> base::Result<STSToken> {
        ++fetches;
        // The id carries the number of the fetch, so the request headers later tell which
        // credentials signed them.
        return STSToken{"id-" + std::to_string(fetches), "secret", "token",
                        std::chrono::system_clock::now() + std::chrono::hours(2)};
      },
      shutdown);
  ASSERT_TRUE(tc) << tc.error().Text();
  (*tc)->SetHTTPClient(h.client->HTTPClient);
  // The first reply refuses the token and the second answers the repeat. The caller should see
  // only the second.
  h.fake.Script({{401, {}, R"({"errorCode":"Unauthorized","errorMessage":"expired"})"},
                 {200, {}, R"({"total":1,"count":1,"etlMetaList":[{"etlMetaValue":"{}"}]})"}});
  (void)h.Take();
  auto page = (*tc)->listEtlMeta("proj", "n", "k", "t", 0, 1);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->EtlMetas.size(), 1u);
  auto sent = h.Take();
  // Exactly two requests: the refused one and a single repeat.
  ASSERT_EQ(sent.size(), 2u);
  // The repeat must be signed with the second credentials. Sending it again under id-1 would only
  // repeat the refused request.
  EXPECT_TRUE(sent[0].Header("authorization").starts_with("KSV id-1:"));
  EXPECT_TRUE(sent[1].Header("authorization").starts_with("KSV id-2:"));
  shutdown->Close();
}

}  // namespace
}  // namespace logservicesdk
