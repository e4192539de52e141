// The drive-service REST client of one domain: the shared client core (vik-core/client_core.h:
// endpoint, protocol, path prefix, user agent, credentials, one snapshot per attempt) over the
// generated drive-service operations.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error/error.h"
#include "vik-core/client_core.h"
#include "zel-sdk/client/client_operations.h"
#include "zel-sdk/client/hosts.h"
#include "zel-sdk/client/models.h"

// Instantiated once, in client.cpp.
extern template class vikcore::ClientCore<zelsdk::client::Config, zelsdk::client::ClientOperations>;

namespace zelsdk::client {

class Client final : public vikcore::ClientCore<Config, ClientOperations> {
 public:
  // Gives the access-token credential the expiry (RFC 3339); a text that does not parse
  // leaves the expiry unchanged. Never fails.
  base::Error SetExpireTime(const std::optional<std::string>& expireTime);
};

// A new client, filled by Init; returned even when Init failed, as far as Init got.
std::pair<std::shared_ptr<Client>, base::Error> NewClient(Config* config);

}  // namespace zelsdk::client
