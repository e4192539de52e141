// AuthService: the token stream through which the desktop application hands over and renews
// each user's access token, and sign-out.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "engine/proto/auth_service.h"

namespace zel::zelclient {
class clientFactory;
}

namespace engine::gprccontroller {

// Makes the user's task manager when it does not exist yet (the factory's GetTaskManager).
using EnsureTaskManagerFunc =
    std::function<base::Error(const std::string& domainID, const std::string& userID)>;
// Closes the idle connections of the user's connection pool, when the user has one.
using CloseConnectionsFunc =
    std::function<void(const std::string& domainID, const std::string& userID)>;

class AuthController : public proto::UnimplementedAuthServiceServer {
 public:
  // The process-wide registry and task-manager factory.
  AuthController();
  AuthController(zel::zelclient::clientFactory& registry, EnsureTaskManagerFunc ensureManager,
                 CloseConnectionsFunc closeConnections = {});

  // Each message is answered "normal" (token stored, user's task manager made) or "expired";
  // every open stream is also told "expired" for any user whose token enters its last ten
  // minutes. Runs until the call's context ends.
  base::Error Token(proto::AuthService_TokenServer& stream) override;
  // Forgets the user's token and clients and closes the idle connections of the user's pool;
  // the user's tasks go on.
  base::Result<::proto::LogOffResponse> LogOff(const base::Context& ctx,
                                               const ::proto::LogOffRequest& req) override;

  // How many open streams are ready to take an expiry notice at this moment. A notice offered
  // to a stream that is not ready is dropped, so tests wait on this before they announce one.
  int ListeningStreams() const { return listening_.load(); }

 private:
  void receiveLoop(proto::AuthService_TokenServer& stream);
  void answer(proto::AuthService_TokenServer& stream, const ::proto::TokenRequestStream& msg);

  zel::zelclient::clientFactory& registry_;
  EnsureTaskManagerFunc ensureManager_;
  CloseConnectionsFunc closeConnections_;
  std::atomic<int> listening_{0};  // streams whose loop waits for a notice
};

// Milliseconds since the epoch as a time point, clamped to what the clock can hold.
std::chrono::system_clock::time_point tokenExpiry(int64_t milliseconds);

}  // namespace engine::gprccontroller
