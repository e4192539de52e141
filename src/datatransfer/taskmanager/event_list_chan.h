// The queue of lists of progress records that each side of a task manager keeps and the
// facade hands out by action. Nothing in the engine sends to it or reads from it yet.
#pragma once

#include <cstddef>
#include <vector>

#include "base/sync/channel.h"
#include "datatransfer/singlefiletransfer/event/file_transfer_event.h"

namespace datatransfer::taskmanager {

using FileTransferEventList = std::vector<singlefiletransfer::event::FileTransferEvent>;
using EventListChan = base::Channel<FileTransferEventList>;
inline constexpr size_t kEventListChanCapacity = 10;

}  // namespace datatransfer::taskmanager
