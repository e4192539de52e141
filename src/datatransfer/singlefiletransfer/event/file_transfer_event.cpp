/*
 * Sums the speeds of the unfinished parts on demand; each call with a sampler set also records a
 * new sample in it.
 */
#include "datatransfer/singlefiletransfer/event/file_transfer_event.h"

namespace datatransfer::singlefiletransfer::event {

int64_t FileTransferEvent::GetSpeed() {
  int64_t sum = 0;
  ProgressingPartMap.Range([&](int64_t, const model::PartPtr& p) {
    if (p && !p->Completed) sum += p->Speed;
    return true;
  });
  if (!SpeedSampling) return 0;
  SpeedSampling->AddNewSampling(sum);
  return SpeedSampling->GetSpeed();
}

}  // namespace datatransfer::singlefiletransfer::event
