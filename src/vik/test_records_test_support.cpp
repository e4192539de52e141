/*
 * Supplies the field tables of the test records, one Info() per struct. A table entry ties a
 * member pointer to the member's name, its wire key and, for some fields, rules such as required,
 * pattern, length or range. StructToMap walks these entries to find what a record holds, so the
 * wire keys here are the ones the expected JSON texts in the tests must use.
 */
#include "vik/test_records.h"

namespace vik::testrecords {

const RecordInfo& UploadPartInfo::Info() {
  // The table is made once, on the first call, even if several threads get here together. It lives
  // until the program ends, so mapArg can keep a pointer to it.
  static const RecordInfo info = MakeRecordInfo(
      "UploadPartInfo",
      {Field<&UploadPartInfo::PartNumber>("PartNumber", "part_number",
                                          {.require = true, .maximum = 10000, .minimum = 1}),
       Field<&UploadPartInfo::PartSize>("PartSize", "part_size"),
       Field<&UploadPartInfo::UploadUrl>("UploadUrl", "upload_url")});
  return info;
}

// Only Width carries a rule, a minimum without a maximum, so the table has fields with and without
// rules side by side.
const RecordInfo& ImageMedia::Info() {
  static const RecordInfo info =
      MakeRecordInfo("ImageMedia", {Field<&ImageMedia::Height>("Height", "height"),
                                    Field<&ImageMedia::Score>("Score", "score"),
                                    Field<&ImageMedia::Width>("Width", "width", {.minimum = 0})});
  return info;
}

const RecordInfo& CreateFileRequest::Info() {
  using R = CreateFileRequest;
  // Covers the kinds of rule together: a required list of texts, a pattern on an integer
  // (PartNumberMarker), item counts on a list of records and a numeric range. The maximum of Size
  // is 2^53, which a double holds exactly.
  static const RecordInfo info = MakeRecordInfo(
      "CreateFileRequest",
      {Field<&R::Httpheaders>("Httpheaders", "httpheaders"),
       Field<&R::AdditionData>("AdditionData", "addition_data"),
       Field<&R::Description>("Description", "description", {.maxLength = 1024, .minLength = 0}),
       Field<&R::DomainId>("DomainId", "domain_id", {.pattern = "^[a-zA-Z0-9_-]+$"}),
       Field<&R::DriveId>("DriveId", "drive_id", {.pattern = "[0-9]+"}), Field<&R::H>("H", "h"),
       Field<&R::Hidden>("Hidden", "hidden"),
       Field<&R::ImageMediaMetadata>("ImageMediaMetadata", "image_media_metadata"),
       Field<&R::Labels>("Labels", "labels",
                         {.require = true, .pattern = "[a-z0-9.-_]{1,50}", .maxLength = 8}),
       Field<&R::Name>("Name", "name", {.require = true, .maxLength = 1024, .minLength = 1}),
       Field<&R::ParentFileId>(
           "ParentFileId", "parent_file_id",
           {.require = true, .pattern = "[a-z0-9]{1,50}", .maxLength = 50, .minLength = 4}),
       Field<&R::PartInfoList>("PartInfoList", "part_info_list", {.maxItems = 3, .minItems = 1}),
       Field<&R::PartNumberMarker>("PartNumberMarker", "part_number_marker", {.pattern = "[0-9]+"}),
       Field<&R::Ratio>("Ratio", "ratio"),
       Field<&R::Size>("Size", "size", {.maximum = 9007199254740992.0, .minimum = 0}),
       Field<&R::Title>("Title", "title", {.maxLength = 50, .minLength = 2}),
       Field<&R::Type>("Type", "type", {.require = true})});
  return info;
}

const RecordInfo& CreateFileResponse::Info() {
  using R = CreateFileResponse;
  // No field here has a rule; the table is there for its range of types, from uint8_t to uint64_t,
  // float beside double, and a free Value.
  static const RecordInfo info =
      MakeRecordInfo("CreateFileResponse",
                     {Field<&R::Count>("Count", "count"), Field<&R::FileId>("FileId", "file_id"),
                      Field<&R::Hidden>("Hidden", "hidden"),
                      Field<&R::PartInfoList>("PartInfoList", "part_info_list"),
                      Field<&R::RapidUpload>("RapidUpload", "rapid_upload"),
                      Field<&R::Ratio32>("Ratio32", "ratio32"),
                      Field<&R::Ratio64>("Ratio64", "ratio64"), Field<&R::Size>("Size", "size"),
                      Field<&R::Small>("Small", "small"), Field<&R::Streams>("Streams", "streams"),
                      Field<&R::StreamsUploadInfo>("StreamsUploadInfo", "streams_upload_info"),
                      Field<&R::Tags>("Tags", "tags"), Field<&R::Total>("Total", "total")});
  return info;
}

const RecordInfo& CreateFileModel::Info() {
  // Both fields lead to further data: a header map that may be absent and a required nested record
  // with its own table.
  static const RecordInfo info = MakeRecordInfo(
      "CreateFileModel", {Field<&CreateFileModel::Headers>("Headers", "headers"),
                          Field<&CreateFileModel::Body>("Body", "body", {.require = true})});
  return info;
}

const RecordInfo& Config::Info() {
  // Wire keys are camelCase here: DomainId is domainId, while in CreateFileRequest the member of
  // the same name is domain_id. Entries follow the struct's order, and AccessToken is the one
  // marked secret.
  static const RecordInfo info = MakeRecordInfo(
      "Config", {Field<&Config::Endpoint>("Endpoint", "endpoint"),
                 Field<&Config::AccessToken>("AccessToken", "accessToken", {.secret = true}),
                 Field<&Config::DomainId>("DomainId", "domainId", {.pattern = "^[a-zA-Z0-9_-]+$"}),
                 Field<&Config::Autoretry>("Autoretry", "autoretry"),
                 Field<&Config::Playlist>("Playlist", "playlist")});
  return info;
}

}  // namespace vik::testrecords
