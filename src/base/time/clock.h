// The clock that time-dependent logic reads, injectable so that tests can move time by hand.
#pragma once

#include <chrono>
#include <mutex>

namespace base {

class Clock {
 public:
  using SystemTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Wall-clock time, for time stamps and expiry times given by peers.
  virtual SystemTime Now() const = 0;
  // Monotonic time, for measuring intervals and scheduling.
  virtual SteadyTime SteadyNow() const = 0;
};

// The process's real clocks. Safe to use from any thread.
const Clock& RealClock();

// A clock that moves only when told to. Safe to use from any thread.
class FakeClock final : public Clock {
 public:
  // Starts at `start` wall time; steady time starts at an arbitrary fixed point.
  explicit FakeClock(SystemTime start = SystemTime(std::chrono::seconds(1'700'000'000)));

  SystemTime Now() const override;
  SteadyTime SteadyNow() const override;

  // Moves both clocks forward by `d` (d must not be negative).
  void Advance(std::chrono::nanoseconds d);
  // Sets the wall clock alone, as when the system time is changed; steady time stays.
  void SetNow(SystemTime t);

 private:
  mutable std::mutex mu_;  // guards now_ and steady_
  SystemTime now_;
  SteadyTime steady_;
};

}  // namespace base
