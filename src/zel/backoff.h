// The exponential back-off between attempts of a retried call: the first interval 500 ms, each
// wait drawn at random within ±50% of the current interval, the interval growing by 1.5 after
// each wait up to 60 s. The wrapper's retries end by their attempt count, never by elapsed time.
#pragma once

#include <chrono>
#include <functional>

#include "platform/backoff/backoff.h"

namespace zel {

class ExponentialBackOff {
 public:
  // `random` gives numbers in [0, 1); empty: a process-wide generator.
  explicit ExponentialBackOff(std::function<double()> random = {});

  // The next wait: the first between 250 and 750 ms, the second between 375 and 1,125 ms.
  std::chrono::milliseconds NextBackOff();

  static constexpr std::chrono::milliseconds kInitialInterval{500};
  static constexpr double kRandomizationFactor = 0.5;
  static constexpr double kMultiplier = 1.5;
  static constexpr std::chrono::milliseconds kMaxInterval{60'000};

 private:
  platform::backoff::ExponentialBackOff backOff_;
};

}  // namespace zel
