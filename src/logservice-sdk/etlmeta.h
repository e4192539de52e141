// The results of the ETL metadata listings: one page with the service's total and the count of
// entries in the page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "logservice-sdk/models/etlmeta.h"

namespace logservicesdk {

// The tag value that matches every tag.
inline constexpr const char* kAllEtlMetaTagMatch = "__all_etl_meta_tag_match__";

struct EtlMetaList {
  int64_t Total = 0;  // all entries that match
  int64_t Count = 0;  // the entries of this page, as the service reports it
  std::vector<EtlMeta> EtlMetas{};
};

struct EtlMetaNameList {
  int64_t Total = 0;
  int64_t Count = 0;
  std::vector<std::string> Names{};
};

}  // namespace logservicesdk
