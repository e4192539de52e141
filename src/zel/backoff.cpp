/*
 * Configures the platform back-off from the class constants and hands out its waits; each call to
 * NextBackOff moves the sequence on, so one object serves one series of attempts.
 */
#include "zel/backoff.h"

namespace zel {

namespace {

platform::backoff::Settings settings() {
  platform::backoff::Settings s;
  s.InitialInterval = ExponentialBackOff::kInitialInterval;
  s.RandomizationFactor = ExponentialBackOff::kRandomizationFactor;
  s.Multiplier = ExponentialBackOff::kMultiplier;
  s.MaxInterval = ExponentialBackOff::kMaxInterval;
  // Zero turns the time limit off. NextBackOff dereferences its result unchecked and relies on
  // this.
  s.MaxElapsedTime = std::chrono::milliseconds(0);
  return s;
}

}  // namespace

ExponentialBackOff::ExponentialBackOff(std::function<double()> random)
    : backOff_(settings(), std::move(random)) {}

std::chrono::milliseconds ExponentialBackOff::NextBackOff() {
  // Never stops: the elapsed-time limit is off.
  return *backOff_.NextBackOff();
}

}  // namespace zel
