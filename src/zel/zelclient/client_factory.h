// The client registry: the one place where bearer tokens enter the engine and where the REST
// clients of each (domain ID, user ID) pair are made.
//
// For every pair it keeps the token last accepted, its expiry and the pair's drive-service and
// hosting-service clients. Ten minutes before a token's expiry, and on every lookup of the pair
// from then on, it calls every registered expiry callback with the domain ID and user ID.
//
//   RegisterClientExpiredFunc(cb);        // once per token stream
//   AddToken(domain, user, endpoint, token, "", "", expiry);   // each token message
//   auto client = GetClient(domain, user);                      // any thread, any time
//   ClearToken(domain, user);             // log-off
//
// Callbacks run on the caller's thread (a lookup or AddToken) or on the registry's timer thread,
// never while the registry's lock is held, so a callback may even call the registry; they must
// still return promptly and tolerate running on several threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/sync/timer_queue.h"
#include "base/time/clock.h"
#include "zel/zelclient/hosting_client.h"
#include "zel/zelclient/hosting_client_sdk.h"

namespace zelsdk::client {
class Client;
struct Config;
}  // namespace zelsdk::client

namespace zel::zelclient {

using ExpiredFunc = std::function<void(const std::string& domainID, const std::string& userID)>;

// Added to an expiry to give the start of its warning window.
inline constexpr std::chrono::seconds tokenDuration{-600};

// The drive service's two public API host names, deployment settings. The default one is also
// the host a domain's own API host is formed from (domain ID, ".", host); it is the drive
// client's API host setting (zelsdk::client::ApiHost). Set them at start-up.
inline constexpr std::string_view kDefaultAlternativeAPIHost = "openapi.zel.example";
std::string DefaultAPIHost();
std::string AlternativeAPIHost();
void SetAlternativeAPIHost(std::string host);

// The endpoint a new entry's clients get: `endPoint` (empty: domain ID, ".", the default API
// host) without an "http://" or "https://" scheme; exactly one of the two public API host
// names becomes domain ID, ".", that name.
std::string normalizeEndpoint(const std::string& domainID, const std::string& endPoint);

// The key of a pair: the two IDs side by side. Joined into one text they could be read as
// another pair ("d", "x#v" and "d#x", "v").
using tokenKey = std::pair<std::string, std::string>;
tokenKey getTokenKey(std::string_view domainID, std::string_view userID);

// Builds and initialises the drive client of a new entry from its configuration; returns the
// client also when its initialisation failed, with that error. The default is
// zelsdk::client::NewClient; a test may change the configuration first (to reach a loopback
// fake over plain HTTP).
using DriveClientMaker =
    std::function<std::pair<std::shared_ptr<zelsdk::client::Client>, base::Error>(
        zelsdk::client::Config& config)>;

struct clientEntry {
  std::string domainID;
  std::string userID;
  std::string token;
  std::string refreshToken;
  std::chrono::system_clock::time_point tokenExpiration;
  std::shared_ptr<zelsdk::client::Client> client;
  std::shared_ptr<HostingClient> hostingClient;
};

class clientFactory {
 public:
  // `clock` gives the current time and drives the expiry timers; it must outlive the registry.
  // `makeHosting` builds the hosting client of a new entry (empty: the one over the
  // generated hosting client, NewSdkHostingClient), `makeDrive`
  // its drive client (empty: zelsdk::client::NewClient). Both run under the registry's lock
  // and must not call it.
  explicit clientFactory(const base::Clock& clock = base::RealClock(),
                         HostingClientMaker makeHosting = {}, DriveClientMaker makeDrive = {});
  ~clientFactory();
  clientFactory(const clientFactory&) = delete;
  clientFactory& operator=(const clientFactory&) = delete;

  // The pair's client, or null without an entry. Runs the expiry callbacks first when the
  // pair's token is inside its warning window (or past its expiry).
  std::shared_ptr<zelsdk::client::Client> GetClient(const std::string& domainID,
                                                    const std::string& userID);
  std::shared_ptr<HostingClient> GetHostingModeClient(const std::string& domainID,
                                                      const std::string& userID);

  // Stores the token: creates the pair's entry with both clients, or updates the existing
  // entry's token, refresh token and expiry in place (clients handed out earlier send the new
  // token), and arms the warning timer of the new token in place of the one it replaces. A
  // domain ID the clients would refuse is refused first, whether or not the pair has an
  // entry, and nothing is stored. A token inside its warning window or past its expiry runs
  // the callbacks and gives zelerror::ErrTokenExpired, storing nothing. A client
  // initialisation that fails gives its error; the entry is stored all the same.
  base::Error AddToken(const std::string& domainID, const std::string& userID,
                       const std::string& endPoint, const std::string& token,
                       const std::string& refreshToken, const std::string& userAgent,
                       std::chrono::system_clock::time_point tokenExpire);

  // Removes the pair's entry; the timer of its last token still fires.
  void ClearToken(const std::string& domainID, const std::string& userID);

  // Appends a callback; callbacks run in registration order. The returned ID (never 0) removes
  // it again with UnregisterClientExpiredFunc, as a token stream does when it ends.
  uint64_t RegisterClientExpiredFunc(ExpiredFunc callback);
  // Removes a callback; a run that took its list of callbacks before may still call it once.
  // An unknown ID does nothing.
  void UnregisterClientExpiredFunc(uint64_t id);

  // Replaces the maker of later entries' hosting clients (empty: NewSdkHostingClient).
  void SetHostingClientMaker(HostingClientMaker makeHosting);

  // The queue the expiry timers run on; a test that moves a fake clock calls Wake() on it.
  base::TimerQueue& Timers() { return timers_; }

 private:
  using Callbacks = std::shared_ptr<const std::vector<std::pair<uint64_t, ExpiredFunc>>>;
  // The entry's clients and whether its token is in the warning window, under the read lock.
  struct lookup {
    std::shared_ptr<zelsdk::client::Client> client;
    std::shared_ptr<HostingClient> hostingClient;
    Callbacks toRun;  // set when the callbacks are due
  };
  lookup find(const std::string& domainID, const std::string& userID) const;
  bool inWindow(std::chrono::system_clock::time_point expiry) const;
  // Under the write lock: the pair's warning timer for `expiry`, replacing the one armed for
  // the pair's earlier token.
  void armTimer(std::chrono::system_clock::time_point expiry, const std::string& domainID,
                const std::string& userID);
  static void run(const Callbacks& callbacks, const std::string& domainID,
                  const std::string& userID);

  const base::Clock& clock_;
  // Guards tokenMap, timerMap, expiredCallbacks and makeHosting_. Never held while a callback
  // runs.
  mutable std::shared_mutex mu_;
  std::map<tokenKey, clientEntry> tokenMap;
  // The pending warning timer of each pair's last accepted token; kept past ClearToken.
  std::map<tokenKey, base::TimerQueue::TimerId> timerMap;
  // Copied on write, so a caller takes the list under the lock and runs it after releasing.
  Callbacks expiredCallbacks;
  uint64_t nextCallbackID_ = 0;  // the last ID given to a callback
  HostingClientMaker makeHosting_;
  const DriveClientMaker makeDrive_;
  // Last: destroyed (and its thread joined) first, while what its timers use still lives.
  base::TimerQueue timers_;
};

// The process-wide registry, made empty on first use; and its operations.
clientFactory& DefaultFactory();
std::shared_ptr<zelsdk::client::Client> GetClient(const std::string& domainID,
                                                  const std::string& userID);
std::shared_ptr<HostingClient> GetHostingModeClient(const std::string& domainID,
                                                    const std::string& userID);
base::Error AddToken(const std::string& domainID, const std::string& userID,
                     const std::string& endPoint, const std::string& token,
                     const std::string& refreshToken, const std::string& userAgent,
                     std::chrono::system_clock::time_point tokenExpire);
void ClearToken(const std::string& domainID, const std::string& userID);
uint64_t RegisterClientExpiredFunc(ExpiredFunc callback);
void UnregisterClientExpiredFunc(uint64_t id);
// Replaces the hosting-service client maker for the entries made from now on (tests; empty:
// NewSdkHostingClient).
void SetHostingClientMaker(HostingClientMaker makeHosting);

}  // namespace zel::zelclient
