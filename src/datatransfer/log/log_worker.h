// The log worker: owns the engine's loggers and the credentials they ship with.
//
// Start-up gives it the level name and the base path of the log files, then InitLogger (the
// main logger, a file core joined with a remote core, becomes the default logger) and Start
// (subscribes to the token event, code 0, and starts the 5-second loop). On a token event it
// fetches logging credentials from the drive service ("/v2/app/get_logging_info", over HTTPS,
// with connect and read limits so that a stalled fetch cannot hold the notification dispatcher
// for long); the first success starts the main logger's producer and the telemetry, later ones
// replace the credentials in place. The loop fetches again from 10 minutes before their expiry.
// The worker serves one user at a time: the last token posted wins.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/error/error.h"
#include "base/log/logger.h"
#include "base/time/clock.h"
#include "datatransfer/log/ksv_core.h"
#include "datatransfer/notification/notification.h"

namespace datatransfer::log {

inline const base::Error ErrRefreshFlowControl = base::NewError("RefreshFlowControl");
inline const base::Error ErrNotLoggingConfig = base::NewError("NotLoggingConfig");

inline constexpr std::chrono::seconds LoopInterval{5};
inline constexpr std::chrono::seconds RefreshFlowControl{5};
inline constexpr std::chrono::minutes ExpirationThreshold{10};
// Limits of the credentials request, as the drive-service calls have them.
inline constexpr std::chrono::milliseconds kCredentialsConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kCredentialsReadTimeout{50'000};

// The logging credentials of the drive service.
struct KsvLogInfo {
  std::string KsvEndpoint;      // "endpoint"
  std::string Project;          // "log_project"
  std::string LogStore;         // "log_store"
  std::string AccessKeyId;      // "access_key_id"
  std::string AccessKeySecret;  // "access_key_secret"
  std::string SecurityToken;    // "security_token"
  std::string Expiration;       // "expiration", RFC 3339
  std::string TraceInstance;    // "trace_instance"
  std::chrono::system_clock::time_point expiration;
};

// The decoded reply of the credentials request.
struct GetLogInfoModel {
  std::map<std::string, std::string> Headers;  // lower-case names
  KsvLogInfo Body;
};

// The trace and metric export as the worker drives it. This default does nothing; the export
// plugs its own in with KsvlogWorker::SetTrace.
class KsvTrace {
 public:
  virtual ~KsvTrace() = default;
  // Sets up (first call) or refreshes the export with the user's credentials.
  virtual base::Error refreshKsvConfig(const std::string& userId, const KsvLogInfo& info);
  virtual void stop();
};

// "http://host" and "https://host" lose their scheme; the credentials call always uses https,
// so the bearer token never travels in clear.
std::pair<std::string, std::string> getEndpoint(const std::string& endpoint);
// One credentials request to `host` over `protocol` with the bearer token.
base::Result<GetLogInfoModel> getKsvConfig(const std::string& host, const std::string& protocol,
                                           const std::string& accessToken);

struct KsvlogWorkerOptions {
  const base::Clock* clock = nullptr;  // none: the real clock
  std::chrono::milliseconds loopInterval = LoopInterval;
};

class KsvlogWorker {
 public:
  explicit KsvlogWorker(KsvlogWorkerOptions options = {});
  // Stops the loop and joins it.
  ~KsvlogWorker();
  KsvlogWorker(const KsvlogWorker&) = delete;
  KsvlogWorker& operator=(const KsvlogWorker&) = delete;

  void SetLogLevel(std::string level);
  void SetLogPath(std::string path);
  void SetTrace(std::shared_ptr<KsvTrace> trace);
  // The main logger; it becomes the default logger (caller skip +1).
  void InitLogger();
  // Subscribes to the token event under "ksvlog" and starts the loop.
  base::Error Start(notification::NotificationMgr& mgr = notification::GetNotificationMgr());
  // Ends the loop, which writes "DailyUpdateExist" and stops the telemetry.
  void Stop();
  // Waits until the loop has ended (after Stop), so that the telemetry is stopped before the
  // process goes on to end.
  void Join();

  void OnOathTokenChanged(const std::any& payload);
  // A named logger: its own file (the base path, "_" and the name) and, when credentials are
  // held now, its own producer.
  base::log::LoggerPtr NewLogger(const std::string& name);
  void InitProducer();
  bool ExpirationTimeOut();
  GetCredential getCredential();
  base::Error refreshKsvCredential();

  const KsvLogger& mainLogger() const { return logger_; }
  std::optional<KsvLogInfo> logInfo();

 private:
  void loop(std::stop_token stop);
  KsvConfig sendingConfig(const KsvLogInfo& info);

  const base::Clock& clock_;
  const std::chrono::milliseconds loopInterval_;
  std::string logLevel_;
  std::string logPath_;
  KsvLogger logger_;

  // Guards userId_, endpoint_, accessToken_, logInfo_ and lastRefresh_.
  std::mutex mu_;
  std::string userId_;
  std::string endpoint_;
  std::string accessToken_;
  std::optional<KsvLogInfo> logInfo_;
  base::Clock::SteadyTime lastRefresh_;

  std::mutex traceMu_;  // one telemetry setup or refresh at a time; guards trace_
  std::shared_ptr<KsvTrace> trace_ = std::make_shared<KsvTrace>();

  std::mutex stopMu_;  // guards stopped_
  std::condition_variable_any stopCv_;
  bool stopped_ = false;
  std::jthread loop_;  // last: stopped and joined before the members it uses go
};

// The process-wide worker.
KsvlogWorker& GetKsvLogWorker();

class LoggerFactory {
 public:
  explicit LoggerFactory(KsvlogWorker& worker) : worker_(worker) {}
  // The cached logger of that name, made with the worker's NewLogger on first request.
  base::log::LoggerPtr GetLogger(const std::string& name);

 private:
  KsvlogWorker& worker_;
  std::shared_mutex lock_;  // guards loggerMap_
  std::map<std::string, base::log::LoggerPtr> loggerMap_;
};

// GetLogger of the process-wide factory (over the process-wide worker).
base::log::LoggerPtr GetLogger(const std::string& name);

}  // namespace datatransfer::log
