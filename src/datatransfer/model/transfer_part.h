// One part of a file transfer. Completed parts are stored (table "part", keyed by ActionID and
// PartNumber); the rest of the record lives only while the transfer runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "datatransfer/model/task_state.h"
#include "datatransfer/model/time.h"

namespace zelsdk::client {
struct SHA1CTX;  // the drive service's saved SHA-1 state, defined by its client
}

namespace datatransfer::model {

struct TransferPart {
  static constexpr std::string_view TableName() { return "part"; }

  std::string ActionID;
  int64_t PartNumber = 0;  // from 1
  std::string Etag;
  int64_t Offset = 0;
  int64_t Size = 0;
  std::string MD5;  // uploads: the ETag again
  TransferAction Action = TransferAction{0};
  bool Completed = false;
  // Run-time only.
  std::string Url;
  std::string InternalUrl;
  std::shared_ptr<zelsdk::client::SHA1CTX> ParallelCtx;  // SHA-1 state at Offset (parallel uploads)
  Time UrlExpireTime;
  base::Error Error;
  int64_t TransferredSize = 0;
  int64_t Speed = 0;
  Time StartTime;
  Time EndTime;
  // Stored again.
  std::string Crc64;
};

// Parts are shared between a task's lists and the threads that transfer them.
using PartPtr = std::shared_ptr<TransferPart>;
using PartList = std::vector<PartPtr>;

// Orders parts by ascending PartNumber.
bool PartNumberLess(const PartPtr& a, const PartPtr& b);
void SortByPartNumber(PartList& parts);

}  // namespace datatransfer::model
