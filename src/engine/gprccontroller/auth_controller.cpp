#include "engine/gprccontroller/auth_controller.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log/log.h"
#include "datatransfer/notification/notification.h"
#include "datatransfer/utils/utils.h"
#include "engine/gprccontroller/task_manager_access.h"
#include "engine/grpcmiddleware/interceptor.h"
#include "zel-sdk/client/client.h"
#include "zel/zelclient/client_factory.h"

namespace engine::gprccontroller {
namespace {

constexpr std::string_view kNormal = "normal";
constexpr std::string_view kExpired = "expired";

::proto::TokenNotifyStream notice(const std::string& domainID, const std::string& userID,
                                  std::string_view status) {
  ::proto::TokenNotifyStream n;
  n.set_domainid(domainID);
  n.set_userid(userID);
  n.set_tokenstatus(std::string(status));
  return n;
}

// The hand-over of expiry notices to one stream's main loop, without buffering: a notice
// offered while the loop waits is delivered, one offered at any other moment is dropped.
struct expirySlot {
  std::mutex mu;  // guards waiting, pending
  std::condition_variable_any cv;
  bool waiting = false;
  std::optional<::proto::TokenNotifyStream> pending;

  void Offer(::proto::TokenNotifyStream n) {
    std::lock_guard lock(mu);
    if (!waiting || pending) return;
    pending = std::move(n);
    cv.notify_all();
  }
};

}  // namespace

std::chrono::system_clock::time_point tokenExpiry(int64_t milliseconds) {
  using std::chrono::system_clock;
  using ms = std::chrono::milliseconds;
  const int64_t limit = std::chrono::duration_cast<ms>(system_clock::duration::max()).count() - 1;
  const int64_t clamped = std::clamp<int64_t>(milliseconds, -limit, limit);
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(ms(clamped)));
}

AuthController::AuthController()
    : AuthController(
          zel::zelclient::DefaultFactory(),
          [](const std::string& d, const std::string& u) { return EnsureTaskManager(d, u); },
          [](const std::string& d, const std::string& u) { CloseIdleConnections(d, u); }) {}

AuthController::AuthController(zel::zelclient::clientFactory& registry,
                               EnsureTaskManagerFunc ensureManager,
                               CloseConnectionsFunc closeConnections)
    : registry_(registry),
      ensureManager_(std::move(ensureManager)),
      closeConnections_(std::move(closeConnections)) {}

base::Error AuthController::Token(proto::AuthService_TokenServer& stream) {
  const base::Context& ctx = stream.Context();
  datatransfer::utils::SpanScope span(ctx, "Token");
  auto logger = base::log::WithContext(span.Context());

  auto slot = std::make_shared<expirySlot>();
  const uint64_t expiryID = registry_.RegisterClientExpiredFunc(
      [weak = std::weak_ptr<expirySlot>(slot)](const std::string& domainID,
                                               const std::string& userID) {
        if (auto s = weak.lock()) s->Offer(notice(domainID, userID, kExpired));
      });
  // A stream that has ended takes no more notices: its callback leaves the registry with it,
  // so streams opened and closed over the engine's life do not pile up callbacks.
  struct unregister {
    zel::zelclient::clientFactory& registry;
    uint64_t id;
    ~unregister() { registry.UnregisterClientExpiredFunc(id); }
  } expiryGuard{registry_, expiryID};

  std::jthread receiver([this, &stream] { receiveLoop(stream); });

  while (!ctx.Done()) {
    std::unique_lock lock(slot->mu);
    slot->waiting = true;
    ++listening_;
    ctx.Wait(slot->cv, lock, [&] { return slot->pending.has_value(); });
    --listening_;
    slot->waiting = false;
    if (!slot->pending) break;
    ::proto::TokenNotifyStream n = std::move(*slot->pending);
    slot->pending.reset();
    lock.unlock();
    if (base::Error err = stream.Send(n)) {
      logger->Errorf("TokenError", {base::log::Error(err)});
    }
  }
  // The receiver ends on its own once the call is over: its read fails then.
  receiver.join();
  return {};
}

void AuthController::receiveLoop(proto::AuthService_TokenServer& stream) {
  const base::Context& ctx = stream.Context();
  try {
    while (!ctx.Done()) {
      auto msg = stream.Recv();
      if (!msg) {
        if (base::Is(msg.error(), proto::ErrEOF) || ctx.Done()) break;
        base::log::Errorf("TokenErr", {base::log::Error(msg.error())});
        // Each message is answered, this one too; whose token it held cannot be told.
        if (base::Is(msg.error(), proto::ErrUnreadableMessage)) {
          (void)stream.Send(notice("", "", kExpired));
        }
        continue;
      }
      answer(stream, *msg);
    }
    if (ctx.Done()) base::log::Infof("TokenExit");
  } catch (const std::exception& e) {
    base::log::Infof("TokenRoutineRecover", {base::log::String("Error", e.what())});
  } catch (...) {
    base::log::Infof("TokenRoutineRecover", {base::log::String("Error", "unknown exception")});
  }
}

void AuthController::answer(proto::AuthService_TokenServer& stream,
                            const ::proto::TokenRequestStream& msg) {
  const std::string& domainID = msg.domainid();
  const std::string& userID = msg.userid();
  auto expired = [&] {
    // Nobody waits for a refusal that cannot be delivered: the stream is gone then.
    (void)stream.Send(notice(domainID, userID, kExpired));
  };
  // The stream is not validated by the interceptors: the same ID checks as for unary calls.
  if (grpcmiddleware::validateIDs(domainID, userID) || msg.accesstoken().empty()) {
    return expired();
  }
  if (base::Error err = registry_.AddToken(domainID, userID, msg.apiendpoint(), msg.accesstoken(),
                                           "", "", tokenExpiry(msg.tokenexpiredtime()))) {
    return expired();
  }

  datatransfer::notification::OauthTokenEvent event;
  event.UserId = userID;
  if (auto client = registry_.GetClient(domainID, userID)) {
    event.Endpoint = client->GetEndpoint().value_or("");
  }
  event.Token = msg.accesstoken();
  datatransfer::notification::GetNotificationMgr().Post(
      datatransfer::notification::OauthTokenEventCode, std::move(event));

  // The token is stored either way; a manager that cannot be made is reported by every call
  // that needs it, so the stream still answers "normal".
  if (ensureManager_) {
    if (base::Error err = ensureManager_(domainID, userID)) {
      base::log::Errorf("TokenGetTaskManagerFailed",
                        {base::log::String("DomainID", domainID),
                         base::log::String("UserID", userID), base::log::Error(err)});
    }
  }
  if (base::Error err = stream.Send(notice(domainID, userID, kNormal))) {
    base::log::Errorf("func:loop send msg err", {base::log::Error(err)});
  }
}

base::Result<::proto::LogOffResponse> AuthController::LogOff(const base::Context& ctx,
                                                             const ::proto::LogOffRequest& req) {
  datatransfer::utils::SpanScope span(ctx, "LogOff");
  registry_.ClearToken(req.domainid(), req.userid());
  // The user may never come back: the pool's idle connections go now, not when it is next used.
  if (closeConnections_) closeConnections_(req.domainid(), req.userid());
  ::proto::LogOffResponse resp;
  resp.set_domainid(req.domainid());
  resp.set_userid(req.userid());
  return resp;
}

}  // namespace engine::gprccontroller
