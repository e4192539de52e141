/*
 * Checks ToMap and Merge from the caller's side by comparing whole results. A ToMap result is
 * turned into compact JSON, so a row can state the expected map as one text; Merge results are
 * compared as StringMaps. One table sets fields on a fresh record per row, the next test tries the
 * kinds of argument alone and together, and another shows which setters share data with the
 * caller.
 */
#include "vik/to_map.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json/parser.h"
#include "base/json/writer.h"
#include "vik/test_records.h"

namespace vik {
namespace {

using base::json::Object;
using base::json::Value;
using testrecords::CreateFileRequest;
using testrecords::ImageMedia;
using testrecords::UploadPartInfo;
using Texts = std::vector<std::optional<std::string>>;

// The compact JSON of a ToMap result, "absent" for an absent map.
std::string json(const std::optional<Object>& m) {
  // Keeps a missing map apart from an empty one, which prints as "{}".
  if (!m) return "absent";
  auto text = base::json::Write(Value(*m));
  return text ? *text : "unwritable";
}

// Takes only valid JSON, since the result is dereferenced without a check. The malformed text in
// the Arguments test goes directly to ToMap.
Value parse(std::string_view text) { return *base::json::Parse(text); }

TEST(ToMap, RecordFields) {
  struct Case {
    const char* name;
    std::function<void(CreateFileRequest&)> edit;
    const char* want;
  } cases[] = {
      {"no field set", [](auto&) {}, "{}"},
      {"zero values are written",
       [](auto& r) {
         // These are set, not left out: the optionals hold a value, so the zero values must appear
         // in the output.
         r.Name = "";
         r.Size = 0;
         r.Hidden = false;
         r.Ratio = 0.0;
       },
       R"({"hidden":false,"name":"","ratio":0,"size":0})"},
      {"empty list left out", [](auto& r) { r.Labels = std::make_shared<Texts>(); }, "{}"},
      {"list of absent texts left out",
       [](auto& r) {
         // The list itself is not empty, but both elements are dropped, and a list left with
         // nothing gets no key.
         r.Labels = std::make_shared<Texts>(Texts{std::nullopt, std::nullopt});
       },
       "{}"},
      {"absent elements dropped",
       [](auto& r) {
         r.Labels = std::make_shared<Texts>(Texts{std::nullopt, "a", std::nullopt});
       },
       R"({"labels":["a"]})"},
      {"list of integers",
       [](auto& r) {
         // 4023233417 does not fit a signed 32-bit integer, so the row also checks the element
         // width. The final 0 is a present value and stays.
         r.H = std::make_shared<std::vector<std::optional<int64_t>>>(
             std::vector<std::optional<int64_t>>{4023233417, std::nullopt, 0});
       },
       R"({"h":[4023233417,0]})"},
      {"empty nested record",
       [](auto& r) { r.ImageMediaMetadata = std::make_shared<ImageMedia>(); },
       R"({"image_media_metadata":{}})"},
      {"nested record",
       [](auto& r) {
         r.ImageMediaMetadata = std::make_shared<ImageMedia>();
         // 0.5 is exact in binary, so widening the float cannot change the printed number. Height
         // is unset and leaves no key.
         r.ImageMediaMetadata->Score = 0.5f;
         r.ImageMediaMetadata->Width = 3;
       },
       R"({"image_media_metadata":{"score":0.5,"width":3}})"},
      {"list of records",
       [](auto& r) {
         r.PartInfoList = std::make_shared<std::vector<std::shared_ptr<UploadPartInfo>>>();
         // The null element disappears while the empty record after it stays as {}, so three
         // pushes give two elements.
         r.PartInfoList->push_back(nullptr);
         r.PartInfoList->push_back(std::make_shared<UploadPartInfo>());
         // The setter returns a reference to the temporary, which lives to the end of the
         // statement, long enough for make_shared to copy it.
         r.PartInfoList->push_back(
             std::make_shared<UploadPartInfo>(UploadPartInfo().SetPartNumber(2)));
       },
       R"({"part_info_list":[{},{"part_number":2}]})"},
      {"empty map written",
       [](auto& r) {
         // A pointer that is set is enough for a map to be written, in contrast to the empty list
         // above.
         r.Httpheaders = std::make_shared<StringMap>();
         r.AdditionData = std::make_shared<Object>();
       },
       R"({"addition_data":{},"httpheaders":{}})"},
      {"absent map entry stays as null",
       [](auto& r) {
         r.Httpheaders = std::make_shared<StringMap>(StringMap{{"a", std::nullopt}, {"b", ""}});
       },
       R"({"httpheaders":{"a":null,"b":""}})"},
      {"map of any value",
       [](auto& r) {
         // The number is beyond int64_t and must keep its digits. The null inside the list stays
         // as well, because the map is copied whole.
         r.AdditionData =
             std::make_shared<Object>(parse(R"({"k":[1,null],"n":12345678901234567890})").object());
       },
       R"({"addition_data":{"k":[1,null],"n":12345678901234567890}})"},
  };
  for (const auto& c : cases) {
    // A new record per row, so fields set by one edit do not reach the next.
    CreateFileRequest r;
    c.edit(r);
    EXPECT_EQ(json(ToMap(r)), c.want) << c.name;
  }
}

TEST(ToMap, Arguments) {
  CreateFileRequest req;
  req.Name = "n";
  auto shared = std::make_shared<CreateFileRequest>(req);
  const std::optional<std::string> textNullAndEmpty = R"({"a":null,"b":""})";
  const std::optional<std::string> textNullAndNumber = R"({"a":null,"b":1})";
  const std::optional<std::string> notJson = "{oops";
  const auto bytes = std::make_shared<std::string>(R"({"a":null,"b":""})");
  const StringMap headers{{"h1", "v"}, {"h2", std::nullopt}};
  const Object data = parse(R"({"data":{"requestId":"r"},"gone":null})").object();
  const Value reply = parse(R"({"code":"NotFound","data":{"requestId":"from reply"}})");

  EXPECT_EQ(json(ToMap()), "absent");
  // Four ways of passing nothing, each tagged Skip, so no argument counts and the result is absent
  // rather than empty.
  EXPECT_EQ(json(ToMap(nullptr, std::shared_ptr<CreateFileRequest>(), std::optional<std::string>(),
                       Value())),
            "absent");
  // A record counts even with no field set, which gives {} instead of "absent".
  EXPECT_EQ(json(ToMap(CreateFileRequest())), "{}");
  EXPECT_EQ(json(ToMap(shared)), R"({"name":"n"})");
  EXPECT_EQ(json(ToMap(shared.get())), R"({"name":"n"})");
  EXPECT_EQ(json(ToMap(data)), R"({"data":{"requestId":"r"}})");
  // A later member replaces an earlier one of the same key.
  EXPECT_EQ(json(ToMap(data, reply)), R"({"code":"NotFound","data":{"requestId":"from reply"}})");
  // h2 has no text and adds nothing. Headers and record fields end up in the same map.
  EXPECT_EQ(json(ToMap(headers, req)), R"({"h1":"v","name":"n"})");
  // With texts and nulls alone, the second reading brings a back as null. The number in the next
  // text prevents that.
  EXPECT_EQ(json(ToMap(textNullAndEmpty)), R"({"a":null,"b":""})");
  EXPECT_EQ(json(ToMap(textNullAndNumber)), R"({"b":1})");
  EXPECT_EQ(json(ToMap(notJson)), "{}");  // counts, copies nothing
  // The same JSON as textNullAndEmpty, but given as bytes it gets no second reading, so a is
  // missing.
  EXPECT_EQ(json(ToMap(bytes)), R"({"b":""})");
  EXPECT_EQ(json(ToMap(Value(3))), "{}");
  // A ToMap result can be an argument again: a present map counts as an object, and an absent one
  // is skipped.
  EXPECT_EQ(json(ToMap(ToMap(req), std::optional<Object>(), headers)), R"({"h1":"v","name":"n"})");
}

TEST(ToMap, SetterSharesTheCallersMap) {
  auto headers = std::make_shared<StringMap>();
  auto labels = std::make_shared<Texts>();
  std::string name = "first";
  CreateFileRequest r;
  // The first two setters keep the caller's pointers, while SetName receives a copy. The changes
  // below therefore reach the map and the list, but the name stays "first".
  r.SetHttpheaders(headers).SetLabels(labels).SetName(name);
  (*headers)["x-a"] = "1";
  labels->push_back("l");
  name = "second";
  EXPECT_EQ(json(ToMap(r)), R"({"httpheaders":{"x-a":"1"},"labels":["l"],"name":"first"})");
}

TEST(Merge, HeaderMaps) {
  // The "unset" entry holds no text, so it appears in none of the expected maps.
  const StringMap defaults{
      {"content-type", "application/json"}, {"user-agent", "ua"}, {"unset", std::nullopt}};
  struct Case {
    const char* name;
    // Holds a finished result: Merge runs while the table is being built, and the loop at the end
    // just compares.
    StringMap got;
    StringMap want;
  } cases[] = {
      {"nothing", Merge(), {}},
      {"letter case kept apart",
       Merge(defaults, StringMap{{"Content-Type", "text/plain"}}),
       {{"content-type", "application/json"},
        {"Content-Type", "text/plain"},
        {"user-agent", "ua"}}},
      {"exact name replaces",
       Merge(defaults, std::make_shared<StringMap>(StringMap{{"content-type", "text/plain"},
                                                             {"user-agent", std::nullopt}})),
       {{"content-type", "text/plain"}, {"user-agent", "ua"}}},
      {"absent header map adds nothing",
       Merge(defaults, std::shared_ptr<StringMap>()),
       {{"content-type", "application/json"}, {"user-agent", "ua"}}},
      {"plain texts drop empty ones",
       Merge(std::map<std::string, std::string>{{"a", ""}, {"b", "x"}}),
       {{"b", "x"}}},
      {"object of texts", Merge(parse(R"({"a":"1","b":"","c":null})")), {{"a", "1"}}},
      {"null value reads as empty", Merge(Value(), StringMap{{"a", "1"}}), {{"a", "1"}}},
      {"stops at a non-text member",
       Merge(StringMap{{"a", "1"}}, parse(R"({"b":"2","n":5})"), StringMap{{"c", "3"}}),
       {{"a", "1"}}},
      {"stops at a non-object",
       Merge(StringMap{{"a", "1"}}, Value(7), StringMap{{"c", "3"}}),
       {{"a", "1"}}},
      {"record of texts",
       Merge([] {
         CreateFileRequest r;
         // Name comes through as a text, while the empty Type below is dropped when the record's
         // JSON is read back as texts.
         r.Name = "n";
         r.Type = "";
         return r;
       }()),
       {{"name", "n"}}},
      {"record with a number stops",
       Merge(StringMap{{"a", "1"}},
             [] {
               CreateFileRequest r;
               // Size becomes a JSON number, so the record is not an object of texts and the merge
               // ends with the entries before it.
               r.Size = 1;
               return r;
             }()),
       {{"a", "1"}}},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace vik
