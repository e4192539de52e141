#include "base/http/http.h"

#include <strings.h>

namespace base::http {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

bool IsCredentialHeader(std::string_view name) {
  return equalFold(name, "authorization") || equalFold(name, "proxy-authorization") ||
         equalFold(name, "cookie") || equalFold(name, "x-ovm-security-token");
}

Result<std::string> Response::ReadAll() {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace base::http
