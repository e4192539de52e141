// The reply of one exchange of the credentials library, read whole.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/http/http.h"

namespace credentials::response {

// Reads the whole reply body. Default: Response::ReadAll. Replace only before any use.
extern std::function<base::Result<std::string>(base::http::Response&)> hookReadAll;

class CommonResponse {
 public:
  // Reads the whole body (through hookReadAll) and closes the reply on every way out. On success
  // fills status, headers and body; on a read error returns it and fills nothing.
  base::Error ParseFromHTTPResponse(base::http::Response& reply);

  int GetHTTPStatus() const { return httpStatus_; }
  // Header name as received to its values, in the order received.
  const std::map<std::string, std::vector<std::string>>& GetHTTPHeaders() const {
    return httpHeaders_;
  }
  // The body as text and as bytes: one buffer, two views.
  const std::string& GetHTTPContentString() const { return httpContent_; }
  const std::string& GetHTTPContentBytes() const { return httpContent_; }

 private:
  int httpStatus_ = 0;
  std::map<std::string, std::vector<std::string>> httpHeaders_;
  std::string httpContent_;
};

}  // namespace credentials::response
