#include "zel/zelclient/client_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hosting-sdk/client/client.h"
#include "support/timers.h"
#include "zel-credentials/service/access_token_credential.h"
#include "zel-sdk/client/client.h"
#include "zel/zelerror/zelerror.h"

namespace zel::zelclient {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// Counts the expiry callbacks per pair and lets a test wait for a count.
class Expiries {
 public:
  ExpiredFunc Func() {
    return [this](const std::string& d, const std::string& u) {
      std::lock_guard lock(mu_);
      calls_.push_back(d + "/" + u);
      cv_.notify_all();
    };
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() { registry.RegisterClientExpiredFunc(expiries.Func()); }

  SysTime In(std::chrono::seconds d) const { return clock.Now() + d; }

  void Advance(std::chrono::seconds d) {
    ASSERT_TRUE(testsupport::AdvanceAndRunDue(clock, registry.Timers(), d));
  }

  static std::string Token(const std::shared_ptr<zelsdk::client::Client>& c) {
    auto cred = c->GetAccessTokenCredential();
    return cred ? cred->Snapshot().AccessToken.value_or("") : "<no credential>";
  }

  base::FakeClock clock;
  Expiries expiries;
  clientFactory registry{clock};
};

TEST_F(RegistryTest, FreshTokenIsStoredAndLookupsAreSilent) {
  ASSERT_FALSE(registry.AddToken("dom1", "u1", "h.example.com", "tok-1", "", "", In(3600s)));
  auto client = registry.GetClient("dom1", "u1");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(Token(client), "tok-1");
  EXPECT_EQ(client->GetEndpoint().value_or(""), "h.example.com");
  EXPECT_EQ(client->GetProtocol().value_or(""), "https");
  EXPECT_EQ(client->GetDomainId().value_or(""), "dom1");
  ASSERT_NE(registry.GetHostingModeClient("dom1", "u1"), nullptr);
  EXPECT_EQ(registry.GetClient("dom1", "u2"), nullptr);
  EXPECT_EQ(registry.GetClient("dom", "1#u1"), nullptr);
  Advance(50 * 60s - 1s);
  registry.GetClient("dom1", "u1");
  EXPECT_EQ(expiries.Count(), 0u);
  Advance(1s);  // exactly at the window's start: the timer fires, the lookup is still silent
  EXPECT_EQ(expiries.Count(), 1u);
  registry.GetClient("dom1", "u1");
  EXPECT_EQ(expiries.Count(), 1u);
  Advance(1s);
  registry.GetClient("dom1", "u1");
  EXPECT_EQ(expiries.Count(), 2u);
}

TEST_F(RegistryTest, TokenInsideWindowOrPastIsRefusedAndEntryKept) {
  ASSERT_FALSE(registry.AddToken("dom1", "u1", "", "tok-1", "", "", In(3600s)));
  for (auto expiry : {In(599s), In(0s), In(-3600s)}) {
    const size_t before = expiries.Count();
    EXPECT_EQ(registry.AddToken("dom1", "u1", "", "tok-2", "", "", expiry),
              zelerror::ErrTokenExpired);
    EXPECT_EQ(expiries.Count(), before + 1);  // on the caller's thread, before returning
  }
  EXPECT_EQ(Token(registry.GetClient("dom1", "u1")), "tok-1");
  Advance(49 * 60s);
  EXPECT_EQ(expiries.Count(), 3u);  // the earlier expiry still holds: no window yet
  // A refused first token creates nothing.
  EXPECT_EQ(registry.AddToken("dom2", "u1", "", "t", "", "", In(60s)), zelerror::ErrTokenExpired);
  EXPECT_EQ(registry.GetClient("dom2", "u1"), nullptr);
}

// An expiry at either end of the clock's range is still judged: the window arithmetic must not
// overflow into accepting a long-expired token or into a timer that fires at once.
TEST_F(RegistryTest, ExpiriesAtTheEndsOfTheClockRange) {
  EXPECT_EQ(registry.AddToken("dom1", "u1", "", "t", "", "", SysTime::min()),
            zelerror::ErrTokenExpired);
  EXPECT_EQ(registry.GetClient("dom1", "u1"), nullptr);
  EXPECT_EQ(expiries.Count(), 1u);
  ASSERT_FALSE(registry.AddToken("dom1", "u2", "", "t", "", "", SysTime::max()));
  Advance(24h);
  registry.GetClient("dom1", "u2");
  EXPECT_EQ(expiries.Count(), 1u);
  EXPECT_EQ(registry.Timers().Pending(), 1u);
}

TEST_F(RegistryTest, TokenExactlyTenMinutesAwayIsAcceptedAndItsTimerFiresAtOnce) {
  ASSERT_FALSE(registry.AddToken("dom1", "u1", "", "tok-1", "", "", In(600s)));
  ASSERT_TRUE(expiries.WaitFor(1));
  EXPECT_EQ(expiries.Calls(), std::vector<std::string>{"dom1/u1"});
}

TEST_F(RegistryTest, TimerFiresOnceAtTheWarningTime) {
  ASSERT_FALSE(registry.AddToken("dom1", "u1", "", "tok-1", "", "", In(20 * 60s)));
  Advance(9 * 60s);
  EXPECT_EQ(expiries.Count(), 0u);
  Advance(61s);
  EXPECT_EQ(expiries.Count(), 1u);
  Advance(3600s);
  EXPECT_EQ(expiries.Count(), 1u);
  EXPECT_EQ(registry.Timers().Pending(), 0u);
}

TEST_F(RegistryTest, EveryLookupInsideTheWindowRunsTheCallbacks) {
  Expiries second;
  registry.RegisterClientExpiredFunc(second.Func());
  ASSERT_FALSE(registry.AddToken("dom1", "u1", "", "tok-1", "", "", In(15 * 60s)));
  Advance(6 * 60s);  // the timer has run both callbacks once
  ASSERT_EQ(expiries.Count(), 1u);
  for (int i = 0; i < 10; ++i) ASSERT_NE(registry.GetClient("dom1", "u1"), nullptr);
  EXPECT_EQ(expiries.Count(), 11u);
  EXPECT_EQ(second.Count(), 11u);
  Advance(3600s);  // past the expiry: the entry stays and is still handed out
  ASSERT_NE(registry.GetHostingModeClient("dom1", "u1"), nullptr);
  EXPECT_EQ(expiries.Count(), 12u);
}

TEST_F(RegistryTest, AnUnregisteredCallbackRunsNoMore) {
  Expiries second;
  const uint64_t id = registry.RegisterClientExpiredFunc(second.Func());
  EXPECT_NE(id, 0u);
  ASSERT_FALSE(registry.AddToken("dom1", "u1", "", "tok-1", "", "", In(15 * 60s)));
  Advance(6 * 60s);
  ASSERT_EQ(second.Count(), 1u);
  registry.UnregisterClientExpiredFunc(id);
  registry.UnregisterClientExpiredFunc(id + 100);  // unknown: nothing happens
  ASSERT_NE(registry.GetClient("dom1", "u1"), nullptr);
  EXPECT_EQ(second.Count(), 1u);
  EXPECT_EQ(expiries.Count(), 2u);  // the other callback stays
}

TEST_F(RegistryTest, SecondTokenUpdatesTheEntryInPlace) {
  ASSERT_FALSE(registry.AddToken("dom1", "u1", "first.example.com", "tok-1", "", "", In(30 * 60s)));
  auto client = registry.GetClient("dom1", "u1");
  auto hosting = SdkClientOf(registry.GetHostingModeClient("dom1", "u1"));
  ASSERT_NE(hosting, nullptr) << "the registry builds the generated hosting client by default";

  const SysTime second = In(3 * 3600s);
  ASSERT_FALSE(
      registry.AddToken("dom1", "u1", "other.example.com", "tok-2", "refresh-2", "ua/2", second));
  EXPECT_EQ(registry.GetClient("dom1", "u1"), client);  // the same client, updated
  EXPECT_EQ(Token(client), "tok-2");
  auto state = client->GetAccessTokenCredential()->Snapshot();
  EXPECT_EQ(state.RefreshToken.value_or(""), "refresh-2");
  EXPECT_EQ(state.ExpireTime.value_or(0),
            std::chrono::duration_cast<std::chrono::seconds>(second.time_since_epoch()).count());
  EXPECT_EQ(client->GetEndpoint().value_or(""), "first.example.com");
  EXPECT_EQ(client->GetClientUserAgent().value_or(""), "ua/2");
  EXPECT_EQ(hosting->GetAccessTokenCredential()->Snapshot().AccessToken.value_or(""), "tok-2");
  EXPECT_EQ(hosting->GetRefreshToken(), "refresh-2");
  EXPECT_EQ(hosting->GetAccessTokenCredential()->Snapshot().ExpireTime, state.ExpireTime);
  EXPECT_EQ(hosting->GetEndpoint().value_or(""), "first.example.com");
  EXPECT_EQ(hosting->GetProtocol().value_or(""), "https");
}

// A renewed token's warning comes ten minutes before its own expiry only: the timer of the
// token it replaced does not warn of a token that is gone.
TEST_F(RegistryTest, ARenewedTokenDisarmsTheTimerOfTheOneItReplaced) {
  ASSERT_FALSE(registry.AddToken("dom1", "u1", "", "tok-1", "", "", In(20 * 60s)));
  Advance(5 * 60s);
  ASSERT_FALSE(registry.AddToken("dom1", "u1", "", "tok-2", "", "", In(3 * 3600s)));
  EXPECT_EQ(registry.Timers().Pending(), 1u);
  Advance(6 * 60s);  // past the first token's warning time
  EXPECT_EQ(expiries.Count(), 0u);
  registry.GetClient("dom1", "u1");
  EXPECT_EQ(expiries.Count(), 0u);     // the newer token is fresh
  Advance(3 * 3600s - 16 * 60s - 1s);  // a second before the newer token's warning time
  EXPECT_EQ(expiries.Count(), 0u);
  Advance(1s);
  EXPECT_EQ(expiries.Calls(), std::vector<std::string>{"dom1/u1"});
  // A refused renewal leaves the earlier token, and its timer, as they were.
  ASSERT_FALSE(registry.AddToken("dom1", "u2", "", "tok-3", "", "", In(30 * 60s)));
  EXPECT_EQ(registry.AddToken("dom1", "u2", "", "tok-4", "", "", In(60s)),
            zelerror::ErrTokenExpired);
  Advance(20 * 60s);
  EXPECT_EQ(expiries.Count(), 3u);  // the refusal, then the first token's timer
}

// IDs that, joined with "#", read like another pair's are another pair: a token for one never
// reaches the other's entry. A domain ID that is not one is refused on every path.
TEST_F(RegistryTest, PairsThatJoinAlikeNeverShareAnEntry) {
  ASSERT_FALSE(registry.AddToken("d", "x#v", "", "victim-token", "", "", In(3600s)));
  auto victim = registry.GetClient("d", "x#v");
  ASSERT_NE(victim, nullptr);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_TRUE(registry.AddToken("d#x", "v", "", "other-token", "", "", In(3600s)));
    EXPECT_EQ(registry.GetClient("d#x", "v"), nullptr);
  }
  EXPECT_EQ(Token(victim), "victim-token");
  EXPECT_EQ(registry.GetClient("d", "x#v"), victim);

  EXPECT_NE(getTokenKey("d#x", "v"), getTokenKey("d", "x#v"));
}

TEST_F(RegistryTest, ClearTokenRemovesTheEntryButNotItsTimer) {
  registry.ClearToken("dom1", "u1");  // nothing to remove
  ASSERT_FALSE(registry.AddToken("dom1", "u1", "", "tok-1", "", "", In(20 * 60s)));
  ASSERT_FALSE(registry.AddToken("dom1", "u2", "", "tok-2", "", "", In(5 * 3600s)));
  registry.ClearToken("dom1", "u1");
  EXPECT_EQ(registry.GetClient("dom1", "u1"), nullptr);
  EXPECT_EQ(registry.GetHostingModeClient("dom1", "u1"), nullptr);
  EXPECT_NE(registry.GetClient("dom1", "u2"), nullptr);
  Advance(11 * 60s);
  EXPECT_EQ(expiries.Calls(), std::vector<std::string>{"dom1/u1"});
}

TEST_F(RegistryTest, WithoutCallbacksExpiringTokensAreStillRefused) {
  clientFactory bare{clock};
  EXPECT_EQ(bare.AddToken("dom1", "u1", "", "t", "", "", In(60s)), zelerror::ErrTokenExpired);
  ASSERT_FALSE(bare.AddToken("dom1", "u1", "", "t", "", "", In(11 * 60s)));
  clock.Advance(2 * 60s);
  EXPECT_NE(bare.GetClient("dom1", "u1"), nullptr);
}

TEST_F(RegistryTest, ADomainIDThatIsNotOneIsRefusedAndNothingStored) {
  for (const std::string token : {"t", "t2"}) {
    const base::Error err = registry.AddToken("bad domain!", "u1", "", token, "", "", In(3600s));
    ASSERT_TRUE(err);
    EXPECT_EQ(registry.GetClient("bad domain!", "u1"), nullptr);
    EXPECT_EQ(registry.GetHostingModeClient("bad domain!", "u1"), nullptr);
  }
  EXPECT_EQ(registry.Timers().Pending(), 0u);
}

TEST_F(RegistryTest, FailedInitialisationStoresTheEntry) {
  clientFactory failing{clock, {}, [](zelsdk::client::Config& config) {
                          auto made = zelsdk::client::NewClient(&config);
                          made.second = base::NewError("initialisation failed");
                          return made;
                        }};
  const base::Error err = failing.AddToken("dom1", "u1", "", "t", "", "", In(3600s));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "initialisation failed");
  EXPECT_NE(failing.GetClient("dom1", "u1"), nullptr);
  EXPECT_FALSE(failing.AddToken("dom1", "u1", "", "t2", "", "", In(3600s)));
}

TEST_F(RegistryTest, CallbacksRunWithoutTheRegistryLock) {
  // A callback that looks a pair up itself would wait forever for a lock held by its caller.
  std::vector<bool> found;
  registry.RegisterClientExpiredFunc([&](const std::string& d, const std::string& u) {
    found.push_back(registry.GetClient("dom1", "other") != nullptr);
    (void)d, (void)u;
  });
  ASSERT_FALSE(registry.AddToken("dom1", "other", "", "t", "", "", In(3600s)));
  EXPECT_EQ(registry.AddToken("dom1", "u1", "", "t", "", "", In(60s)), zelerror::ErrTokenExpired);
  EXPECT_EQ(found, std::vector<bool>{true});
}

// Tokens arriving, lookups, log-offs, new callbacks and firing timers at once, from several
// threads, on two pairs; the clients handed out stay usable throughout.
TEST_F(RegistryTest, ConcurrentTokensLookupsAndLogOffs) {
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string user = "u" + std::to_string(t % 2);
      for (int i = 0; !stop; ++i) {
        switch ((i + t) % 5) {
          case 0:
            (void)registry.AddToken("dom1", user, "", "tok-" + std::to_string(i), "r", "ua",
                                    clock.Now() + (i % 3 == 0 ? 5min : 20min));
            break;
          case 1:
            if (auto c = registry.GetClient("dom1", user)) (void)Token(c);
            break;
          case 2:
            (void)registry.GetHostingModeClient("dom1", user);
            break;
          case 3:
            if (i % 7 == 0) registry.ClearToken("dom1", user);
            break;
          default:
            if (i % 50 == 0) registry.RegisterClientExpiredFunc([](auto&, auto&) {});
        }
      }
    });
  }
  for (int step = 0; step < 30; ++step) Advance(1min);
  stop = true;
  threads.clear();
  ASSERT_FALSE(registry.AddToken("dom1", "u0", "", "last", "", "", clock.Now() + 1h));
  EXPECT_EQ(Token(registry.GetClient("dom1", "u0")), "last");
}

TEST(NormalizeEndpointTest, Table) {
  struct Case {
    std::string given, want;
  };
  const std::string def = DefaultAPIHost(), alt = AlternativeAPIHost();
  const std::vector<Case> cases{
      {"https://files.example.com", "files.example.com"},
      {"http://files.example.com:8080/x", "files.example.com:8080/x"},
      {"", "dom1." + def},
      {def, "dom1." + def},
      {alt, "dom1." + alt},
      {"https://" + alt, "dom1." + alt},
      {"dom9." + def, "dom9." + def},
      {def + ".evil.test", def + ".evil.test"},
      {"x" + alt, "x" + alt},
      {"ftp://files.example.com", "ftp://files.example.com"},
      {"HTTPS://files.example.com", "HTTPS://files.example.com"},
  };
  base::FakeClock clock;
  clientFactory registry{clock};
  int n = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeEndpoint("dom1", c.given), c.want) << c.given;
    // The clients of a new entry get it.
    const std::string user = "u" + std::to_string(n++);
    ASSERT_FALSE(registry.AddToken("dom1", user, c.given, "t", "", "", clock.Now() + 1h));
    EXPECT_EQ(registry.GetClient("dom1", user)->GetEndpoint().value_or(""), c.want) << c.given;
  }
  // A point in a host name is matched literally.
  std::string dotless = def;
  std::replace(dotless.begin(), dotless.end(), '.', 'x');
  EXPECT_EQ(normalizeEndpoint("dom1", dotless), dotless);
}

}  // namespace
}  // namespace zel::zelclient
