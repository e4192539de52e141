// The part-sending threads of one upload with their part queue and result queue. Collect (run
// by the destructor too) closes the part queue, joins every sender and files the parts that
// came back into the task, so no sender outlives the upload that started it and nothing
// writes into the task afterwards.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/channel.h"
#include "datatransfer/model/transfer_task.h"

namespace datatransfer::singlefiletransfer::zel::upload {

class senderGroup {
 public:
  // Sends one part on sender `index`; its result goes into the part's Error.
  using SendFunc = std::function<base::Error(size_t index, const model::PartPtr& part)>;

  // `partCapacity` parts wait in the queue at most; the result queue holds `maxParts`.
  senderGroup(model::TransferTask& task, size_t senders, size_t partCapacity, size_t maxParts,
              SendFunc send);
  ~senderGroup();
  senderGroup(const senderGroup&) = delete;
  senderGroup& operator=(const senderGroup&) = delete;

  // Queues a part, waiting while the queue is full; fails when ctx ends first.
  base::Error Put(const base::Context& ctx, model::PartPtr part);
  // Closes the part queue and waits for every sender to end; then each part that came back
  // without an error is marked Completed and appended to CompletedPartList (in part-number
  // order). Gives the error of the lowest-numbered failed part. Later calls do nothing.
  base::Error Collect();

 private:
  model::TransferTask& task_;
  SendFunc send_;
  bool collected_ = false;
  base::Channel<model::PartPtr> parts_;
  base::Channel<model::PartPtr> results_;
  std::vector<std::jthread> senders_;
};

}  // namespace datatransfer::singlefiletransfer::zel::upload
