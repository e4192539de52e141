/*
 * Turns states and actions into their texts, and action texts back into values. State texts come
 * from a table indexed by the state's number, which the compiler checks, so a lookup needs no
 * search.
 */
#include "datatransfer/model/task_state.h"

#include <array>

namespace datatransfer::model {

namespace {

struct StateName {
  TaskState state;
  std::string_view name;
};

// Each state's text, at the state's own value. A new state goes into the enum and here.
constexpr std::array kStateNames = {
    StateName{TaskStateNew, "Waiting"},           StateName{TaskStateCheckSum, "CheckSum"},
    StateName{TaskStateProcessing, "Processing"}, StateName{TaskStateFail, "Fail"},
    StateName{TaskStaCompleted, "Completed"},     StateName{TaskStateRetry, "Retry"},
    StateName{TaskStateCanceled, "Canceled"},
};

constexpr bool eachAtItsValue() {
  for (size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i].state != static_cast<int64_t>(i)) return false;
  }
  return true;
}
static_assert(eachAtItsValue(), "a state's text sits at the state's value");
// The check above would pass a table cut short: without its Canceled entry, indexes 0 to 5 still
// match.
static_assert(kStateNames.back().state == TaskStateCanceled, "the last state has its text");

}  // namespace

std::string_view String(TaskState state) {
  // Tested before the cast, since -1 would become a huge index; 7 is past the end and gives the
  // empty text.
  if (state < 0 || state >= static_cast<int64_t>(kStateNames.size())) return {};
  return kStateNames[static_cast<size_t>(state)].name;
}

std::string_view String(TransferAction action) {
  switch (action) {
    case ActionUpload:
      return "upload";
    case ActionDownload:
      return "download";
  }
  return {};
}

TransferAction GetTransferAction(std::string_view text) {
  if (text == "upload") return ActionUpload;
  if (text == "download") return ActionDownload;
  return TransferAction{0};
}

}  // namespace datatransfer::model
