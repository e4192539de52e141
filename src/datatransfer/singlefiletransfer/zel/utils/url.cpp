/*
 * Works out when a presigned URL stops being usable and cuts queries and user information out of
 * URLs or of text that contains them. The expiry overloads without an explicit time obtain the
 * current one and pass it to the overload that parses, so the fallback is relative to that moment.
 * StripURLQueries finds the URLs in a text and hands each to URLWithoutQuery. The functions share
 * no mutable state.
 */
#include "datatransfer/singlefiletransfer/zel/utils/url.h"

#include <re2/re2.h>

#include <charconv>
#include <chrono>

#include "base/time/time.h"

namespace datatransfer::singlefiletransfer::zel::utils {

namespace {

// Presigned URLs carry their expiry in seconds since the epoch; without it storage grants this.
constexpr int64_t kDefaultExpirySeconds = 600;

// The pattern is compiled once, on first use, and never destroyed, so the reference stays valid
// even during static destruction.
const RE2& expiresPattern() {
  // Greedy: the last "x-ymt-expires=" of the URL counts.
  static const RE2* re = new RE2(R"(^.*x-ymt-expires=(\d+).*)");
  return *re;
}

bool isURLEnd(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '`';
}

}  // namespace

model::Time GetDownloadUrlExpireTime(std::string_view url) {
  return GetDownloadUrlExpireTime(url, model::Time::Now());
}

model::Time GetDownloadUrlExpireTime(std::string_view url, model::Time now) {
  std::string digits;
  if (RE2::FullMatch(url, expiresPattern(), &digits)) {
    int64_t secs = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
    // Digits too large for int64_t give an error code here and fall through to the default expiry.
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      return model::Time::Local(base::UnixTime{secs, 0});
    }
  }
  model::Time t = now;
  t.instant.seconds += kDefaultExpirySeconds;
  return t;
}

model::Time GetDownloadUrlExpireTime(std::string_view url, const base::Clock& clock) {
  return GetDownloadUrlExpireTime(url, model::Time::Local(base::FromSysTime(clock.Now())));
}

bool ExpiresWithin(const model::Time& expire, std::chrono::seconds margin, const model::Time& now) {
  base::UnixTime refreshAt = expire.instant;
  refreshAt.seconds -= margin.count();
  // Strict comparison: with expiry 1000 and margin 60, now = 940 gives false and 941 gives true.
  return now.instant > refreshAt;
}

bool UrlExpiresSoon(const model::Time& expire, const base::Clock& clock) {
  return ExpiresWithin(expire, kUrlRefreshMargin,
                       model::Time::Local(base::FromSysTime(clock.Now())));
}

std::string URLWithoutQuery(std::string_view url) {
  size_t cut = url.find_first_of("?#");
  // Cutting first keeps a "://" or '@' inside the query from being taken for the authority;
  // without '?' or '#' the whole URL stays.
  std::string_view head = url.substr(0, cut);
  // Drop user information between "//" and the first "@" of the authority.
  size_t scheme = head.find("://");
  if (scheme != std::string_view::npos) {
    size_t authStart = scheme + 3;
    size_t authEnd = head.find('/', authStart);
    std::string_view authority =
        head.substr(authStart, authEnd == std::string_view::npos ? std::string_view::npos
                                                                 : authEnd - authStart);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      return std::string(head.substr(0, authStart)) + std::string(head.substr(authStart + at + 1));
    }
  }
  return std::string(head);
}

std::string StripURLQueries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t p = text.find("http", i);
    if (p == std::string_view::npos) break;
    std::string_view rest = text.substr(p);
    size_t schemeLen = rest.starts_with("https://") ? 8 : rest.starts_with("http://") ? 7 : 0;
    if (schemeLen == 0) {
      // Copying through "http" moves the scan forward, so a bare "http" cannot stall the loop.
      out.append(text.substr(i, p + 4 - i));
      i = p + 4;
      continue;
    }
    size_t end = p;
    while (end < text.size() && !isURLEnd(text[end])) ++end;
    out.append(text.substr(i, p - i));
    out.append(URLWithoutQuery(text.substr(p, end - p)));
    i = end;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

}  // namespace datatransfer::singlefiletransfer::zel::utils
