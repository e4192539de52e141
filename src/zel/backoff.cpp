#include "zel/backoff.h"

#include <algorithm>
#include <mutex>
#include <random>

namespace zel {

namespace {

double processRandom() {
  static std::mutex mu;  // guards gen
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

ExponentialBackOff::ExponentialBackOff(std::function<double()> random)
    : random_(random ? std::move(random) : std::function<double()>(&processRandom)),
      intervalMs_(static_cast<double>(kInitialInterval.count())) {}

std::chrono::milliseconds ExponentialBackOff::NextBackOff() {
  const double delta = kRandomizationFactor * intervalMs_;
  const double low = intervalMs_ - delta;
  const double wait = low + random_() * (2 * delta);
  intervalMs_ = std::min(intervalMs_ * kMultiplier, static_cast<double>(kMaxInterval.count()));
  return std::chrono::milliseconds(static_cast<int64_t>(wait));
}

}  // namespace zel
