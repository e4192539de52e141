/*
 * Supplies the real clock, one shared object that reads the standard clocks, and a fake one whose
 * wall and steady times are stored values, read and changed under one mutex.
 */
#include "base/time/clock.h"

namespace base {

namespace {

class RealClockImpl final : public Clock {
 public:
  SystemTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& RealClock() {
  // Never destroyed: threads that outlive the static objects at exit (log producers) still
  // read it.
  static const RealClockImpl& clock = *new RealClockImpl;
  return clock;
}

// Steady time starts an hour after its epoch, so points up to an hour earlier are not negative.
FakeClock::FakeClock(SystemTime start) : now_(start), steady_(std::chrono::hours(1)) {}

FakeClock::SystemTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

FakeClock::SteadyTime FakeClock::SteadyNow() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  // The cast cuts toward zero: with microsecond ticks, 1500ns adds 1µs.
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

void FakeClock::SetNow(SystemTime t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

}  // namespace base
