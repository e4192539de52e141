// One finished transfer (table "history"), shared by uploads and downloads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "datatransfer/model/time.h"
#include "datatransfer/model/transfer_task.h"

namespace datatransfer::model {

struct HistoryEntry {
  static constexpr std::string_view TableName() { return "history"; }

  uint32_t ID = 0;  // given by the database on insert
  std::string LocalPath;
  std::string FileName;
  std::string Action;    // "upload" or "download"
  std::string FileType;  // "file"
  std::string DomainID;
  std::string DriveID;
  std::string CloudFileID;
  std::string ShareID;
  std::string ShareLinkID;
  bool IsRapidUpload = false;
  Time StartTime;
  Time EndTime;  // the history lists and clears by this
  int64_t FileSize = 0;
  int64_t TransSpeed = 0;
  int64_t State = 0;
  std::string Error;
};

// The history entry of a finished task.
HistoryEntry GetHistoryEntry(const TransferTask& task);

}  // namespace datatransfer::model
