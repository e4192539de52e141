/*
 * Pins down the text forms of records and plain JSON values: member order, what is left out,
 * escaping, secrets, Base64 and the result for numbers JSON cannot hold. The records come from the
 * test record types, and results are mostly compared as whole texts, so a change in blanks or
 * order also fails.
 */
#include "vik/prettify.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json/parser.h"
#include "vik/test_records.h"

namespace vik {
namespace {

using base::json::Value;
using testrecords::Config;
using testrecords::CreateFileRequest;
using testrecords::ImageMedia;
using testrecords::UploadPartInfo;

TEST(RecordString, EmptyRecord) {
  EXPECT_EQ(CreateFileRequest().String(), "{}");
  EXPECT_EQ(String(CreateFileRequest()), "{}");
}

TEST(RecordString, IndentedInFieldOrder) {
  // Fields are set in another order than they are expected, which shows that the output follows
  // the field table. Hidden = false and Size = 0 must stay, as they are set.
  CreateFileRequest r;
  r.Type = "file";
  r.Name = "a<b>&c";
  r.Hidden = false;
  r.Size = 0;
  r.Labels = std::make_shared<std::vector<std::optional<std::string>>>();  // empty: left out
  // The map sorts its keys, so "a" comes before "z", and an entry without a value is written as
  // null.
  r.Httpheaders = std::make_shared<StringMap>(StringMap{{"z", "1"}, {"a", std::nullopt}});
  r.AdditionData = std::make_shared<base::json::Object>();  // empty: left out
  r.ImageMediaMetadata = std::make_shared<ImageMedia>();
  r.PartInfoList = std::make_shared<std::vector<std::shared_ptr<UploadPartInfo>>>();
  r.PartInfoList->push_back(std::make_shared<UploadPartInfo>(UploadPartInfo().SetPartNumber(1)));
  r.PartInfoList->push_back(nullptr);
  EXPECT_EQ(r.String(), R"({
   "httpheaders": {
      "a": null,
      "z": "1"
   },
   "hidden": false,
   "image_media_metadata": {},
   "name": "a\u003cb\u003e\u0026c",
   "part_info_list": [
      {
         "part_number": 1
      },
      null
   ],
   "size": 0,
   "type": "file"
})");
  EXPECT_EQ(r.GoString(), r.String());
  EXPECT_EQ(Prettify(r), r.String());
}

TEST(RecordString, OwnOrderSecretsAndBytes) {
  Config c;
  c.DomainId = "d1";
  c.AccessToken = "secret-token";
  c.Endpoint = "api.example.com";
  c.Autoretry = true;
  // Seven bytes encode to two full groups of four characters plus "VQ==" for the last byte.
  c.Playlist = std::make_shared<std::string>("#EXTM3U");
  const std::string text = c.String();
  EXPECT_EQ(text, R"({
   "endpoint": "api.example.com",
   "domainId": "d1",
   "autoretry": true,
   "playlist": "I0VYVE0zVQ=="
})");
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
  c.Playlist = std::make_shared<std::string>();
  EXPECT_EQ(c.String().find("playlist"), std::string::npos);
  // The compact form that goes on the wire keeps the secret.
  EXPECT_EQ(
      *RecordJSON(Config::Info(), &c),
      R"({"endpoint":"api.example.com","accessToken":"secret-token","domainId":"d1","autoretry":true})");
}

TEST(RecordString, NonFiniteFloatGivesEmptyText) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    CreateFileRequest r;
    r.Name = "n";
    r.Ratio = bad;
    EXPECT_EQ(r.String(), "");
    auto nested = std::make_shared<ImageMedia>();
    // The bad number now sits one level down, so this checks that a nested failure spoils the
    // outer text too.
    nested->Score = static_cast<float>(bad);
    CreateFileRequest outer;
    outer.ImageMediaMetadata = nested;
    EXPECT_EQ(outer.String(), "");
    EXPECT_FALSE(RecordJSON(CreateFileRequest::Info(), &outer));
  }
}

TEST(Prettify, Values) {
  EXPECT_EQ(Prettify(Value()), "null");
  EXPECT_EQ(Prettify(std::shared_ptr<CreateFileRequest>()), "null");
  // Keys come out sorted although "b" was given first. The empty list stays, because the rule that
  // drops empty lists applies to record fields, not to plain values.
  EXPECT_EQ(Prettify(*base::json::Parse(R"({"b":[1,{}],"a":"<x>","e":[]})")), R"({
   "a": "\u003cx\u003e",
   "b": [
      1,
      {}
   ],
   "e": []
})");
  EXPECT_EQ(Prettify(Value(std::nan(""))), "");
}

}  // namespace
}  // namespace vik
