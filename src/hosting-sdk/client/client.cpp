#include "hosting-sdk/client/client.h"

#include <string>

template class vikcore::ClientCore<hostingsdk::client::Config,
                                   hostingsdk::client::ClientOperations>;

namespace hostingsdk::client {

// The hosting operations use the drive service's API host, the one the access-token credential
// refreshes at: one setting serves all three.
std::string ApiHost() { return zelcredentials::service::DefaultApiHost(); }
void SetApiHost(std::string host) { zelcredentials::service::SetDefaultApiHost(std::move(host)); }

std::pair<std::shared_ptr<Client>, base::Error> NewClient(Config* config) {
  auto client = std::make_shared<Client>();
  base::Error err = client->Init(config);
  return {std::move(client), std::move(err)};
}

}  // namespace hostingsdk::client
