/*
 * Sends commands that carry no body and passes on just their error, and narrows JSON numbers to
 * 64-bit integers.
 */
#include "logservice-sdk/job_calls.h"

#include <cmath>

namespace logservicesdk::jobcalls {

base::Error sendCommand(Client& client, std::string_view project, std::string method,
                        std::string uri) {
  auto reply =
      Send(client, project, makeCall(std::move(method), std::move(uri), HeaderSet::EmptyBody));
  if (!reply) return reply.error();
  return {};
}

std::optional<int64_t> truncatedInt64(const base::json::Value& v) {
  if (!v.IsNumber()) return std::nullopt;
  // Tried before the double, which would round whole numbers beyond 2^53.
  if (auto whole = v.AsInt64()) return whole;
  auto d = v.AsDouble();
  if (!d || !std::isfinite(*d)) return std::nullopt;
  // Cut before the range check: 2.9 gives 2, -2.9 gives -2.
  double t = std::trunc(*d);
  // -2^63 is the least value; 2^63 the first one beyond the range.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(t);
}

}  // namespace logservicesdk::jobcalls
