/*
 * Sends parts on several threads and gathers the outcomes in one place. Put feeds the part queue;
 * a sender runs send_ on each part it takes, stores the error in the part and passes it to the
 * result queue. Collect closes the part queue, so it comes after the last Put, and touches the
 * task's completed list only once the senders are joined.
 */
#include "datatransfer/singlefiletransfer/zel/upload/sender_group.h"

#include <exception>

#include "base/log/field.h"
#include "base/log/log.h"

namespace datatransfer::singlefiletransfer::zel::upload {

senderGroup::senderGroup(model::TransferTask& task, size_t senders, size_t partCapacity,
                         size_t maxParts, SendFunc send)
    : task_(task),
      send_(std::move(send)),
      parts_(partCapacity == 0 ? 1 : partCapacity),
      results_(maxParts == 0 ? 1 : maxParts) {
  senders_.reserve(senders);
  for (size_t i = 0; i < senders; ++i) {
    senders_.emplace_back([this, i] {
      // Not the caller's context: a sender ends when the part queue is closed, not when an upload
      // is cancelled.
      const base::Context background;
      while (std::optional<model::PartPtr> part = parts_.Receive(background)) {
        base::Error err;
        // An exception leaving a thread's function would end the process, so it becomes the part's
        // error and the sender goes on to the next part.
        try {
          err = send_(i, *part);
        } catch (const std::exception& e) {
          base::log::Errorf("PartSenderFault", {base::log::String("Error", e.what())});
          err = base::Errorf("part sender fault: {}", e.what());
        } catch (...) {
          base::log::Errorf("PartSenderFault", {});
          err = base::NewError("part sender fault");
        }
        (*part)->Error = err;
        // The result queue has room for every part, so this never waits or fails.
        (void)results_.TrySend(std::move(*part));
      }
    });
  }
}

senderGroup::~senderGroup() {
  (void)Collect();  // a way out with an error of its own; the parts' errors stay in the parts
}

base::Error senderGroup::Put(const base::Context& ctx, model::PartPtr part) {
  return parts_.Send(ctx, std::move(part));
}

base::Error senderGroup::Collect() {
  if (collected_) return {};
  collected_ = true;
  parts_.Close();
  for (std::jthread& t : senders_) {
    if (t.joinable()) t.join();
  }
  model::PartList back;
  while (std::optional<model::PartPtr> p = results_.TryReceive()) back.push_back(std::move(*p));
  // Parts come back in the order they finish. If 3, 1, 2 return and 2 has failed, 1 and 3 are
  // appended and the error of 2 is given.
  model::SortByPartNumber(back);
  base::Error firstFailed;
  for (model::PartPtr& p : back) {
    if (p->Error) {
      if (!firstFailed) firstFailed = p->Error;
      continue;
    }
    p->Completed = true;
    task_.CompletedPartList.push_back(std::move(p));
  }
  return firstFailed;
}

}  // namespace datatransfer::singlefiletransfer::zel::upload
