// A smoothed transfer speed: a running average over a window of samples, blended with the
// newest sample.
#pragma once

#include <cstdint>

namespace datatransfer::singlefiletransfer::util {

class SpeedSampling {
 public:
  // `cap`: the averaging window (samples); `smooth`: the weight of the newest sample.
  SpeedSampling(int64_t cap, double smooth) : cap_(cap), smooth_(smooth) {}

  void AddNewSampling(int64_t speed);
  // The smoothed speed once 10 samples are in, 0 before.
  int64_t GetSpeed() const;
  int64_t Length() const { return length_; }

 private:
  int64_t cap_;
  int64_t length_ = 0;
  int64_t avg_ = 0;
  double smooth_;
  double currentSpeed_ = 0;
};

inline SpeedSampling NewSpeedSampling(int64_t cap, double smooth) {
  return SpeedSampling(cap, smooth);
}

}  // namespace datatransfer::singlefiletransfer::util
