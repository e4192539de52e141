// The hosting client of a (domain, user) pair over the generated hosting-service client: the
// registry's default maker. Each operation is one attempt of the generated client's plain form.
#pragma once

#include <memory>
#include <utility>

#include "base/error/error.h"
#include "zel/zelclient/hosting_client.h"

namespace hostingsdk::client {
class Client;
}

namespace zel::zelclient {

// Builds and initialises the client with the pair's domain, endpoint, protocol, token and user
// agent; returned also when its initialisation failed, with that error.
std::pair<std::shared_ptr<HostingClient>, base::Error> NewSdkHostingClient(
    const HostingConfig& config);

// The generated client behind a client that NewSdkHostingClient made; null for another kind.
std::shared_ptr<hostingsdk::client::Client> SdkClientOf(
    const std::shared_ptr<HostingClient>& client);

}  // namespace zel::zelclient
