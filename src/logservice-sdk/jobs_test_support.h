// Checks shared by the tests of the job families.
#pragma once

#include <cstdint>
#include <string>

#include "base/error/error.h"

namespace logservicesdk::testing {

// `err` is the service's error record with exactly these fields.
void ExpectServiceError(const base::Error& err, int32_t httpCode, const std::string& code,
                        const std::string& message, const std::string& requestID);
// `err` is a client error (status -1, "ClientError") whose message holds `part`.
void ExpectClientError(const base::Error& err, const std::string& part = "");

}  // namespace logservicesdk::testing
