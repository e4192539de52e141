// Small scope helpers that the operations of both sides share.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context/context.h"
#include "datatransfer/taskmanager/taskscheduler/task_scheduler.h"
#include "datatransfer/utils/utils.h"
#include "platform/trace/trace.h"

namespace datatransfer::taskmanager {

// Resumes a scheduler on every way out of a scope; the resume reports nothing.
struct ResumeOnExit {
  taskscheduler::TaskScheduler& scheduler;
  const base::Context& ctx;
  ~ResumeOnExit() { (void)scheduler.ResumeAll(ctx); }
};

// Clears a flag on every way out of a scope.
struct ClearOnExit {
  std::atomic<bool>& flag;
  ~ClearOnExit() { flag.store(false); }
};

}  // namespace datatransfer::taskmanager
