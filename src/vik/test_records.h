// Records for the runtime's tests, shaped like the generated ones: a request with its header
// map, nested records, lists of records, texts and integers, numbers of several widths, and a
// configuration with a secret field and its own field order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "vik/model.h"

namespace vik::testrecords {

// Used as a list element behind a shared_ptr, so a list can hold a null element as well as a
// record with no field set.
struct UploadPartInfo {
  std::optional<int64_t> PartNumber;
  std::optional<int64_t> PartSize;
  std::optional<std::string> UploadUrl;
  // Info() is defined in test_records_test_support.cpp. A field added to the struct is seen by
  // ToMap once it is listed in that table too.
  VIK_RECORD(UploadPartInfo)
  UploadPartInfo& SetPartNumber(int64_t v) {
    PartNumber = v;
    return *this;
  }
};

struct ImageMedia {
  std::optional<int32_t> Height;
  std::optional<float> Score;
  std::optional<int32_t> Width;
  VIK_RECORD(ImageMedia)
};

struct CreateFileRequest {
  // A null pointer means the field is absent, while a pointer to an empty map is present and ToMap
  // writes it as {}.
  std::shared_ptr<StringMap> Httpheaders;
  std::shared_ptr<base::json::Object> AdditionData;
  std::optional<std::string> Description;
  std::optional<std::string> DomainId;
  std::optional<std::string> DriveId;
  // The list and its elements can be absent separately: 4023233417, nullopt, 0 is written as
  // [4023233417,0].
  std::shared_ptr<std::vector<std::optional<int64_t>>> H;
  std::optional<bool> Hidden;
  std::shared_ptr<ImageMedia> ImageMediaMetadata;
  std::shared_ptr<std::vector<std::optional<std::string>>> Labels;
  std::optional<std::string> Name;
  std::optional<std::string> ParentFileId;
  std::shared_ptr<std::vector<std::shared_ptr<UploadPartInfo>>> PartInfoList;
  std::optional<int64_t> PartNumberMarker;
  std::optional<double> Ratio;
  std::optional<int64_t> Size;
  std::optional<std::string> Title;
  std::optional<std::string> Type;
  VIK_RECORD(CreateFileRequest)
  CreateFileRequest& SetHttpheaders(std::shared_ptr<StringMap> v) {
    // Stores the caller's pointer, not a copy of the map, so entries the caller adds later show up
    // in this record.
    Httpheaders = std::move(v);
    return *this;
  }
  CreateFileRequest& SetLabels(std::shared_ptr<std::vector<std::optional<std::string>>> v) {
    Labels = std::move(v);
    return *this;
  }
  CreateFileRequest& SetName(std::string v) {
    Name = std::move(v);
    return *this;
  }
};

struct CreateFileResponse {
  std::optional<int32_t> Count;
  std::optional<std::string> FileId;
  std::optional<bool> Hidden;
  std::shared_ptr<std::vector<std::shared_ptr<UploadPartInfo>>> PartInfoList;
  std::optional<bool> RapidUpload;
  std::optional<float> Ratio32;
  std::optional<double> Ratio64;
  std::optional<int64_t> Size;
  std::optional<uint8_t> Small;
  // Has no optional around it: a null Value is what marks this field as absent.
  base::json::Value Streams;
  std::shared_ptr<base::json::Object> StreamsUploadInfo;
  std::shared_ptr<std::vector<std::optional<std::string>>> Tags;
  std::optional<uint64_t> Total;
  VIK_RECORD(CreateFileResponse)
};

struct CreateFileModel {
  std::shared_ptr<StringMap> Headers;
  std::shared_ptr<CreateFileResponse> Body;
  VIK_RECORD(CreateFileModel)
};

// Its own field order, and a secret.
struct Config {
  std::optional<std::string> Endpoint;
  std::optional<std::string> AccessToken;
  std::optional<std::string> DomainId;
  std::optional<bool> Autoretry;
  // A shared_ptr to a string is the slot type to_map.cpp reads for Kind::Bytes: it becomes a list
  // of byte values, and an empty string counts as absent.
  std::shared_ptr<std::string> Playlist;
  VIK_RECORD(Config)
};

}  // namespace vik::testrecords
