// The progress record of one file task and the interface of a progress listener. Task
// management keeps a queue of lists of these records; nothing in the engine makes one yet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error/error.h"
#include "datatransfer/model/task_state.h"
#include "datatransfer/model/time.h"
#include "datatransfer/model/transfer_task.h"
#include "datatransfer/singlefiletransfer/util/speed_sampling.h"

namespace datatransfer::singlefiletransfer::event {

struct FileTransferEvent {
  std::string TaskID;
  std::string LocalPath;
  model::TransferAction Action = model::TransferAction{0};
  std::string ActionID;
  model::TaskState State = model::TaskStateNew;
  int64_t Size = 0;
  std::string CloudFileID;
  int64_t TransferredSize = 0;
  std::shared_ptr<util::SpeedSampling> SpeedSampling;
  int64_t Progress = 0;
  int ProgressStage = 0;
  base::Error Error;
  model::Time EvtTime;
  model::PartMap ProgressingPartMap;
  model::Time StartTime;
  model::Time EndTime;
  model::PartMap PartMap;
  int64_t DeltaSize = 0;
  bool Stopped = false;
  bool Completed = false;

  // Feeds the summed speed of the parts still in progress to SpeedSampling and returns its
  // smoothed speed (0 without a sampler).
  int64_t GetSpeed();
};

class TransferEventListener {
 public:
  virtual ~TransferEventListener() = default;
  virtual int64_t GetTransferredSize() = 0;
  virtual void OnEvent(const FileTransferEvent& event) = 0;
};

}  // namespace datatransfer::singlefiletransfer::event
