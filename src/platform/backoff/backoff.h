// Exponential back-off with jitter, as the system's retry loops use it: each interval is drawn
// at random within ±RandomizationFactor of the current one, which then grows by Multiplier up
// to MaxInterval; once MaxElapsedTime has passed since the start (Reset), NextBackOff gives
// Stop. Defaults: 500 ms, 0.5, 1.5, 60 s, 15 minutes.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/time/clock.h"

namespace platform::backoff {

struct Settings {
  std::chrono::milliseconds InitialInterval{500};
  double RandomizationFactor = 0.5;
  double Multiplier = 1.5;
  std::chrono::milliseconds MaxInterval{60'000};
  std::chrono::milliseconds MaxElapsedTime{15 * 60'000};  // 0: never stop
};

class ExponentialBackOff {
 public:
  // `random` gives numbers in [0, 1) (empty: a process-wide generator); `clock` measures the
  // elapsed time (none: the real clock).
  explicit ExponentialBackOff(Settings settings = {}, std::function<double()> random = {},
                              const base::Clock* clock = nullptr);

  // Starts over: the first interval again, the elapsed time from now.
  void Reset();
  // The next wait, or nullopt once MaxElapsedTime has passed.
  std::optional<std::chrono::milliseconds> NextBackOff();

 private:
  Settings settings_;
  std::function<double()> random_;
  const base::Clock& clock_;
  double intervalMs_;
  base::Clock::SteadyTime start_;
};

}  // namespace platform::backoff
