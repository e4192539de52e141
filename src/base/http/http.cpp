#include "base/http/http.h"

#include <algorithm>
#include <cstdint>
#include <vector>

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

std::string_view ShownHeaderValue(std::string_view name, std::string_view value) {
  return IsCredentialHeader(name) || EqualFold(name, "set-cookie") ? kMask : value;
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

Result<int64_t> Response::ReadTo(const BodySink& sink) {
  std::vector<char> buf(256 * 1024);
  int64_t total = 0;
  for (;;) {
    auto n = Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return total;
    if (Error e = sink(buf.data(), *n)) {
      Close();
      return Fail(e);
    }
    total += static_cast<int64_t>(*n);
  }
}

Result<std::string> Response::ReadAll(size_t limit) {
  std::string out;
  if (Error err = ReadAllInto(out, limit)) return Fail(err);
  return out;
}

Error Response::ReadAllInto(std::string& out, size_t limit) {
  // The body is read into the string's own storage, one byte beyond the limit at most: that
  // byte tells a body of exactly `limit` bytes from a longer one.
  constexpr size_t kStep = 64 * 1024;
  const size_t most = limit == SIZE_MAX ? limit : limit + 1;
  out.clear();
  for (;;) {
    const size_t want = std::min(kStep, most - out.size());
    const size_t old = out.size();
    out.resize(old + want);
    auto n = Read(out.data() + old, want);
    if (!n) {
      out.resize(old);
      return n.error();
    }
    out.resize(old + *n);
    if (*n == 0) return {};
    if (out.size() > limit) {
      Close();
      return Wrapf(ErrBodyTooLarge, "reading the response body: more than {} bytes", limit);
    }
  }
}

}  // namespace base::http
