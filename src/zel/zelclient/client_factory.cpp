/*
 * Keeps one entry of token, expiry and two service clients per (domain ID, user ID) pair and warns
 * registered callbacks as a token nears its expiry. AddToken checks the domain ID, then the
 * expiry, then arms a timer and either updates the pair's entry or builds its clients. Lookups
 * copy the client pointers under a shared lock and run the callbacks after releasing it, as the
 * timer and a refused AddToken do. The callback list is replaced whole and not edited, so a list
 * taken under the lock can be walked without it. The free functions at the end forward to one
 * process-wide registry.
 */
#include "zel/zelclient/client_factory.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/log/core.h"
#include "base/time/time.h"
#include "vik/validate.h"
#include "zel-sdk/client/client.h"
#include "zel-sdk/client/hosts.h"
#include "zel-sdk/client/models.h"
#include "zel/zelerror/zelerror.h"

namespace zel::zelclient {

namespace {

// Guards alternativeAPIHost.
std::mutex settingsMu;
std::string alternativeAPIHost(kDefaultAlternativeAPIHost);

// What follows the scheme, its colon and its two slashes.
const RE2& endpointRegex() {
  static const RE2 re("^https?://(.+)");
  return re;
}

// Exactly one of the two public API host names (points matched literally).
bool matchesZelEndPoint(const std::string& endpoint) {
  // Built anew on each call because either host name can change at run time. The names are quoted
  // so that a point matches only a point.
  const RE2 zelEndPointRegex(fmt::format("^{}$|^{}$", RE2::QuoteMeta(DefaultAPIHost()),
                                         RE2::QuoteMeta(AlternativeAPIHost())));
  return RE2::FullMatch(endpoint, zelEndPointRegex);
}

// The expiry as RFC 3339 with whole seconds and the local zone's offset ("Z" for UTC).
std::string expiryText(std::chrono::system_clock::time_point t) {
  // Fractions of a second are cut off, not rounded: an expiry at 10:00:00.9 is written as
  // 10:00:00.
  base::UnixTime u = base::FromSysTime(t);
  u.nanos = 0;
  return base::FormatRFC3339Nano(u, base::log::LocalUTCOffset(u));
}

// Fits NewClient, which takes a pointer, to the reference parameter of DriveClientMaker.
std::pair<std::shared_ptr<zelsdk::client::Client>, base::Error> makeDriveClient(
    zelsdk::client::Config& config) {
  return zelsdk::client::NewClient(&config);
}

}  // namespace

std::string DefaultAPIHost() { return zelsdk::client::ApiHost(); }

std::string AlternativeAPIHost() {
  std::lock_guard lock(settingsMu);
  // Returns a copy made while the lock is held; a reference could be read while
  // SetAlternativeAPIHost replaces the text.
  return alternativeAPIHost;
}

// Only later calls of normalizeEndpoint see the new name; entries already made keep the endpoint
// they were built with.
void SetAlternativeAPIHost(std::string host) {
  std::lock_guard lock(settingsMu);
  alternativeAPIHost = std::move(host);
}

std::string normalizeEndpoint(const std::string& domainID, const std::string& endPoint) {
  std::string endpoint = endPoint;
  // The result already carries the domain ID, so it is no longer a bare public host name and the
  // last step does not prefix it twice.
  if (endpoint.empty()) endpoint = fmt::format("{}.{}", domainID, DefaultAPIHost());
  std::string host;
  if (RE2::PartialMatch(endpoint, endpointRegex(), &host)) endpoint = host;
  if (matchesZelEndPoint(endpoint)) endpoint = fmt::format("{}.{}", domainID, endpoint);
  return endpoint;
}

tokenKey getTokenKey(std::string_view domainID, std::string_view userID) {
  return {std::string(domainID), std::string(userID)};
}

// The callback list starts empty rather than null, because registering and unregistering copy it
// through the pointer. Null is kept for lookup::toRun, where it means that no warning is due.
clientFactory::clientFactory(const base::Clock& clock, HostingClientMaker makeHosting,
                             DriveClientMaker makeDrive)
    : clock_(clock),
      expiredCallbacks(std::make_shared<const std::vector<std::pair<uint64_t, ExpiredFunc>>>()),
      makeHosting_(makeHosting ? std::move(makeHosting) : HostingClientMaker(&NewSdkHostingClient)),
      makeDrive_(makeDrive ? std::move(makeDrive) : DriveClientMaker(&makeDriveClient)),
      timers_([&clock] { return clock.SteadyNow(); }) {}

clientFactory::~clientFactory() = default;

// tokenDuration is negative, so subtracting it adds ten minutes. The comparison is strict: at
// 12:00:00 an expiry of 12:10:00 is still outside the window, and one of 12:09:59 is inside.
bool clientFactory::inWindow(std::chrono::system_clock::time_point expiry) const {
  // Now() + 10 min > expiry: the minutes go on the current time, so an expiry near the start
  // of the clock's range cannot overflow and wrap round into a fresh token.
  return clock_.Now() - tokenDuration > expiry;
}

// Must be called without mu_ held, since a callback may call the registry. A callback registered
// or removed during the loop changes a new list, not the one being walked.
void clientFactory::run(const Callbacks& callbacks, const std::string& domainID,
                        const std::string& userID) {
  if (!callbacks) return;
  for (const auto& [id, cb] : *callbacks) cb(domainID, userID);
}

clientFactory::lookup clientFactory::find(const std::string& domainID,
                                          const std::string& userID) const {
  const tokenKey key = getTokenKey(domainID, userID);
  std::shared_lock lock(mu_);
  auto it = tokenMap.find(key);
  if (it == tokenMap.end()) return {};
  // Copies the shared pointers, so the caller's clients stay alive if ClearToken removes the entry
  // right after the lock is released.
  lookup found{it->second.client, it->second.hostingClient, nullptr};
  if (inWindow(it->second.tokenExpiration)) found.toRun = expiredCallbacks;
  return found;
}

// The client is picked before the callbacks run. If a callback renews the token, AddToken updates
// this same client in place, so the caller gets it with the new token; if a callback clears the
// pair, the caller still gets the client.
std::shared_ptr<zelsdk::client::Client> clientFactory::GetClient(const std::string& domainID,
                                                                 const std::string& userID) {
  lookup found = find(domainID, userID);
  run(found.toRun, domainID, userID);
  return std::move(found.client);
}

std::shared_ptr<HostingClient> clientFactory::GetHostingModeClient(const std::string& domainID,
                                                                   const std::string& userID) {
  lookup found = find(domainID, userID);
  run(found.toRun, domainID, userID);
  return std::move(found.hostingClient);
}

void clientFactory::armTimer(std::chrono::system_clock::time_point expiry,
                             const std::string& domainID, const std::string& userID) {
  // The span until the warning time, measured on the wall clock, scheduled on the steady one;
  // a span that is not positive fires at once. Only called outside the window, so the span is
  // not negative; it is capped at a century, which keeps the due time (and the queue's waits)
  // inside the steady clock's range for an expiry at the far end of the wall clock's.
  constexpr std::chrono::steady_clock::duration kMaxSpan = std::chrono::hours(24 * 365 * 100);
  // An expiry 30 minutes away gives a span of 20 minutes.
  const auto span = std::min<std::chrono::steady_clock::duration>(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          expiry - (clock_.Now() - tokenDuration)),
      kMaxSpan);
  const tokenKey key = getTokenKey(domainID, userID);
  // The earlier token is gone: its warning would be about a token no one holds. A timer that
  // has begun to run cannot be held back; it only warns early of the pair.
  if (auto it = timerMap.find(key); it != timerMap.end()) timers_.Cancel(it->second);
  // The timer's function needs its own ID, which exists only once Schedule has returned, so both
  // share this box. The function reads it under mu_, which the caller of armTimer holds until the
  // ID is written; a timer that fires at once therefore waits and cannot see the initial 0.
  auto id = std::make_shared<base::TimerQueue::TimerId>(0);
  *id = timers_.Schedule(clock_.SteadyNow() + span, [this, key, id] {
    Callbacks callbacks;
    {
      std::unique_lock lock(mu_);
      // Taken when the timer fires, not when it was armed, so callbacks registered in between are
      // warned too.
      callbacks = expiredCallbacks;
      // A newer token may have put its own timer here while this one waited for the lock. Erasing
      // without comparing IDs would lose that timer, and a later AddToken could not cancel it.
      if (auto it = timerMap.find(key); it != timerMap.end() && it->second == *id) {
        timerMap.erase(it);
      }
    }
    run(callbacks, key.first, key.second);
  });
  timerMap[key] = *id;
}

base::Error clientFactory::AddToken(const std::string& domainID, const std::string& userID,
                                    const std::string& endPoint, const std::string& token,
                                    const std::string& refreshToken, const std::string& userAgent,
                                    std::chrono::system_clock::time_point tokenExpire) {
  // The domain ID goes into every request the clients make; one they would refuse is refused
  // here, before the pair's entry is looked at, so that no path stores it.
  zelsdk::client::Config probe;
  probe.DomainId = domainID;
  if (base::Error err = vik::Validate(probe)) return err;
  // Declared outside the locked block so that the callbacks can run after the lock is released.
  Callbacks refused;
  {
    std::unique_lock lock(mu_);
    if (inWindow(tokenExpire)) {
      refused = expiredCallbacks;
    } else {
      // Comes after the window check, so a refused token leaves the earlier token's timer armed.
      armTimer(tokenExpire, domainID, userID);
      const std::string expireText = expiryText(tokenExpire);
      const tokenKey key = getTokenKey(domainID, userID);

      // An existing entry keeps its clients and their endpoint; endPoint is not used on this path.
      // A new endpoint takes effect only after ClearToken has removed the entry.
      if (auto it = tokenMap.find(key); it != tokenMap.end()) {
        clientEntry& entry = it->second;
        entry.token = token;
        entry.tokenExpiration = tokenExpire;
        entry.refreshToken = refreshToken;
        // A maker may have returned a null client, and a client may have no credential, so both
        // are checked before a setter is called.
        const bool hasCredential = entry.client && entry.client->GetAccessTokenCredential();
        HostingClient* hosting = entry.hostingClient.get();
        const bool hostingCredential = hosting && hosting->HasAccessTokenCredential();
        if (hasCredential) {
          entry.client->SetAccessToken(token);
          (void)entry.client->SetExpireTime(expireText);
          if (hostingCredential) {
            hosting->SetAccessToken(token);
            hosting->SetExpireTime(expireText);
          }
        }
        // An empty refresh token is not passed to the clients, and likewise an empty user agent
        // below.
        if (!refreshToken.empty() && hasCredential) {
          entry.client->SetRefreshToken(refreshToken);
          if (hostingCredential) hosting->SetRefreshToken(refreshToken);
          (void)entry.client->SetExpireTime(expireText);
          if (hostingCredential) hosting->SetExpireTime(expireText);
        }
        if (!userAgent.empty() && entry.client) entry.client->SetUserAgent(userAgent);
        if (entry.client) entry.client->SetDomainId(domainID);
        entry.domainID = domainID;
        entry.userID = userID;
        return base::Error();
      }

      clientEntry entry{domainID, userID, token, refreshToken, tokenExpire, nullptr, nullptr};
      // This can take settingsMu while mu_ is held. The host accessors do not call the registry
      // under settingsMu, so the two locks are not taken in the opposite order there.
      const std::string endpoint = normalizeEndpoint(domainID, endPoint);

      zelsdk::client::Config config;
      config.DomainId = domainID;
      config.Endpoint = endpoint;
      config.Protocol = "https";
      config.AccessToken = token;
      config.UserAgent = userAgent;
      // Filled before makeDrive_ runs, because that maker takes config by mutable reference and
      // may change it.
      const HostingConfig hostingConfig{config.DomainId, config.Endpoint, config.Protocol,
                                        config.AccessToken, config.UserAgent};
      auto [client, err] = makeDrive_(config);
      auto [hostingClient, hostingErr] = makeHosting_(hostingConfig);

      entry.client = std::move(client);
      entry.hostingClient = std::move(hostingClient);
      tokenMap.insert_or_assign(key, std::move(entry));
      // The drive client's error wins when both fail. The entry is already stored, so the next
      // AddToken for the pair updates these clients instead of building them again.
      return err ? err : hostingErr;
    }
  }
  run(refused, domainID, userID);
  return zelerror::ErrTokenExpired;
}

// timerMap is left alone, so a later AddToken for the pair can still find and cancel the old
// timer. Clearing an unknown pair does nothing.
void clientFactory::ClearToken(const std::string& domainID, const std::string& userID) {
  std::unique_lock lock(mu_);
  tokenMap.erase(getTokenKey(domainID, userID));
}

// The callback must hold a function, as run calls it unchecked. IDs count up from 1 and are not
// reused after a removal.
uint64_t clientFactory::RegisterClientExpiredFunc(ExpiredFunc callback) {
  std::unique_lock lock(mu_);
  auto next = std::make_shared<std::vector<std::pair<uint64_t, ExpiredFunc>>>(*expiredCallbacks);
  const uint64_t id = ++nextCallbackID_;
  next->emplace_back(id, std::move(callback));
  expiredCallbacks = std::move(next);
  return id;
}

void clientFactory::UnregisterClientExpiredFunc(uint64_t id) {
  std::unique_lock lock(mu_);
  auto next = std::make_shared<std::vector<std::pair<uint64_t, ExpiredFunc>>>(*expiredCallbacks);
  std::erase_if(*next, [&](const auto& e) { return e.first == id; });
  expiredCallbacks = std::move(next);
}

void clientFactory::SetHostingClientMaker(HostingClientMaker makeHosting) {
  std::unique_lock lock(mu_);
  makeHosting_ = makeHosting ? std::move(makeHosting) : HostingClientMaker(&NewSdkHostingClient);
}

// Constructed once even when several threads make the first call, as the language guarantees for a
// local static. It uses the real clock and the default makers.
clientFactory& DefaultFactory() {
  static clientFactory factory;
  return factory;
}

// The free functions from here on act on this one registry; a clientFactory built separately has
// its own entries, callbacks and timers.
std::shared_ptr<zelsdk::client::Client> GetClient(const std::string& domainID,
                                                  const std::string& userID) {
  return DefaultFactory().GetClient(domainID, userID);
}

std::shared_ptr<HostingClient> GetHostingModeClient(const std::string& domainID,
                                                    const std::string& userID) {
  return DefaultFactory().GetHostingModeClient(domainID, userID);
}

base::Error AddToken(const std::string& domainID, const std::string& userID,
                     const std::string& endPoint, const std::string& token,
                     const std::string& refreshToken, const std::string& userAgent,
                     std::chrono::system_clock::time_point tokenExpire) {
  return DefaultFactory().AddToken(domainID, userID, endPoint, token, refreshToken, userAgent,
                                   tokenExpire);
}

void ClearToken(const std::string& domainID, const std::string& userID) {
  DefaultFactory().ClearToken(domainID, userID);
}

uint64_t RegisterClientExpiredFunc(ExpiredFunc callback) {
  return DefaultFactory().RegisterClientExpiredFunc(std::move(callback));
}

// The ID must come from the free RegisterClientExpiredFunc: each registry counts its own IDs from
// 1, so one from another registry could remove a different callback here.
void UnregisterClientExpiredFunc(uint64_t id) { DefaultFactory().UnregisterClientExpiredFunc(id); }

// A pair that already has an entry keeps its hosting client, so clear the pair first if it is to
// get one from the new maker.
void SetHostingClientMaker(HostingClientMaker makeHosting) {
  DefaultFactory().SetHostingClientMaker(std::move(makeHosting));
}

}  // namespace zel::zelclient
