// The request records' validation rules as the description gives them: each rule form at its
// boundaries, the first failing field in table order, nested records and list elements.
#include "vik/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zel-sdk/client/models.h"

namespace zelsdk::client {
namespace {

// The default digit fits both [0-9]+ and [a-z0-9]{1,50}, so a case built with it tests length
// alone; passing 'A' keeps the length and tests the pattern instead.
std::string ids(size_t n, char c = '1') { return std::string(n, c); }

// Sets exactly the three required fields, each to a value that passes, so a case that changes one
// field can fail only through that field. "root" has four characters, the shortest parent id
// accepted. Each call builds a new record, so no case sees another's changes.
CreateFileRequest create() {
  CreateFileRequest r;
  r.SetName("a.txt").SetParentFileId("root").SetType("file");
  return r;
}

// Builds a two-element list whose first element has no field set and whose second carries the
// values under test. A failure on the second shows that validation walks past the first element,
// and parts(1) passing shows that a part with unset fields is accepted.
std::shared_ptr<std::vector<std::shared_ptr<UploadPartInfo>>> parts(
    int64_t number, std::optional<int64_t> size = {}) {
  auto part = std::make_shared<UploadPartInfo>();
  part->SetPartNumber(number);
  // With no size given the field stays unset rather than zero, so the part-number cases don't
  // exercise the size rule.
  if (size) part->SetPartSize(*size);
  // The initializer list copies the pointer, not the part, so the list holds the same object that
  // was filled in above.
  return std::make_shared<std::vector<std::shared_ptr<UploadPartInfo>>>(
      std::vector<std::shared_ptr<UploadPartInfo>>{std::make_shared<UploadPartInfo>(), part});
}

// Sets the file id and nothing else; ids of 40 to 50 digits pass in this form, so a failure in a
// case built on it comes from the id or from the one field the case adds.
GetFileRequest getFile(std::string fileId) {
  GetFileRequest r;
  r.SetFileId(std::move(fileId));
  return r;
}

// One row of the table, filled by position: the label, the check, then the expected error text.
struct Case {
  const char* name;
  // Hides the request type behind one signature, so records of different types can share an array.
  std::function<base::Error()> validate;
  std::string message;  // empty: passes
};

// Takes the record by value because the rows pass the result of setters chained on a temporary,
// which is gone once the row is built. The closure owns its copy, though a part list inside it is
// still shared through its pointer. Nothing is validated until the closure is called.
template <class R>
std::function<base::Error()> of(R r) {
  return [r] { return vik::Validate(r); };
}

// Compares whole messages, so a case pins which rule failed and on which field, not just that
// something failed. A record with several bad fields yields one message: with part number 0 and
// size -1 both set, only the PartNumber text is expected. Length messages print integers, while
// range messages print six decimals, as in -1.000000.
TEST(Validation, RuleFormsAtTheirBoundaries) {
  // In [a-z0-9.-_] the piece .-_ is a character range from 0x2E to 0x5F. It takes in the capitals,
  // so 39 digits and an 'A' pass, but the hyphen is 0x2D, one below the range, and is refused.
  // Empty text skips the pattern, so an empty file id is reported by its minimum length, while an
  // empty drive id passes. The part size limit is 5 * 1024^3 = 5368709120, small enough for a
  // double to tell it from the next integer.
  const Case cases[] = {
      // required, and the first failing field in table order
      {"required all missing", of(CreateFileRequest()), "name should be setted"},
      {"required parent missing", of(CreateFileRequest().SetName("a").SetType("f")),
       "parent_file_id should be setted"},
      {"required type missing", of(CreateFileRequest().SetName("a").SetParentFileId("root")),
       "type should be setted"},
      {"required empty text passes", of(create().SetType("")), ""},
      // length min..max
      {"name length 0", of(create().SetName("")), "The length of Name is 0 which is less than 1"},
      {"name length 1", of(create().SetName("a")), ""},
      {"name length 1024", of(create().SetName(ids(1024, 'n'))), ""},
      {"name length 1025", of(create().SetName(ids(1025, 'n'))),
       "The length of Name is 1025 which is more than 1024"},
      {"name counted in characters", of(create().SetName([] {
         // Builds 1,024 two-byte UTF-8 characters, 2,048 bytes in all. A byte count would break
         // the 1,024 limit, so passing shows that characters are counted.
         std::string s;
         for (int i = 0; i < 1024; ++i) s += "\xc3\xa9";
         return s;
       }())),
       ""},
      {"parent length 3", of(create().SetParentFileId("roo")),
       "The length of ParentFileId is 3 which is less than 4"},
      {"parent length 4", of(create().SetParentFileId("root")), ""},
      {"parent length 50", of(create().SetParentFileId(ids(50))), ""},
      // The pattern is checked before the lengths, and {1,50} already refuses 51 characters.
      {"parent length 51", of(create().SetParentFileId(ids(51))),
       ids(51) + " is not matched [a-z0-9]{1,50}"},
      {"move target length 51 (no pattern)",
       of(MoveFileRequest().SetDriveId("1").SetFileId(ids(40)).SetToParentFileId(ids(51))),
       "The length of ToParentFileId is 51 which is more than 50"},
      // length at most
      {"md5 32",
       of(GetUploadUrlRequest().SetFileId(ids(40)).SetUploadId("u").SetContentMd5(ids(32))), ""},
      {"md5 33",
       of(GetUploadUrlRequest().SetFileId(ids(40)).SetUploadId("u").SetContentMd5(ids(33))),
       "The length of ContentMd5 is 33 which is more than 32"},
      // range at least
      {"size -1", of(create().SetSize(-1)),
       "The size of Size is -1.000000 which is less than 0.000000"},
      {"size 0", of(create().SetSize(0)), ""},
      // range min..max
      {"limit 0", of(ListUploadedPartRequest().SetDriveId("1").SetFileId(ids(40)).SetLimit(0)),
       "The size of Limit is 0.000000 which is less than 1.000000"},
      {"limit 1", of(ListUploadedPartRequest().SetDriveId("1").SetFileId(ids(40)).SetLimit(1)), ""},
      {"limit 1000",
       of(ListUploadedPartRequest().SetDriveId("1").SetFileId(ids(40)).SetLimit(1000)), ""},
      {"limit 1001",
       of(ListUploadedPartRequest().SetDriveId("1").SetFileId(ids(40)).SetLimit(1001)),
       "The size of Limit is 1001.000000 which is greater than 1000.000000"},
      {"marker 0",
       of(ListUploadedPartRequest().SetDriveId("1").SetFileId(ids(40)).SetPartNumberMarker(0)),
       "The size of PartNumberMarker is 0.000000 which is less than 1.000000"},
      {"scan limit 5001", of(ScanFileMetaRequest().SetDriveId("1").SetLimit(5001)),
       "The size of Limit is 5001.000000 which is greater than 5000.000000"},
      {"scan limit 1", of(ScanFileMetaRequest().SetDriveId("1").SetLimit(1)), ""},
      {"delta limit unbounded", of(ListFileDeltaRequest().SetDriveId("1").SetLimit(-5)), ""},
      {"list limit 200", of(ListFileRequest().SetParentFileId("root").SetLimit(200)), ""},
      {"list limit 201", of(ListFileRequest().SetParentFileId("root").SetLimit(201)),
       "The size of Limit is 201.000000 which is greater than 200.000000"},
      {"url expiry 9", of(getFile(ids(40)).SetUrlExpireSec(9)),
       "The size of UrlExpireSec is 9.000000 which is less than 10.000000"},
      {"url expiry 14400", of(getFile(ids(40)).SetUrlExpireSec(14400)), ""},
      {"download expiry 115201",
       of(GetDownloadUrlRequest().SetFileId(ids(40)).SetExpireSec(115201)),
       "The size of ExpireSec is 115201.000000 which is greater than 115200.000000"},
      {"download file name empty", of(GetDownloadUrlRequest().SetFileId(ids(40)).SetFileName("")),
       "The length of FileName is 0 which is less than 1"},
      // pattern, matched as a whole; not applied to empty text
      {"drive id empty", of(create().SetDriveId("")), ""},
      {"drive id letter", of(create().SetDriveId("1a")), "1a is not matched [0-9]+"},
      {"file id 39", of(getFile(ids(39))), "The length of FileId is 39 which is less than 40"},
      {"file id 40", of(getFile(ids(40))), ""},
      {"file id 50", of(getFile(ids(50))), ""},
      {"file id 51", of(getFile(ids(51))), ids(51) + " is not matched [a-z0-9.-_]{1,50}"},
      {"file id empty", of(getFile("")), "The length of FileId is 0 which is less than 40"},
      {"file id capital passes the dot-to-underscore range", of(getFile(ids(39) + "A")), ""},
      {"file id hyphen refused", of(getFile(ids(39) + "-")),
       ids(39) + "- is not matched [a-z0-9.-_]{1,50}"},
      {"upper case passes the listing pattern",
       of(ListUploadedPartRequest().SetDriveId("1").SetFileId(ids(40, 'A'))), ""},
      {"upper case fails the upload-URL pattern",
       of(GetUploadUrlRequest().SetFileId(ids(40, 'A')).SetUploadId("u")),
       ids(40, 'A') + " is not matched [a-z0-9]{1,50}"},
      {"trash pattern refuses capitals", of(TrashFileRequest().SetFileId(ids(40, 'A'))),
       ids(40, 'A') + " is not matched [a-z0-9]{1,50}"},
      {"move accepts capitals",
       of(MoveFileRequest().SetDriveId("1").SetFileId(ids(40, 'A')).SetToParentFileId("root")), ""},
      {"delete needs nothing", of(DeleteFileRequest()), ""},
      // nested list elements
      {"part number 0", of(create().SetPartInfoList(parts(0))),
       "The size of PartNumber is 0.000000 which is less than 1.000000"},
      {"part number 1", of(create().SetPartInfoList(parts(1))), ""},
      {"part number 10000", of(create().SetPartInfoList(parts(10000))), ""},
      {"part number 10001",
       of(GetUploadUrlRequest().SetFileId(ids(40)).SetUploadId("u").SetPartInfoList(parts(10001))),
       "The size of PartNumber is 10001.000000 which is greater than 10000.000000"},
      {"part size 5 GiB", of(create().SetPartInfoList(parts(1, 5368709120))), ""},
      {"part size one byte more", of(create().SetPartInfoList(parts(1, 5368709121))),
       "The size of PartSize is 5368709121.000000 which is greater than 5368709120.000000"},
      {"nested fails before later fields", of(create().SetPartInfoList(parts(0)).SetSize(-1)),
       "The size of PartNumber is 0.000000 which is less than 1.000000"},
      {"required upload id", of(GetUploadUrlRequest().SetFileId(ids(40))),
       "upload_id should be setted"},
      {"complete without upload id", of(CompleteFileRequest().SetFileId(ids(40))), ""},
      {"path lookup needs a drive", of(GetFileByPathRequest()), "drive_id should be setted"},
  };
  for (const Case& c : cases) {
    base::Error err = c.validate();
    // A passing record must give an empty text. EXPECT lets the loop go on after a mismatch, and
    // the streamed label tells which row failed.
    EXPECT_EQ(err.Text(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace zelsdk::client
