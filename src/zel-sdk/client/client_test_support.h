// Shared pieces of the client's tests: a client pointed at the fake drive service, and small
// reply builders.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "fakes/drive_service/fake_drive_service.h"
#include "vik-core/operation_test_support.h"
#include "zel-sdk/client/client.h"

namespace zelsdk::client::testing {

inline std::shared_ptr<Client> clientFor(const fakes::drive_service::FakeDriveService& fake,
                                         std::optional<std::string> token = "tok") {
  Config config;
  config.SetEndpoint(fake.host()).SetProtocol("http").SetDomainId("dom");
  if (token) config.SetAccessToken(*token);
  auto [client, err] = NewClient(&config);
  return client;
}

inline fakes::drive_service::Reply reply(
    int status, std::string body = "{}",
    std::vector<std::pair<std::string, std::string>> headers = {}) {
  return vikcore::testing::MakeReply(status, std::move(body), std::move(headers));
}

// A file ID that every file-ID rule of the requests accepts: 40 digits.
inline std::string fileId() { return std::string(40, '1'); }

}  // namespace zelsdk::client::testing
