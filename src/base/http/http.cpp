#include "base/http/http.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>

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

std::string_view ShownHeaderValue(std::string_view name, std::string_view value) {
  return IsCredentialHeader(name) || equalFold(name, "set-cookie") ? kMask : value;
}

std::string ShownQuery(std::string_view text, bool is_query) {
  size_t start = text.find('?');
  if (start == std::string_view::npos) {
    if (!is_query) return std::string(text);
    start = 0;
  } else {
    ++start;
  }
  std::string out(text.substr(0, start));
  std::string_view query = text.substr(start);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos && eq + 1 < param.size()) {
      out.append(param.substr(0, eq + 1));
      out.append(kMask);
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    query.remove_prefix(amp + 1);
  }
  return out;
}

Result<size_t> Response::ReadFull(char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    auto n = Read(buf + got, len - got);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Result<std::string> Response::ReadAll(size_t limit) {
  // The body is read into the string's own storage, one byte beyond the limit at most: that
  // byte tells a body of exactly `limit` bytes from a longer one.
  constexpr size_t kStep = 64 * 1024;
  const size_t most = limit == SIZE_MAX ? limit : limit + 1;
  std::string out;
  for (;;) {
    const size_t want = std::min(kStep, most - out.size());
    const size_t old = out.size();
    out.resize(old + want);
    auto n = Read(out.data() + old, want);
    if (!n) return Fail(n.error());
    out.resize(old + *n);
    if (*n == 0) return out;
    if (out.size() > limit) {
      Close();
      return Fail(Wrapf(ErrBodyTooLarge, "reading the response body: more than {} bytes", limit));
    }
  }
}

}  // namespace base::http
