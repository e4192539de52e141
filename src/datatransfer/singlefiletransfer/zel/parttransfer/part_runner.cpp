#include "datatransfer/singlefiletransfer/zel/parttransfer/part_runner.h"

#include <optional>

namespace datatransfer::singlefiletransfer::zel::parttransfer {

PartRunner::PartRunner(model::TransferTask& task, const base::Context& ctx, const AbortRule& rule,
                       size_t workers, size_t queueCapacity, size_t maxParts, RunFunc run,
                       FaultFunc fault)
    : task_(task),
      ctx_(ctx),
      rule_(rule),
      run_(std::move(run)),
      fault_(std::move(fault)),
      parts_(queueCapacity == 0 ? 1 : queueCapacity),
      results_(maxParts == 0 ? 1 : maxParts) {
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this, i] { work(i); });
}

PartRunner::~PartRunner() {
  (void)Finish();  // a way out with an error of its own; the parts' errors stay in the parts
}

void PartRunner::work(size_t index) {
  const base::Context background;
  while (std::optional<model::PartPtr> part = parts_.Receive(background)) {
    if (rule_.onStop && ctx_.Done()) break;
    base::Error err;
    try {
      err = run_(index, *part);
    } catch (const std::exception& e) {
      err = fault_(index, &e);
    } catch (...) {
      err = fault_(index, nullptr);
    }
    (*part)->Error = err;
    // The result queue has room for every part, so this never waits or fails.
    (void)results_.TrySend(std::move(*part));
  }
}

base::Error PartRunner::Put(const base::Context& ctx, model::PartPtr part) {
  base::Error err = parts_.Send(ctx, std::move(part));
  if (!err) ++handed_;
  return err;
}

bool PartRunner::TryPut(model::PartPtr part) {
  if (!parts_.TrySend(std::move(part))) return false;
  ++handed_;
  return true;
}

PartRunner::Outcome PartRunner::Finish() {
  Outcome out;
  if (finished_) return out;
  finished_ = true;
  parts_.Close();
  model::PartList back;  // the parts that came back before the run ended
  if (rule_.onFailure || rule_.onStop) {
    // The run is watched as the parts come back, so that the rule can end it early.
    const base::Context background;
    for (size_t reported = 0; reported < handed_; ++reported) {
      std::optional<model::PartPtr> part = results_.Receive(rule_.onStop ? ctx_ : background);
      if (!part) {
        out.stopped = true;
        break;
      }
      const bool ends = rule_.onFailure && (*part)->Error;
      back.push_back(std::move(*part));
      if (ends) break;
    }
    // No more parts are handed out; each worker finishes the part in its hands (a stopped
    // context ends it at its next read).
    while (parts_.TryReceive()) {
    }
  }
  for (std::jthread& w : workers_) {
    if (w.joinable()) w.join();
  }
  // Without a rule nothing ends the run early, and every part has come back by now. With one,
  // what came back after the run ended is stored all the same, its failures not looked at.
  const bool watched = rule_.onFailure || rule_.onStop;
  model::PartList late;
  while (std::optional<model::PartPtr> p = results_.TryReceive()) {
    (watched ? late : back).push_back(std::move(*p));
  }
  model::PartList stored;
  const model::TransferPart* lowestFailed = nullptr;
  for (model::PartPtr& p : back) {
    if (!p->Error) {
      stored.push_back(std::move(p));
    } else if (!lowestFailed || p->PartNumber < lowestFailed->PartNumber) {
      lowestFailed = p.get();
    }
  }
  if (lowestFailed) out.failed = lowestFailed->Error;
  for (model::PartPtr& p : late) {
    if (!p->Error) stored.push_back(std::move(p));
  }
  model::SortByPartNumber(stored);
  for (model::PartPtr& p : stored) {
    p->Completed = true;
    task_.CompletedPartList.push_back(std::move(p));
  }
  return out;
}

}  // namespace datatransfer::singlefiletransfer::zel::parttransfer
