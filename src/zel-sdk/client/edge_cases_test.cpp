// The edge cases of the records, one row each: a record filled from its wire form, what its
// validation says first, and what its text form must and must not show.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/parser.h"
#include "vik/convert.h"
#include "vik/model.h"
#include "vik/validate.h"
#include "zel-sdk/client/catalogue.h"

namespace zelsdk::client {
namespace {

// One row of the table. Rows are filled by position, so a new member belongs at the end with a
// default, as with hides. For fails, absent and empty differ: absent skips validation, while empty
// demands that it passes.
struct EdgeCase {
  std::string_view record;
  std::string json;  // the assignments, as the record's wire form
  // The first validation message; empty: the record validates; none: a reply record, whose
  // marks are declarations only.
  std::optional<std::string> fails;
  std::string shows;    // a fragment of the text form; empty: nothing asked
  std::string hides{};  // a text the text form must not hold
};

// Repeats the unit n times, so n counts units and not bytes or characters: times(10, "AB/:") is 40
// characters long.
std::string times(size_t n, std::string_view unit = "1") {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Writes one JSON member with a text value. Nothing is escaped, so the value must hold no quote,
// backslash or control character.
std::string field(std::string_view key, const std::string& value) {
  return "\"" + std::string(key) + "\": \"" + value + "\"";
}

// Stays without a value. As the fails member of a row it makes the loop skip ValidateRecord.
const std::optional<std::string> kReply;

// The message for a missing required field names the wire key, such as app_id, whereas length and
// size messages name the field, such as ParentFileId.
std::string required(std::string_view key) { return std::string(key) + " should be setted"; }

// Searches the catalogue from the front and returns null for an unknown name. The pointer refers
// to an element of what Records() returns, so those elements must live on after the call.
const catalogue::RecordEntry* find(std::string_view name) {
  for (const auto& e : catalogue::Records()) {
    if (e.info().name == name) return &e;
  }
  return nullptr;
}

TEST(RecordEdgeCases, Table) {
  // File IDs in these rows need at least 40 characters, so this one passes the length rule and
  // leaves the row to fail on something else.
  const std::string id40 = times(40);
  // Each unit is one character of two UTF-8 bytes. The 2048 bytes pass a limit of 1024, which
  // shows that lengths are counted in characters; the query of 4096 three-byte characters shows
  // the same.
  const std::string e1024 = times(1024, "\xc3\xa9");
  // Only the first failure is reported, so a row also pins the order of the rules. When
  // description and drive_name both have 1025 characters, the message names Description, and the
  // missing owner goes unmentioned. Patterns must match the whole text, so "12a" fails [0-9]+, but
  // they are not applied to empty text: an empty drive_id passes, while an empty file_id fails its
  // length rule. To test a pattern alone, a text must first satisfy the length rule, hence 39
  // digits and a hyphen.
  const EdgeCase cases[] = {
      // Required fields fail in table order; an empty text or list is present.
      {"AccountTokenRequest", "{}", required("app_id"), ""},
      {"AccountTokenRequest", R"({"app_id": "a"})", required("grant_type"), ""},
      {"AccountTokenRequest", R"({"app_id": "a", "grant_type": "g"})", required("refresh_token"),
       ""},
      {"CheckExistRequest", R"({"app_id": "a"})", "", ""},
      {"LoginRequest", "{}", required("app_id"), ""},
      {"LoginRequest", R"({"app_id": "a"})", required("wub_param"), ""},
      {"LoginRequest", R"({"app_id": "a", "wub_param": "w", "auto_register": false})", "",
       R"("auto_register": false)"},
      {"RegisterRequest", R"({"app_id": "a", "wub_param": "w", "sms_code": "1"})",
       required("sms_code_id"), ""},
      {"VerifyCodeRequest",
       R"({"app_id": "a", "phone_number": "", "sms_code": "1", "sms_code_id": "1"})", "", ""},
      {"GetAsyncTaskRequest", "{}", "", ""},
      {"BatchRequest", "{}", required("requests"), ""},
      {"BatchRequest", R"({"requests": []})", required("resource"), ""},
      // Members are validated where their list stands, before the fields after it.
      {"BatchRequest",
       R"({"requests": [{"id": "1", "method": "GET", "url": "/a"}, {"id": "2", "url": "/b"}]})",
       required("method"), ""},
      {"CreateDriveRequest", "{}", required("drive_name"), ""},
      {"CreateDriveRequest", R"({"drive_name": "d"})", required("owner"), ""},
      {"CreateDriveRequest",
       "{" + field("description", times(1025)) + ", " + field("drive_name", times(1025)) + "}",
       "The length of Description is 1025 which is more than 1024", ""},
      {"CreateDriveRequest",
       "{" + field("drive_name", e1024) + R"(, "owner": "o", "owner_type": "user"})", "", ""},
      {"DeleteRevisionRequest", "{}", required("drive_id"), ""},
      {"DeleteRevisionRequest", R"({"drive_id": "abc"})", "abc is not matched [0-9]+", ""},
      {"ClearRecycleBinRequest", R"({"drive_id": "12a"})", "12a is not matched [0-9]+", ""},
      {"ClearRecycleBinRequest", R"({"drive_id": ""})", "", R"("drive_id": "")"},
      {"QORWalkFileRequest", "{}", required("parent_file_id"), ""},
      {"QORWalkFileRequest", R"({"parent_file_id": "root"})", "", ""},
      {"QORWalkFileRequest", R"({"parent_file_id": "roo"})",
       "The length of ParentFileId is 3 which is less than 4", ""},
      {"QORWalkFileRequest", R"({"parent_file_id": "root", "limit": 201})",
       "The size of Limit is 201.000000 which is greater than 200.000000", ""},
      // The point, hyphen and underscore of "[a-z0-9.-_]" make one range: capitals and the
      // slash are in it, the hyphen is not.
      {"GetShareLinkDownloadURLRequest",
       "{" + field("share_id", "s") + ", " + field("file_id", times(10, "AB/:")) + "}", "", ""},
      {"GetShareLinkDownloadURLRequest",
       "{" + field("share_id", "s") + ", " + field("file_id", times(39) + "-") + "}",
       times(39) + "- is not matched [a-z0-9.-_]{1,50}", ""},
      {"GetShareLinkDownloadURLRequest", "{" + field("share_id", "s") + R"(, "file_id": ""})",
       "The length of FileId is 0 which is less than 40", ""},
      {"GetShareLinkDownloadURLRequest",
       "{" + field("share_id", "s") + ", " + field("file_id", id40) + R"(, "expire_sec": 0})",
       "The size of ExpireSec is 0.000000 which is less than 1.000000", ""},
      {"RestoreFileRequest", "{" + field("file_id", times(40, "_")) + "}",
       times(40, "_") + " is not matched [a-z0-9]{1,50}", ""},
      {"RestoreRevisionRequest",
       "{" + field("drive_id", "1") + ", " + field("file_id", "abcd") + ", " +
           field("revision_id", "r") + "}",
       "The length of FileId is 4 which is less than 40", ""},
      {"GetShareLinkTokenRequest", R"({"expire_sec": 7201})",
       "The size of ExpireSec is 7201.000000 which is greater than 7200.000000", ""},
      {"GetShareLinkTokenRequest", R"({"expire_sec": -1})",
       "The size of ExpireSec is -1.000000 which is less than 0.000000", ""},
      {"CreateShareLinkRequest", R"({"drive_file_list": [{"drive_id": "12a", "file_id": "f"}]})",
       "12a is not matched [0-9]+", ""},
      {"SearchFileRequest", "{" + field("query", times(4096, "\xe4\xb8\xad")) + "}", "", ""},
      {"SearchFileRequest", "{" + field("query", times(4097)) + "}",
       "The length of Query is 4097 which is more than 4096", ""},
      {"YXCreateFileRequest", R"({"name": "a", "parent_file_id": "root"})", required("type"), ""},
      {"UpdateShareRequest", "{" + field("description", times(1025)) + "}",
       "The length of Description is 1025 which is more than 1024", ""},
      {"AssignRequest", "{}", required("disinherit_sub_group"), ""},
      {"AssignRequest", R"({"disinherit_sub_group": false})", required("identity"), ""},
      {"AssignRequest", R"({"disinherit_sub_group": false, "identity": {}})",
       required("identity_id"), ""},
      {"MergeFaceGroupRequest", R"({"drive_id": "", "from_group_id": "", "to_group_id": ""})", "",
       ""},
      {"CreateMembershipRequest", "{}", "", "{}"},
      // Wire keys as the service spells them, matched with their case.
      {"ListFileInRecycleBinRequest", R"({"Starred": false, "category": "c"})", "",
       "{\n   \"Starred\": false,\n   \"category\": \"c\"\n}"},
      {"BaseAuditLogResponse", R"({"ClientIP": "10.0.0.1", "clientip": "x"})", kReply,
       R"("ClientIP": "10.0.0.1")", "\"x\""},
      {"WatermarkEnableConfig", R"({"display_shareLink_creator_name": true})", kReply,
       R"("display_shareLink_creator_name": true)"},
      {"DomainSeniorConfig", R"({"custom_login_appid": "a", "home_page_footer2": "f"})", kReply,
       R"("home_page_footer2": "f")"},
      {"QORVideoDRMLicenseRequest", R"({"drmType": "widevine", "licenseRequest": "x"})", "",
       R"("drmType": "widevine")"},
      {"YXCompleteFileResponse", R"({"custom_field_1": "c", "custom_field1": "no"})", kReply,
       R"("custom_field_1": "c")", "\"no\""},
      // Types that change between records with the same key.
      {"GetOfficeEditUrlWatermark", R"({"rotate": -45.5})", kReply, R"("rotate": -45.5)"},
      {"Callback", R"({"body": "b"})", kReply, R"("body": "b")"},
      {"QorCallback", R"({"body": {"k": "v"}})", kReply, "\"body\": {\n      \"k\": \"v\""},
      {"BaseGroupResponse", R"({"created_at": "5", "is_sync": false, "permission": {}})", kReply,
       "{\n   \"created_at\": 5,\n   \"is_sync\": false\n}"},
      {"BaseShareLinkResponse", R"({"download_limit": "10"})", kReply, R"("download_limit": 10)"},
      {"SearchUserRequest", R"({"expired_at_range": {}})", "", R"("expired_at_range": {})"},
      // Records without fields, and wrappers with headers only.
      {"ReportEventResponse", R"({"anything": 1})", kReply, "{}"},
      {"ActorAnonymousUser", "{}", kReply, "{}"},
      {"Actor", R"({"anonymous_user": {}})", kReply, R"("anonymous_user": {})"},
      {"LiveTranscodeModel", R"({"body": {}})", kReply, R"("body": {})"},
      {"DeleteShareModel", R"({"headers": {"x-a": "1"}, "body": {"a": 1}})", kReply,
       R"("x-a": "1")", "body"},
      {"ListPermissionModel", R"({"body": [{"role_id": "r"}]})", kReply, "\"body\": [\n      {"},
      // Secrets stay out of the text form.
      {"AccountAccessTokenResponse",
       R"({"access_token": "tok-hidden", "refresh_token": "ref-hidden", "user_id": "u"})", kReply,
       R"("user_id": "u")", "hidden"},
      {"LoginRequest", R"({"app_id": "a", "wub_param": "w", "password": "pw-hidden"})", "", "",
       "hidden"},
      {"GetShareLinkDownloadURLResponse",
       R"({"download_url": "https://o/x?Signature=hidden", "url": "https://o/x?hidden", "thumbnail": "t"})",
       kReply, R"("thumbnail": "t")", "hidden"},
      {"CreateShareLinkRequest", R"({"share_pwd": "pwd-hidden"})", "", "", "hidden"},
      {"RefreshOfficeEditTokenResponse",
       R"({"office_access_token": "a-hidden", "office_refresh_token": "r-hidden"})", kReply, "{}"},
  };
  // Each row makes its own record, so rows do not affect one another. An unknown record name,
  // unparsable JSON or a failed conversion ends the whole table, because ASSERT returns from the
  // test; a wrong message or text form lets the later rows run.
  for (const EdgeCase& c : cases) {
    // Names the row in each failure below. The JSON is cut at 120 characters because some rows
    // hold thousands.
    SCOPED_TRACE(std::string(c.record) + " " + c.json.substr(0, 120));
    const catalogue::RecordEntry* entry = find(c.record);
    ASSERT_NE(entry, nullptr) << "no record " << c.record;
    auto value = base::json::Parse(c.json);
    ASSERT_TRUE(value.has_value());
    // The record is held as void, so its type is known only through entry->info(). The record and
    // the info passed to the calls below must come from the same entry.
    std::shared_ptr<void> record = entry->make();
    // Conversion must succeed even in rows meant to fail validation, since missing fields and
    // broken limits are reported only by the next step. Comparing the text with "" prints the
    // message when it fails.
    ASSERT_EQ(vik::ConvertRecord(*value, entry->info(), record.get()).Text(), "");
    if (c.fails) {
      EXPECT_EQ(vik::ValidateRecord(entry->info(), record.get()).Text(), *c.fails);
    }
    // The text form is taken whether or not the record validated, so rows with missing required
    // fields can still check that a password stays hidden.
    const std::string printed = vik::RecordString(entry->info(), record.get());
    if (!c.shows.empty()) {
      EXPECT_NE(printed.find(c.shows), std::string::npos) << printed;
    }
    // The guard is needed because an empty fragment is found at position 0 of any text, so every
    // row without a hides value would fail.
    if (!c.hides.empty()) {
      EXPECT_EQ(printed.find(c.hides), std::string::npos) << printed;
    }
  }
}

}  // namespace
}  // namespace zelsdk::client
