/*
 * Runs Validate over a table of edited requests and compares the full error text, so the tests pin
 * the wording as well as the order of the checks. Each case starts from a request that passes,
 * changes what it is about and names the expected message. The bounds in play come from the tables
 * of the test records; the cases probe them at the boundary and one step beyond. A second test
 * covers absent references and the pointer forms of Validate.
 */
#include "vik/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vik/test_records.h"

namespace vik {
namespace {

using testrecords::CreateFileRequest;
using testrecords::UploadPartInfo;
using Texts = std::vector<std::optional<std::string>>;

// Passing std::nullopt gives a part that is present but lacks its number, which is how the require
// check of a nested record is reached.
std::shared_ptr<UploadPartInfo> part(std::optional<int64_t> n) {
  auto p = std::make_shared<UploadPartInfo>();
  p->PartNumber = n;
  return p;
}

// A request that passes every check.
CreateFileRequest validRequest() {
  CreateFileRequest r;
  r.Name = "report.pdf";
  // Four characters, exactly the minimum length of ParentFileId, and all within [a-z0-9].
  r.ParentFileId = "root";
  r.Type = "file";
  // An allocated list with no elements counts as present, so it meets the require check on labels;
  // a null pointer would not.
  r.Labels = std::make_shared<Texts>();
  return r;
}

// Repeats whole strings, not bytes, so repeat("é", 50) is 50 characters in 100 bytes and tells a
// character count from a byte count.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The edit works on the case's own request, and want is compared with the whole message, not a
// part of it.
struct Case {
  const char* name;
  std::function<void(CreateFileRequest&)> edit;
  std::string want;  // empty: passes
};

TEST(Validate, ChecksMessagesAndOrder) {
  const Case cases[] = {
      {"valid", [](CreateFileRequest&) {}, ""},
      // require
      {"required absent", [](auto& r) { r.Name.reset(); }, "name should be setted"},
      {"required present empty passes require, fails minLength", [](auto& r) { r.Name = ""; },
       "The length of Name is 0 which is less than 1"},
      {"first failing field wins",
       [](auto& r) { r.Name.reset(), r.ParentFileId.reset(), r.Type.reset(); },
       "name should be setted"},
      {"required empty list passes", [](auto& r) { r.Labels = std::make_shared<Texts>(); }, ""},
      {"required list absent", [](auto& r) { r.Labels.reset(); }, "labels should be setted"},
      // pattern: anchored, empty passes, number through its text, quoted as carried
      {"pattern mismatch", [](auto& r) { r.ParentFileId = "ab c"; },
       "ab c is not matched [a-z0-9]{1,50}"},
      {"pattern before lengths", [](auto& r) { r.ParentFileId = "A"; },
       "A is not matched [a-z0-9]{1,50}"},
      {"pattern is anchored at the end", [](auto& r) { r.DriveId = "12\n"; },
       "12\n is not matched [0-9]+"},
      {"pattern empty text passes", [](auto& r) { r.DriveId = ""; }, ""},
      {"own anchors still work", [](auto& r) { r.DomainId = "bj_1-x"; }, ""},
      {"own anchors mismatch", [](auto& r) { r.DomainId = "a b"; },
       "a b is not matched ^[a-zA-Z0-9_-]+$"},
      {"number pattern passes", [](auto& r) { r.PartNumberMarker = 42; }, ""},
      {"number pattern on its text", [](auto& r) { r.PartNumberMarker = -5; },
       "-5 is not matched [0-9]+"},
      // the odd range ".-_" admits upper-case letters and digits but not a blank
      {"odd range admits upper case",
       [](auto& r) {
         // The range runs from "." (46) to "_" (95), which takes in "A" (65) and "C" (67).
         r.Labels = std::make_shared<Texts>(Texts{"Ab.C", "x_1"});
       },
       ""},
      {"list element pattern quotes the element",
       [](auto& r) {
         // The absent second element is skipped and the third fails, because a blank (32) lies
         // below the range that starts at "." (46).
         r.Labels = std::make_shared<Texts>(Texts{"ok", std::nullopt, "no way"});
       },
       "no way is not matched [a-z0-9.-_]{1,50}"},
      {"list element length names the list",
       [](auto& r) { r.Labels = std::make_shared<Texts>(Texts{"abcdefghi"}); },
       "The length of Labels is 9 which is more than 8"},
      // lengths in characters; boundaries
      {"min length boundary", [](auto& r) { r.ParentFileId = "root"; }, ""},
      {"min length - 1", [](auto& r) { r.ParentFileId = "abc"; },
       "The length of ParentFileId is 3 which is less than 4"},
      {"max length 50 non-ASCII", [](auto& r) { r.Title = repeat("é", 50); }, ""},
      {"max length + 1 non-ASCII", [](auto& r) { r.Title = repeat("日", 51); },
       "The length of Title is 51 which is more than 50"},
      {"min length boundary 2", [](auto& r) { r.Title = "ab"; }, ""},
      {"min length - 1 (1 char of 3 bytes)", [](auto& r) { r.Title = "日"; },
       "The length of Title is 1 which is less than 2"},
      {"invalid byte counts one", [](auto& r) { r.Title = "\xff"; },
       "The length of Title is 1 which is less than 2"},
      {"empty text passes maxLength", [](auto& r) { r.Description = ""; }, ""},
      // ranges, printed with six digits
      {"minimum boundary", [](auto& r) { r.Size = 0; }, ""},
      {"minimum - 1", [](auto& r) { r.Size = -1; },
       "The size of Size is -1.000000 which is less than 0.000000"},
      {"maximum beyond 2^53 rounds", [](auto& r) { r.Size = 9007199254740993; }, ""},
      {"maximum + 1", [](auto& r) { r.Size = 9007199254740994; },
       "The size of Size is 9007199254740994.000000 which is greater than 9007199254740992.000000"},
      // nested records, list items
      {"nested record",
       [](auto& r) {
         // The message names Width, the field inside the nested record, and not the field that
         // holds the record.
         r.ImageMediaMetadata = std::make_shared<testrecords::ImageMedia>();
         r.ImageMediaMetadata->Width = -1;
       },
       "The size of Width is -1.000000 which is less than 0.000000"},
      {"nested before later fields",
       [](auto& r) {
         // Both fields are broken, and the nested failure is reported because ImageMediaMetadata
         // comes before Name in the table. The order of fields outranks the kind of check.
         r.ImageMediaMetadata = std::make_shared<testrecords::ImageMedia>();
         r.ImageMediaMetadata->Width = -1;
         r.Name.reset();
       },
       "The size of Width is -1.000000 which is less than 0.000000"},
      {"part number max",
       [](auto& r) {
         // The maximum is inclusive, since the check fails only when the value is greater than the
         // bound.
         r.PartInfoList = std::make_shared<std::vector<std::shared_ptr<UploadPartInfo>>>(
             std::vector{part(10000)});
       },
       ""},
      {"part number max + 1",
       [](auto& r) {
         r.PartInfoList = std::make_shared<std::vector<std::shared_ptr<UploadPartInfo>>>(
             std::vector{part(10001)});
       },
       "The size of PartNumber is 10001.000000 which is greater than 10000.000000"},
      {"part number min - 1",
       [](auto& r) {
         // The first part sits on the minimum and passes, so the loop goes on to the second, where
         // 0 is less than 1. The message does not say which item failed.
         r.PartInfoList = std::make_shared<std::vector<std::shared_ptr<UploadPartInfo>>>(
             std::vector{part(1), part(0)});
       },
       "The size of PartNumber is 0.000000 which is less than 1.000000"},
      {"nested require before items",
       [](auto& r) {
         // Four parts also exceed the maximum of three, yet the missing number in the second part
         // is reported: items are validated at the require step, long before maxItems.
         r.PartInfoList = std::make_shared<std::vector<std::shared_ptr<UploadPartInfo>>>(
             std::vector{part(1), part(std::nullopt), part(2), part(3)});
       },
       "part_number should be setted"},
      {"max items + 1",
       [](auto& r) {
         // The null entry is passed over when items are validated but still counts, so the list
         // has 4 entries against a maximum of 3.
         r.PartInfoList = std::make_shared<std::vector<std::shared_ptr<UploadPartInfo>>>(
             std::vector<std::shared_ptr<UploadPartInfo>>{part(1), nullptr, part(2), part(3)});
       },
       "The length of PartInfoList is 4 which is more than 3"},
      {"min items - 1",
       [](auto& r) {
         // An empty list that is present has 0 items and fails the minimum of 1, while the valid
         // request leaves this list absent and passes.
         r.PartInfoList = std::make_shared<std::vector<std::shared_ptr<UploadPartInfo>>>();
       },
       "The length of PartInfoList is 0 which is less than 1"},
      {"absent items skipped",
       [](auto& r) {
         // One null entry makes the count 1, which meets the minimum, and there is no record to
         // validate.
         r.PartInfoList = std::make_shared<std::vector<std::shared_ptr<UploadPartInfo>>>(
             std::vector<std::shared_ptr<UploadPartInfo>>{nullptr});
       },
       ""},
      // map members are never checked
      {"map members unchecked",
       [](auto& r) {
         // The empty "name" entry would fail as the field Name, but for a map validateParam
         // returns right after the require check.
         r.Httpheaders = std::make_shared<StringMap>(StringMap{{"name", ""}, {"x", std::nullopt}});
       },
       ""},
  };
  for (const auto& c : cases) {
    // A fresh request for each case keeps one edit from reaching the next.
    CreateFileRequest r = validRequest();
    c.edit(r);
    EXPECT_EQ(Validate(r).Text(), c.want) << c.name;
  }
}

TEST(Validate, AbsentReferencesPass) {
  // The three calls take different branches of Validate: the bare nullptr, a shared pointer and a
  // raw pointer.
  EXPECT_FALSE(Validate(nullptr));
  EXPECT_FALSE(Validate(std::shared_ptr<CreateFileRequest>()));
  EXPECT_FALSE(Validate(static_cast<const CreateFileRequest*>(nullptr)));
  auto r = std::make_shared<CreateFileRequest>();
  // The default request lacks name as well; labels is reported because it stands earlier in the
  // table. This also shows that a pointer which is set leads to the full validation of its record.
  EXPECT_EQ(Validate(r).Text(), "labels should be setted");
  EXPECT_EQ(Validate(r.get()).Text(), "labels should be setted");
}

}  // namespace
}  // namespace vik
