// The span a worker opens for each task it takes, ended on every way out.
#pragma once

#include <string>
#include <string_view>

#include "base/context/context.h"
#include "datatransfer/utils/utils.h"
#include "platform/trace/trace.h"

namespace datatransfer::taskmanager::worker {

struct TaskSpan {
  TaskSpan(const base::Context& parent, std::string_view name, const std::string& taskID,
           const std::string& parentTaskID) {
    std::tie(ctx, span) = utils::Start(parent, name);
    span->SetAttribute("TaskID", taskID);
    span->SetAttribute("ParentTaskID", parentTaskID);
  }
  ~TaskSpan() { span->End(); }
  TaskSpan(const TaskSpan&) = delete;
  TaskSpan& operator=(const TaskSpan&) = delete;

  base::Context ctx;
  platform::trace::SpanPtr span;
};

}  // namespace datatransfer::taskmanager::worker
