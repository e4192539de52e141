/*
 * Hands out a stored bearer token and, when its expiry is close, trades the refresh token for a
 * new pair over HTTPS. GetAccessToken works on a copy of the fields, gives the copied values to
 * refreshAccessToken and writes the four changed fields back in one step, and only when both new
 * tokens are non-empty. refreshAccessToken touches no credential: it builds the form, sends it,
 * checks the reply and reports the outcome to one of the two callbacks. refreshMutex is taken
 * first; mu_ and apiHostMutex are taken under it for short copies or assignments and are not
 * nested in each other.
 */
#include "zel-credentials/service/access_token_credential.h"

#include "base/json/parser.h"
#include "base/text/text.h"
#include "base/time/time.h"

namespace zelcredentials::service {

// The default is a lambda that does nothing, not an empty std::function: the calls are made
// without a test, and an empty std::function throws std::bad_function_call.
std::function<void(const std::string&, const std::string&, const std::string&)> RefreshCallbackFn =
    [](const std::string&, const std::string&, const std::string&) {};
std::function<void(const base::Error&)> RefreshFailCallbackFn = [](const base::Error&) {};
// The exchange is an argument of the hook, so it has already run when the hook is called; a
// replacement can change the result but cannot stop the request.
std::function<base::Result<vik::Response>(base::Result<vik::Response>)> hookdo =
    [](base::Result<vik::Response> result) { return result; };
std::function<std::chrono::system_clock::time_point()> hookNow = [] {
  return std::chrono::system_clock::now();
};

namespace {

// Serialises token refreshes of every credential of the process (see the header).
std::mutex refreshMutex;

// Guards defaultApiHost.
std::mutex apiHostMutex;
std::string defaultApiHost(kDefaultApiHost);

constexpr int64_t kRefreshWindowSeconds = 5;
constexpr int64_t kConnectTimeoutMs = 10000;
constexpr int64_t kReadTimeoutMs = 50000;

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(hookNow().time_since_epoch()).count();
}

// The limit is inclusive and counts whole seconds. With expiry 1000, a clock at 995 gives 5 and
// true, while 994.9 counts as 994, gives 6 and false. An unknown expiry gives false.
bool expiresSoon(const std::optional<int64_t>& expireTime) {
  return expireTime && *expireTime - nowSeconds() <= kRefreshWindowSeconds;
}

// Seconds since 1970 of an RFC 3339 text; a fraction of a second is dropped.
base::Result<int64_t> parseExpiry(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  if (!t) return base::Fail(t.error());
  return t->seconds;
}

// A member of the token reply: a text, or empty when missing or null.
base::Result<std::string> textMember(const base::json::Value& reply, std::string_view key) {
  const base::json::Value* v = reply.Find(key);
  // An empty token later makes GetAccessToken give an empty text without error, whereas an empty
  // expiry makes parseExpiry fail.
  if (v == nullptr || v->IsNull()) return std::string();
  if (!v->IsString()) {
    return base::Fail(base::Errorf("token reply: member \"{}\" is not a text", key));
  }
  return v->text();
}

// Returns the error it reports, so a failing path of refreshAccessToken can notify and return in
// one expression.
base::Error refreshFailed(base::Error err) {
  RefreshFailCallbackFn(err);
  return err;
}

}  // namespace

std::string DefaultApiHost() {
  std::lock_guard lock(apiHostMutex);
  return defaultApiHost;
}

void SetDefaultApiHost(std::string host) {
  std::lock_guard lock(apiHostMutex);
  defaultApiHost = std::move(host);
}

base::Error AccessTokenCredential::SetExpireTime(const std::optional<std::string>& expireTime) {
  const std::string text = expireTime.value_or(std::string());
  auto seconds = parseExpiry(text);
  if (!seconds) return seconds.error();
  // Parsing is finished by now, so mu_ covers just the two assignments, and Snapshot cannot pair
  // the seconds of one text with the raw form of another.
  std::lock_guard lock(mu_);
  state_.ExpireTime = *seconds;
  state_.ExpireTimeRaw = text;
  return base::Error();
}

std::optional<std::string> AccessTokenCredential::GetExpireTime() const {
  std::lock_guard lock(mu_);
  return state_.ExpireTimeRaw;
}

void AccessTokenCredential::SetRefreshToken(std::optional<std::string> token) {
  std::lock_guard lock(mu_);
  state_.RefreshToken = std::move(token);
}

std::optional<std::string> AccessTokenCredential::GetRefreshToken() const {
  std::lock_guard lock(mu_);
  return state_.RefreshToken;
}

void AccessTokenCredential::SetAccessToken(std::optional<std::string> token) {
  std::lock_guard lock(mu_);
  state_.AccessToken = std::move(token);
}

AccessTokenCredential::State AccessTokenCredential::Snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Ignores the refresh token, so it can be true for a credential that GetAccessToken hands out
// without a refresh.
bool AccessTokenCredential::needUpdateCredential() const {
  return expiresSoon(Snapshot().ExpireTime);
}

base::Result<std::optional<std::string>> AccessTokenCredential::GetAccessToken() {
  // Must precede the expiry test: a caller that waited here then sees the expiry stored by the
  // refresh before it. Testing first would let two callers send the same refresh token.
  std::lock_guard refreshLock(refreshMutex);
  const State state = Snapshot();
  // Absent and empty refresh tokens are treated alike; past this line the optional is known to
  // hold a text, which the dereference below relies on.
  if (!expiresSoon(state.ExpireTime) || state.RefreshToken.value_or("").empty()) {
    return state.AccessToken;
  }

  auto refreshed = refreshAccessToken(state.Endpoint.value_or(""), state.DomainId.value_or(""),
                                      *state.RefreshToken, state.ClientId.value_or(""),
                                      state.ClientSecret.value_or(""));
  if (!refreshed) return base::Fail(refreshed.error());
  // Nothing is stored, the old expiry included, so the next call tries the refresh again.
  if (refreshed->AccessToken.empty() || refreshed->RefreshToken.empty()) {
    return std::optional<std::string>(std::string());
  }
  {
    // One lock for all four fields keeps a new token from being seen with the old expiry. The new
    // refresh token replaces the one just used, so the next refresh sends the new one.
    std::lock_guard lock(mu_);
    state_.AccessToken = refreshed->AccessToken;
    state_.RefreshToken = refreshed->RefreshToken;
    state_.ExpireTime = refreshed->ExpireTime;
    state_.ExpireTimeRaw = refreshed->ExpireTimeRaw;
  }
  return std::optional<std::string>(std::move(refreshed->AccessToken));
}

std::pair<std::shared_ptr<AccessTokenCredential>, base::Error> NewAccessTokenCredential(
    const Config& config) {
  AccessTokenCredential::State state;
  state.AccessToken = config.AccessToken;
  state.RefreshToken = config.RefreshToken;
  state.Endpoint = config.Endpoint;
  state.ClientId = config.ClientId;
  state.ClientSecret = config.ClientSecret;
  state.DomainId = config.DomainId;
  auto credential = std::make_shared<AccessTokenCredential>(std::move(state));
  base::Error err;
  // If the text does not parse, the credential is still returned, without an expiry, so
  // GetAccessToken gives its token and does not refresh.
  if (config.ExpireTime) err = credential->SetExpireTime(config.ExpireTime);
  return {std::move(credential), std::move(err)};
}

base::Result<std::optional<std::string>> GetAccessToken(AccessTokenCredential* credential) {
  if (credential == nullptr) return std::optional<std::string>(std::string());
  return credential->GetAccessToken();
}

base::Result<RefreshedToken> refreshAccessToken(const std::string& endpoint,
                                                const std::string& domainId,
                                                const std::string& refreshToken,
                                                const std::string& clientId,
                                                const std::string& clientSecret) {
  vik::Request request = vik::NewRequest();
  request.Protocol = "https";
  request.Method = "POST";
  request.Pathname = "/v2/oauth/token";
  // The client ID and secret travel in the body, and the two signature headers are constants: no
  // signature is computed here. With no endpoint, domain "d1" and the default API host give
  // "d1.api.zel.example".
  request.Headers = {
      {"date", getRFC2616Date()},
      {"content-type", "application/x-www-form-urlencoded"},
      {"accept", "application/json"},
      {"x-ovm-signature-method", "HMAC-SHA1"},
      {"x-ovm-signature-version", "1.0"},
      {"host", endpoint.empty() ? domainId + "." + DefaultApiHost() : endpoint},
  };
  // Each value is form-encoded, so a token holding '&', '+' or '=' reaches the service as
  // itself; tokens of unreserved characters are sent byte for byte.
  using base::text::QueryEscape;
  request.Body = vik::ToReader(
      "grant_type=refresh_token&refresh_token=" + QueryEscape(refreshToken) +
      "&client_id=" + QueryEscape(clientId) + "&client_secret=" + QueryEscape(clientSecret));

  // The package lock is held across this exchange, so it must not hang: bound it.
  const base::json::Value runtime(base::json::Object{
      {"connectTimeout", base::json::Value(kConnectTimeoutMs)},
      {"readTimeout", base::json::Value(kReadTimeoutMs)},
  });
  auto response = hookdo(vik::DoRequest(request, runtime));
  if (!response) return base::Fail(refreshFailed(response.error()));

  // Read before the status is tested, because for a status other than 200 the body becomes the
  // error text: a 401 with "invalid refresh token" fails with just that text.
  auto body = response->ReadBody();
  if (!body) return base::Fail(refreshFailed(body.error()));

  if (response->StatusCode != 200) return base::Fail(refreshFailed(base::NewError(*body)));

  auto reply = base::json::Parse(*body);
  if (!reply) return base::Fail(refreshFailed(base::Wrap(reply.error(), "token reply")));
  if (!reply->IsObject() && !reply->IsNull()) {
    return base::Fail(refreshFailed(base::NewError("token reply: not a JSON object")));
  }
  auto accessToken = textMember(*reply, "access_token");
  if (!accessToken) return base::Fail(refreshFailed(accessToken.error()));
  auto newRefreshToken = textMember(*reply, "refresh_token");
  if (!newRefreshToken) return base::Fail(refreshFailed(newRefreshToken.error()));
  auto expireText = textMember(*reply, "expire_time");
  if (!expireText) return base::Fail(refreshFailed(expireText.error()));

  // Makes the expiry compulsory: a reply with two good tokens but no expire_time ends here as a
  // failure.
  auto expireTime = parseExpiry(*expireText);
  if (!expireTime) return base::Fail(refreshFailed(expireTime.error()));

  // Runs before GetAccessToken stores anything, and also when a token is empty. It must stay above
  // the return, which moves the three texts away.
  RefreshCallbackFn(*newRefreshToken, *accessToken, *expireText);
  return RefreshedToken{.AccessToken = std::move(*accessToken),
                        .RefreshToken = std::move(*newRefreshToken),
                        .ExpireTimeRaw = std::move(*expireText),
                        .ExpireTime = *expireTime};
}

// Uses hookNow, so a replaced clock governs the date header and the expiry test alike.
std::string getRFC2616Date() { return base::FormatHTTPDate(base::FromSysTime(hookNow())); }

}  // namespace zelcredentials::service
