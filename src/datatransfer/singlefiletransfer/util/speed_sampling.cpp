/*
 * Each sample updates an integer average, which is then blended with that same sample into the
 * reported speed.
 */
#include "datatransfer/singlefiletransfer/util/speed_sampling.h"

namespace datatransfer::singlefiletransfer::util {

void SpeedSampling::AddNewSampling(int64_t speed) {
  if (length_ == 0) {
    avg_ = speed;
    length_ = 1;
    currentSpeed_ = static_cast<double>(speed);
    return;
  }
  // Integer arithmetic, truncated toward zero, as the speeds have always been averaged.
  if (length_ < cap_) {
    avg_ = (avg_ * length_ + speed) / (length_ + 1);
    ++length_;
  } else {
    // A full window weighs as `cap_` samples: cap 10, average 10 and a sample of 32 give 132 / 11
    // = 12.
    avg_ = (avg_ * cap_ + speed) / (cap_ + 1);
  }
  currentSpeed_ = static_cast<double>(speed) * smooth_ + (1 - smooth_) * static_cast<double>(avg_);
}

int64_t SpeedSampling::GetSpeed() const {
  if (length_ < 10) return 0;
  return static_cast<int64_t>(currentSpeed_);
}

}  // namespace datatransfer::singlefiletransfer::util
