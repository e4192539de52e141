// The access-key credential a REST client signs its requests with.
#pragma once

#include <string>

#include "base/error/error.h"

namespace credentials {

// Every method returns a copy for the caller to keep; a kind without such a value returns the
// empty text. Only the session kinds fail, and only while fetching their keys. Safe to call from
// any number of threads.
class Credential {
 public:
  virtual ~Credential() = default;
  virtual base::Result<std::string> GetAccessKeyId() = 0;
  virtual base::Result<std::string> GetAccessKeySecret() = 0;
  virtual std::string GetBearerToken() = 0;
  virtual base::Result<std::string> GetSecurityToken() = 0;
  // The kind's name, as in Config::Type.
  virtual std::string GetType() = 0;
};

}  // namespace credentials
