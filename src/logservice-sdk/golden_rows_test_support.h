// Short forms of the golden rows of the project-level families: a request with the bare
// headers and no body, or one with a JSON body, the JSON body headers and deflate.
#pragma once

#include <functional>
#include <string>

#include "logservice-sdk/manage_test_support.h"

namespace logservicesdk::testing {

inline constexpr const char* kProjectHost = "proj.logs.test";

inline GoldenRow BareRow(std::string name, std::function<base::Error(Client&)> call,
                         std::string method, std::string target) {
  return GoldenRow{.name = std::move(name),
                   .call = std::move(call),
                   .method = std::move(method),
                   .host = kProjectHost,
                   .target = std::move(target)};
}

inline GoldenRow BodyRow(std::string name, std::function<base::Error(Client&)> call,
                         std::string method, std::string target, std::string body) {
  GoldenRow row = BareRow(std::move(name), std::move(call), std::move(method), std::move(target));
  row.headers = HeaderSet::JSONBody;
  row.deflate = true;
  row.body = std::move(body);
  return row;
}

}  // namespace logservicesdk::testing
