// Points in time as the task records keep them: an instant together with the UTC offset of the
// zone it was read in, so that a stored time keeps the zone it was written with.
#pragma once

#include <cstdint>

#include "base/time/time.h"

namespace datatransfer::model {

struct Time {
  // 0001-01-01T00:00:00Z, the zero time of a record that was never set.
  static constexpr int64_t kZeroSeconds = -62'135'596'800;

  base::UnixTime instant{kZeroSeconds, 0};
  int32_t utcOffset = 0;  // seconds east of UTC

  bool IsZero() const { return instant == base::UnixTime{kZeroSeconds, 0}; }

  // The current time in the process's local zone.
  static Time Now();
  // `t` in the process's local zone.
  static Time Local(base::UnixTime t);

  friend bool operator==(const Time&, const Time&) = default;
};

}  // namespace datatransfer::model
