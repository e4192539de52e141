/*
 * Pairs an instant with the local zone's UTC offset at that instant, so summer and winter times
 * may differ in offset.
 */
#include "datatransfer/model/time.h"

#include <chrono>
#include <ctime>

namespace datatransfer::model {

Time Time::Now() { return Local(base::FromSysTime(std::chrono::system_clock::now())); }

Time Time::Local(base::UnixTime t) {
  const std::time_t tt = static_cast<std::time_t>(t.seconds);
  std::tm local{};
  int32_t offset = 0;
  // If the conversion fails, the offset stays 0.
  if (localtime_r(&tt, &local) != nullptr) offset = static_cast<int32_t>(local.tm_gmtoff);
  return Time{t, offset};
}

}  // namespace datatransfer::model
