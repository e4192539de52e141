/*
 * Computes each wait from the current interval and only then grows that interval, so MaxInterval
 * limits the interval and not the jittered wait.
 */
#include "platform/backoff/backoff.h"

#include <algorithm>
#include <mutex>
#include <random>

namespace platform::backoff {

namespace {

double processRandom() {
  static std::mutex mu;  // guards gen
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

ExponentialBackOff::ExponentialBackOff(Settings settings, std::function<double()> random,
                                       const base::Clock* clock)
    : settings_(settings),
      random_(random ? std::move(random) : std::function<double()>(&processRandom)),
      clock_(clock ? *clock : base::RealClock()) {
  Reset();
}

void ExponentialBackOff::Reset() {
  intervalMs_ = static_cast<double>(settings_.InitialInterval.count());
  start_ = clock_.SteadyNow();
}

std::optional<std::chrono::milliseconds> ExponentialBackOff::NextBackOff() {
  // The comparison is strict: at exactly MaxElapsedTime a wait is still given.
  if (settings_.MaxElapsedTime.count() > 0 &&
      clock_.SteadyNow() - start_ > settings_.MaxElapsedTime) {
    return std::nullopt;
  }
  double delta = settings_.RandomizationFactor * intervalMs_;
  // With the defaults the first interval of 500 has a delta of 250, so a draw of 0 gives 250 ms
  // and one near 1 just under 750.
  double wait = intervalMs_ - delta + random_() * (2 * delta);
  double maxMs = static_cast<double>(settings_.MaxInterval.count());
  intervalMs_ = std::min(intervalMs_ * settings_.Multiplier, maxMs);
  return std::chrono::milliseconds(static_cast<int64_t>(wait));
}

}  // namespace platform::backoff
