// The hosting-service REST client of one domain, in which files are addressed by drive or share
// and path: the shared client core (vik-core/client_core.h: endpoint, protocol, path prefix, user
// agent, credentials, one snapshot per attempt) over the generated hosting operations. The
// account operations send to the domain's authentication host (AuthHost), the others to its API
// host, which is the drive service's.
#pragma once

#include <memory>
#include <utility>

#include "base/error/error.h"
#include "hosting-sdk/client/client_operations.h"
#include "hosting-sdk/client/hosts.h"
#include "hosting-sdk/client/models.h"
#include "vik-core/client_core.h"

// Instantiated once, in client.cpp.
extern template class vikcore::ClientCore<hostingsdk::client::Config,
                                          hostingsdk::client::ClientOperations>;

namespace hostingsdk::client {

// SetExpireTime reports an expiry text that is not an RFC 3339 time (and keeps the old expiry).
class Client final : public vikcore::ClientCore<Config, ClientOperations> {};

// A new client, filled by Init; returned even when Init failed, as far as Init got.
std::pair<std::shared_ptr<Client>, base::Error> NewClient(Config* config);

}  // namespace hostingsdk::client
