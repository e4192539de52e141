// The parts of one file transfer on a fixed set of worker threads, for both directions: a part
// queue the caller fills, a result queue the workers fill, faults of a worker caught and given
// as the part's error, and every worker joined on every way out (Finish, run by the destructor
// too), so that no worker outlives the transfer that started it and nothing writes into the
// task afterwards. What ends a run early is the direction's abort rule.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/channel.h"
#include "datatransfer/model/transfer_task.h"

namespace datatransfer::singlefiletransfer::zel::parttransfer {

// What ends a run before every part handed to it has come back.
struct AbortRule {
  // The first part that comes back failed ends the run: the parts still queued are dropped,
  // and the failures of parts that come back after it are not looked at.
  bool onFailure;
  // The end of the run's context ends it: a worker takes no further part, and the parts still
  // queued are dropped.
  bool onStop;
};

enum class Direction { Upload = 0, Download = 1 };

// Each direction's abort rule, side by side.
//                                        onFailure  onStop
inline constexpr AbortRule kAbortRules[] = {
    /* Upload: every part handed over is sent; a failure shows as a missing part. */
    {false, false},
    /* Download: the first failure or a stop ends the download at once. */
    {true, true},
};

inline constexpr const AbortRule& AbortRuleOf(Direction d) {
  return kAbortRules[static_cast<size_t>(d)];
}

class PartRunner {
 public:
  // Transfers one part on worker `worker`; its result becomes the part's Error.
  using RunFunc = std::function<base::Error(size_t worker, const model::PartPtr& part)>;
  // What a fault of a worker (an exception out of RunFunc; `fault` is null for one that is no
  // std::exception) gives as the part's error, logged as the direction logs it.
  using FaultFunc = std::function<base::Error(size_t worker, const std::exception* fault)>;

  // What came of the run.
  struct Outcome {
    // The error of the lowest-numbered failed part among those that came back before the run
    // ended (with AbortRule::onFailure that is the part that ended it); none when none failed.
    base::Error failed;
    // The context ended the run (AbortRule::onStop) before every part handed over came back.
    bool stopped = false;
  };

  // The parts are those of `task`. `ctx` is the run's context, read by the abort rule alone.
  // At most `queueCapacity` parts wait in the part queue (Put waits for room); the result
  // queue holds `maxParts`, the most parts the run is handed.
  PartRunner(model::TransferTask& task, const base::Context& ctx, const AbortRule& rule,
             size_t workers, size_t queueCapacity, size_t maxParts, RunFunc run, FaultFunc fault);
  ~PartRunner();
  PartRunner(const PartRunner&) = delete;
  PartRunner& operator=(const PartRunner&) = delete;

  // Queues a part, waiting while the queue is full; fails when `ctx` ends first.
  base::Error Put(const base::Context& ctx, model::PartPtr part);
  // Queues a part when there is room.
  bool TryPut(model::PartPtr part);

  // Closes the part queue and waits for the run to end by its rule, then drops what the rule
  // drops and joins every worker. Each part that came back without an error (also after the
  // run ended) is then marked Completed and appended to the task's CompletedPartList, in
  // part-number order. Later calls do nothing and give an empty outcome.
  Outcome Finish();

 private:
  void work(size_t index);

  model::TransferTask& task_;
  const base::Context ctx_;
  const AbortRule rule_;
  const RunFunc run_;
  const FaultFunc fault_;
  bool finished_ = false;
  size_t handed_ = 0;  // parts queued; the caller's thread alone
  base::Channel<model::PartPtr> parts_;
  base::Channel<model::PartPtr> results_;
  std::vector<std::jthread> workers_;
};

}  // namespace datatransfer::singlefiletransfer::zel::parttransfer
