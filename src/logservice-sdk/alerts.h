// Alerts beyond their records: the named severities and the alert's own JSON form, the one in
// which the service takes an alert.
#pragma once

#include <cstdint>
#include <string>

#include "base/error/error.h"
#include "logservice-sdk/models/alerts.h"

namespace logservicesdk {

// The named values of a severity; any other number passes through unchanged.
namespace Severity {
inline constexpr int64_t Report = 2;
inline constexpr int64_t Low = 4;
inline constexpr int64_t Medium = 6;
inline constexpr int64_t High = 8;
inline constexpr int64_t Critical = 10;
}  // namespace Severity

// The alert as the service takes it: an object of exactly "configuration", "description",
// "displayName", "name", "schedule", "state", "status" and "type" ("Alert"), in that order;
// an unset configuration or schedule is null. The times the service sets are never written.
base::Result<std::string> MarshalJSON(const Alert& alert);

}  // namespace logservicesdk
