#include "base/http/http.h"

#include <algorithm>

#include "base/text/text.h"

namespace base::http {

using text::EqualFold;

std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

bool IsCredentialHeader(std::string_view name) {
  return EqualFold(name, "authorization") || EqualFold(name, "proxy-authorization") ||
         EqualFold(name, "cookie") || EqualFold(name, "x-ovm-security-token");
}

bool IsToken(std::string_view s) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

bool IsHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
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
