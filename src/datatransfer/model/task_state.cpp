#include "datatransfer/model/task_state.h"

#include <array>

namespace datatransfer::model {

std::string_view String(TaskState state) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "Waiting", "CheckSum", "Processing", "Fail", "Completed", "Retry", "Canceled"};
  if (state < 0 || state >= static_cast<int64_t>(kNames.size())) return {};
  return kNames[static_cast<size_t>(state)];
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
