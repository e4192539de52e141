// The generated records' JSON forms: written in field order with the omitted members left out,
// read back leniently.
#include <gtest/gtest.h>

#include "logservice-sdk/jobs.h"
#include "logservice-sdk/models/alerts.h"
#include "logservice-sdk/models/dashboards.h"
#include "logservice-sdk/models/etl.h"
#include "logservice-sdk/models/etlmeta.h"
#include "logservice-sdk/models/indexes.h"
#include "logservice-sdk/models/ingestion.h"
#include "logservice-sdk/models/logstores.h"
#include "logservice-sdk/models/projects.h"
#include "logservice-sdk/models/substores.h"

namespace logservicesdk {
namespace {

// Gives the JSON text of `v`. A failed Marshal is recorded without ending the test, since a
// function that returns a value cannot use the ASSERT forms; the caller then gets an empty text,
// which matches no expected JSON.
template <typename T>
std::string marshalled(const T& v) {
  auto text = Marshal(v);
  EXPECT_TRUE(text.has_value());
  return text ? *text : "";
}

// Being empty is not enough for a member to be left out: `telemetryType`, `appendMeta` and
// `enable_tracking` go out as "" or false, while an unset `hot_ttl`, `createTime` or
// `encrypt_conf` loses its key altogether. The expected texts are compared byte for byte, so a
// change in the order of the keys fails here too.
TEST(RecordsTest, WrittenInFieldOrderWithEmptyOptionalMembersLeftOut) {
  LogStoreRecord plain{
      .Name = "app", .TTL = 30, .ShardCount = 2, .AutoSplit = true, .MaxSplitShard = 64};
  // Starts as a copy, so the two expected texts differ only in the three members set below, which
  // come last in the output.
  LogStoreRecord full = plain;
  full.HotTTL = 7;
  full.CreateTime = 1700000000;
  // The null third member is the customer key: the nested object is then written with `enable` and
  // `encrypt_type` alone, without a null in its place.
  full.EncryptConf = std::make_shared<EncryptConf>(EncryptConf{true, "default", nullptr});
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"unset optional members", marshalled(plain),
       R"({"logstoreName":"app","ttl":30,"shardCount":2,"enable_tracking":false,)"
       R"("autoSplit":true,"maxSplitShard":64,"appendMeta":false,"telemetryType":""})"},
      {"encryption without a customer key", marshalled(full),
       R"({"logstoreName":"app","ttl":30,"shardCount":2,"enable_tracking":false,)"
       R"("autoSplit":true,"maxSplitShard":64,"appendMeta":false,"telemetryType":"",)"
       R"("hot_ttl":7,"createTime":1700000000,"encrypt_conf":{"enable":true,"encrypt_type":"default"}})"},
      {"an empty list is written as null", marshalled(ProjectList{}), R"({"projects":null})"},
      {"every text member written, empty ones too", marshalled(LogProjectRecord{}),
       R"({"projectName":"","description":"","status":"","owner":"","region":"",)"
       R"("createTime":"","lastModifyTime":""})"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.got, k.want) << k.name;
}

// The values are picked at the edges: a quote that must be escaped, a negative TTL, and
// 4294967295, the largest unsigned 32-bit number, which a signed 32-bit read would refuse.
TEST(RecordsTest, WhatIsWrittenReadsBack) {
  LogStoreRecord in{.Name = "a\"b", .TTL = -1, .TelemetryType = "Metrics", .HotTTL = 4294967295u};
  in.EncryptConf = std::make_shared<EncryptConf>(EncryptConf{
      true, "sm4",
      std::make_shared<EncryptUserCmkConf>(EncryptUserCmkConf{"key", "arn:x", "region"})});
  LogStoreRecord out;
  ASSERT_FALSE(Unmarshal(marshalled(in), out));
  // The records are compared through their written form. A member that Marshal dropped would be
  // missing from both texts and pass unseen, so the nested key is also checked directly below.
  EXPECT_EQ(marshalled(out), marshalled(in));
  ASSERT_TRUE(out.EncryptConf && out.EncryptConf->UserCmkInfo);
  EXPECT_EQ(out.EncryptConf->UserCmkInfo->Arn, "arn:x");

  ProjectList empty, back;
  ASSERT_FALSE(Unmarshal(marshalled(empty), back));
  EXPECT_TRUE(back.Projects.empty());
}

// What `v` reads back as, written again; the reading's failure, if any.
template <typename T>
std::pair<std::string, base::Error> againAfterReading(const std::string& text) {
  T back;
  base::Error err = Unmarshal(text, back);
  // The record is written even after a failed read, with whatever was filled by then; the failure
  // travels beside it so that the caller can report both.
  return {marshalled(back), err};
}

// A list or map that was never set goes out as null, as the service's conventions write it,
// and null reads back as empty: every record of this kind the client writes reads back.
TEST(RecordsTest, UnsetListsAndMapsAreWrittenNullAndReadBack) {
  ETL etl;
  etl.Name = "e";
  Export exportJob;
  // The parameters sit behind this pointer, so an empty configuration has to exist before its
  // unset map can show up as null.
  exportJob.ExportConfiguration = std::make_shared<ExportConfiguration>();
  struct Case {
    const char* name;
    std::string got, want;
    std::pair<std::string, base::Error> again;  // written again after reading `got` back
  } cases[] = {
      {"index key without tokens", marshalled(IndexKey{.Type = "text"}),
       R"({"token":null,"caseSensitive":false,"type":"text","chn":false})",
       againAfterReading<IndexKey>(marshalled(IndexKey{.Type = "text"}))},
      {"line index without tokens", marshalled(IndexLine{}),
       R"({"token":null,"caseSensitive":false,"chn":false})",
       againAfterReading<IndexLine>(marshalled(IndexLine{}))},
      {"dashboard without charts", marshalled(Dashboard{.DashboardName = "d"}),
       R"({"dashboardName":"d","description":"","charts":null,"displayName":""})",
       againAfterReading<Dashboard>(marshalled(Dashboard{.DashboardName = "d"}))},
      {"ETL without sinks", marshalled(etl.Configuration),
       R"({"accessKeyId":"","accessKeySecret":"","logstore":"","script":"","version":0,)"
       R"("sinks":null})",
       againAfterReading<ETLConfiguration>(marshalled(etl.Configuration))},
      {"logging without details", marshalled(Logging{.Project = "audit"}),
       R"({"loggingProject":"audit","loggingDetails":null})",
       againAfterReading<Logging>(marshalled(Logging{.Project = "audit"}))},
      {"ETL metadata without values", marshalled(EtlMeta{.MetaName = "n"}),
       R"({"etlMetaName":"n","etlMetaKey":"","etlMetaTag":"","etlMetaValue":null})",
       againAfterReading<EtlMeta>(marshalled(EtlMeta{.MetaName = "n"}))},
      {"sub store without keys", marshalled(SubStore{.Name = "s"}),
       R"({"name":"s","ttl":0,"sortedKeyCount":0,"timeIndex":0,"keys":null})",
       againAfterReading<SubStore>(marshalled(SubStore{.Name = "s"}))},
      {"alert template without tokens or annotations", marshalled(TemplateConfiguration{}),
       R"({"id":"","type":"","version":"","lang":"","tokens":null,"annotations":null})",
       againAfterReading<TemplateConfiguration>(marshalled(TemplateConfiguration{}))},
  };
  // Three steps for each row: the first text is as expected, it reads without a failure, and
  // writing the result gives the same text again. The last step shows that null came back as an
  // empty list or map and not as some other value.
  for (const auto& k : cases) {
    EXPECT_EQ(k.got, k.want) << k.name;
    EXPECT_FALSE(k.again.second) << k.name << ": " << k.again.second.Text();
    EXPECT_EQ(k.again.first, k.got) << k.name;
  }

  // An export without parameters: its configuration is read by the export reader, which
  // takes null for no parameters.
  const std::string exportText = marshalled(exportJob);
  // Only the fragment is looked for, because the rest of the export's text does not matter here;
  // the full text is compared after the round trip.
  EXPECT_NE(exportText.find(R"("parameters":null)"), std::string::npos) << exportText;
  Export back;
  ASSERT_FALSE(UnmarshalExport(exportText, back)) << exportText;
  ASSERT_TRUE(back.ExportConfiguration);
  EXPECT_TRUE(back.ExportConfiguration->Parameters.empty());
  EXPECT_EQ(marshalled(back), exportText);
}

// Name and TTL are checked in the failing rows as well, because a failure does not undo what was
// read. With {"ttl":"3","logstoreName":"a"} the text is refused for the number, TTL stays 0, and
// the name that follows is still stored as "a". 2147483648 is one past the largest signed 32-bit
// value, so it is refused rather than wrapped.
TEST(RecordsTest, ReadingIsLenient) {
  struct Case {
    const char* name;
    std::string json;
    bool fails;
    std::string wantName;
    int32_t wantTTL;
  } cases[] = {
      {"exact keys", R"({"logstoreName":"a","ttl":3})", false, "a", 3},
      {"keys in another case", R"({"LOGSTORENAME":"a","TTL":3})", false, "a", 3},
      {"the exact key wins over a folded one", R"({"TTL":1,"ttl":2})", false, "", 2},
      {"unknown keys ignored", R"({"other":{"x":[1]},"ttl":3})", false, "", 3},
      {"null leaves a member as it was", R"({"logstoreName":null,"ttl":null})", false, "", 0},
      {"a whole number written with a fraction", R"({"ttl":3.0})", false, "", 3},
      {"wrong kind: the rest is still read", R"({"ttl":"3","logstoreName":"a"})", true, "a", 0},
      {"beyond 32 bits", R"({"ttl":2147483648})", true, "", 0},
      {"a fraction", R"({"ttl":1.5})", true, "", 0},
      {"not an object", R"([1])", true, "", 0},
      {"not JSON", "<html>", true, "", 0},
  };
  for (const auto& k : cases) {
    // A fresh record for each row, so that "" and 0 mean the member was not touched and nothing
    // leaks from the row before.
    LogStoreRecord r;
    base::Error err = Unmarshal(k.json, r);
    EXPECT_EQ(static_cast<bool>(err), k.fails) << k.name << ": " << err.Text();
    EXPECT_EQ(r.Name, k.wantName) << k.name;
    EXPECT_EQ(r.TTL, k.wantTTL) << k.name;
  }
}

// The text gives the JSON kind found, the record, the key as spelled in JSON (`ttl`, not the
// member `TTL`) and the type wanted.
TEST(RecordsTest, MismatchNamesTheRecordAndKey) {
  LogStoreRecord r;
  base::Error err = Unmarshal(R"({"ttl":"3"})", r);
  EXPECT_EQ(err.Text(), "json: cannot unmarshal string into LogStoreRecord.ttl of type int32");
}

TEST(RecordsTest, NullListsAndElementsNeverLeaveHoles) {
  ProjectListV2 r;
  // Filled beforehand, so the null list has something to clear; an empty start would pass even if
  // null were ignored.
  r.Projects.resize(2);
  ASSERT_FALSE(Unmarshal(R"({"projects":null,"count":1})", r));
  EXPECT_TRUE(r.Projects.empty());
  // The null element still takes its place as a default record, so "p" stays at index 1. This text
  // has no `count`, and the 1 from the previous read survives: reading into a used record changes
  // only the members the text names.
  ASSERT_FALSE(Unmarshal(R"({"projects":[null,{"projectName":"p"}],"total":2})", r));
  ASSERT_EQ(r.Projects.size(), 2u);
  EXPECT_EQ(r.Projects[0].Name, "");
  EXPECT_EQ(r.Projects[1].Name, "p");
  EXPECT_EQ(r.Count, 1);
  EXPECT_EQ(r.Total, 2);

  EncryptConf e;
  // Set beforehand for the same reason: null has to release a pointer that is already held.
  e.UserCmkInfo = std::make_shared<EncryptUserCmkConf>();
  ASSERT_FALSE(Unmarshal(R"({"user_cmk_info":null})", e));
  EXPECT_EQ(e.UserCmkInfo, nullptr);
}

}  // namespace
}  // namespace logservicesdk
