// The rate limiter a part download accepts. No limiter is consulted today: speed limits are
// only stored and reported.
#pragma once

#include <cstdint>

#include "base/context/context.h"
#include "base/error/error.h"

namespace datatransfer::singlefiletransfer::ratelimiter {

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // Waits until `n` more bytes may pass, or the context ends.
  virtual base::Error WaitN(const base::Context& ctx, int64_t n) = 0;
};

}  // namespace datatransfer::singlefiletransfer::ratelimiter
