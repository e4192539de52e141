// The bearer credential of a REST client: an access token with its expiry, and what it takes to
// refresh it at the service's token path (refresh token, client ID and secret, endpoint,
// domain). GetAccessToken refreshes the token when its expiry is at most 5 seconds away.
//
// Locks. One package-wide lock serialises token refreshes: GetAccessToken holds it from its
// test of the expiry to the end of a refresh, across the network exchange, so while any
// credential refreshes every other GetAccessToken of the process waits. Each credential also
// guards its own fields with a mutex that is held only while they are copied or replaced, so
// the accessors never wait for a refresh and every read is a consistent snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "vik/request.h"

namespace zelcredentials::service {

struct Config {
  std::optional<std::string> AccessToken{};
  std::optional<std::string> RefreshToken{};
  // Host to refresh at; absent or empty: DomainId, ".", DefaultApiHost().
  std::optional<std::string> Endpoint{};
  std::optional<std::string> DomainId{};
  std::optional<std::string> ClientId{};
  std::optional<std::string> ClientSecret{};
  // Expiry of the access token, RFC 3339.
  std::optional<std::string> ExpireTime{};
};

// The drive service's API host name that follows the domain ID when a credential has no
// endpoint. A deployment setting: set it at start-up, before the first refresh.
inline constexpr std::string_view kDefaultApiHost = "api.zel.example";
std::string DefaultApiHost();
void SetDefaultApiHost(std::string host);

class AccessTokenCredential {
 public:
  // One consistent view of the credential's fields.
  struct State {
    std::optional<std::string> AccessToken;
    std::optional<std::string> RefreshToken;
    std::optional<std::string> Endpoint;
    std::optional<std::string> DomainId;
    std::optional<std::string> ClientId;
    std::optional<std::string> ClientSecret;
    // Seconds since 1970-01-01T00:00:00Z; absent: unknown, and the token is never refreshed.
    std::optional<int64_t> ExpireTime;
    // The RFC 3339 text ExpireTime was made from.
    std::optional<std::string> ExpireTimeRaw;
  };

  AccessTokenCredential() = default;
  explicit AccessTokenCredential(State state) : state_(std::move(state)) {}
  AccessTokenCredential(const AccessTokenCredential&) = delete;
  AccessTokenCredential& operator=(const AccessTokenCredential&) = delete;

  // Parses an RFC 3339 text (absent counts as empty); on success sets ExpireTime (whole
  // seconds) and ExpireTimeRaw together, on failure returns the parser's error and changes
  // nothing.
  base::Error SetExpireTime(const std::optional<std::string>& expireTime);
  std::optional<std::string> GetExpireTime() const;
  void SetRefreshToken(std::optional<std::string> token);
  std::optional<std::string> GetRefreshToken() const;
  void SetAccessToken(std::optional<std::string> token);

  // The token to use now. When the expiry is known and at most 5 seconds away and a refresh
  // token is present, the token pair is refreshed first; a refresh that fails gives its error
  // (the credential keeps its values), one that yields an empty token gives the empty text and
  // no error. Without a refresh: the stored token, absent when none was set.
  base::Result<std::optional<std::string>> GetAccessToken();

  State Snapshot() const;

  // True when ExpireTime is known and at most 5 seconds ahead of now (or past).
  bool needUpdateCredential() const;

 private:
  // Guards state_; never held across a refresh exchange.
  mutable std::mutex mu_;
  State state_;
};

// Makes a credential from the configuration; when ExpireTime is present (even empty) it is set
// with SetExpireTime, whose error is returned next to the credential.
std::pair<std::shared_ptr<AccessTokenCredential>, base::Error> NewAccessTokenCredential(
    const Config& config);

// An absent credential gives the empty text and no error.
base::Result<std::optional<std::string>> GetAccessToken(AccessTokenCredential* credential);

struct RefreshedToken {
  std::string AccessToken;
  std::string RefreshToken;
  std::string ExpireTimeRaw;
  int64_t ExpireTime = 0;
};

// One exchange of the refresh token for a new token pair at "/v2/oauth/token" (form body,
// connect limit 10 s, whole-exchange limit 50 s). Every failure also goes to
// RefreshFailCallbackFn; a reply read successfully goes to RefreshCallbackFn.
base::Result<RefreshedToken> refreshAccessToken(const std::string& endpoint,
                                                const std::string& domainId,
                                                const std::string& refreshToken,
                                                const std::string& clientId,
                                                const std::string& clientSecret);

// The current time in GMT, RFC 1123 form with the zone "GMT": "Tue, 05 Mar 2024 08:09:10 GMT".
std::string getRFC2616Date();

// Replaceable process-wide functions. Set them at start-up only (tests do); they are read
// with the package lock held, on the thread that called GetAccessToken, and must not call it.
//
// After each refresh reply that was read: (refresh token, access token, expiry text).
extern std::function<void(const std::string&, const std::string&, const std::string&)>
    RefreshCallbackFn;
// With the error of each failed refresh.
extern std::function<void(const base::Error&)> RefreshFailCallbackFn;
// Receives the result of the refresh exchange and returns the one used in its place.
extern std::function<base::Result<vik::Response>(base::Result<vik::Response>)> hookdo;
// The clock of the expiry test and of the refresh's date header.
extern std::function<std::chrono::system_clock::time_point()> hookNow;

}  // namespace zelcredentials::service
