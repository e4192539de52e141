#include "credentials/request/common_request.h"

#include "base/text/text.h"
#include "credentials/utils/utils.h"

namespace credentials::request {

namespace {

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

CommonRequest NewCommonRequest() { return CommonRequest{}; }

std::string CommonRequest::BuildURL() {
  queries_ = "/?" + utils::GetURLFormedMap(QueryParams);
  return base::text::ToLower(Scheme) + "://" + Domain + queries_;
}

// The token service rebuilds this text from the query it receives: the query form-encoded with
// spaces as %20, '*' as %2A and '~' bare (RFC 3986 style), then the whole of it encoded once
// more, behind the method and the encoded path "/". The URL itself keeps spaces as '+'.
std::string CommonRequest::BuildStringToSign() const {
  std::string canonical = utils::GetURLFormedMap(QueryParams);
  replaceAll(canonical, "+", "%20");
  replaceAll(canonical, "*", "%2A");
  replaceAll(canonical, "%7E", "~");
  return Method + "&%2F&" + base::text::QueryEscape(canonical);
}

}  // namespace credentials::request
