/*
 * Copies an HTTP reply into a CommonResponse: the body first, then the status and headers.
 */
#include "credentials/response/common_response.h"

namespace credentials::response {

std::function<base::Result<std::string>(base::http::Response&)> hookReadAll =
    [](base::http::Response& reply) { return reply.ReadAll(); };

base::Error CommonResponse::ParseFromHTTPResponse(base::http::Response& reply) {
  auto body = hookReadAll(reply);
  // Closing comes before the error check, so a failed read cannot skip it.
  reply.Close();
  if (!body) return body.error();
  httpStatus_ = reply.status_code;
  httpHeaders_.clear();
  for (const auto& h : reply.headers) httpHeaders_[h.name].push_back(h.value);
  httpContent_ = std::move(*body);
  return {};
}

}  // namespace credentials::response
