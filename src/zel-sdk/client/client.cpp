#include "zel-sdk/client/client.h"

template class vikcore::ClientCore<zelsdk::client::Config, zelsdk::client::ClientOperations>;

namespace zelsdk::client {

// The API host is the one the access-token credential refreshes at, so both share a setting.
std::string ApiHost() { return zelcredentials::service::DefaultApiHost(); }
void SetApiHost(std::string host) { zelcredentials::service::SetDefaultApiHost(std::move(host)); }

base::Error Client::SetExpireTime(const std::optional<std::string>& expireTime) {
  // A text that does not parse keeps the earlier expiry; the client reports no error.
  (void)ClientCore::SetExpireTime(expireTime);
  return {};
}

std::pair<std::shared_ptr<Client>, base::Error> NewClient(Config* config) {
  auto client = std::make_shared<Client>();
  base::Error err = client->Init(config);
  return {std::move(client), std::move(err)};
}

}  // namespace zelsdk::client
