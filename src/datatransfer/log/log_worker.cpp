/*
 * Keeps the log-service credentials fresh and hands them to the loggers' remote cores. A token
 * event stores endpoint, token and user and starts a fetch; the background loop and the producers'
 * credential function start one too when the held credentials near their expiry. All of them go
 * through refreshKsvCredential, which limits the rate, and the first success also starts the main
 * logger's producer. mu_ guards token and credentials and is never held during a request.
 * InitLogger has to run before the first credentials arrive, because only that first set starts
 * the main producer.
 */
#include "datatransfer/log/log_worker.h"

#include "base/json/parser.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "datatransfer/log/file_logger.h"
#include "vik/request.h"
#include "vik/sdk_error.h"
#include "vik/types.h"

namespace datatransfer::log {

base::Error KsvTrace::refreshKsvConfig(const std::string&, const KsvLogInfo&) { return {}; }
void KsvTrace::stop() {}

std::pair<std::string, std::string> getEndpoint(const std::string& endpoint) {
  if (endpoint.starts_with("http://")) return {endpoint.substr(7), "https"};
  if (endpoint.starts_with("https://")) return {endpoint.substr(8), "https"};
  return {endpoint, "https"};
}

namespace {

// A missing key and a JSON null both read as empty text, so callers need to check for emptiness
// only.
std::string text(const base::json::Value& obj, std::string_view key) {
  const base::json::Value* v = obj.Find(key);
  if (!v || v->IsNull()) return "";
  return v->text();  // a number given where a text is expected reads as its digits
}

}  // namespace

// Fetches the logging credentials with one POST. A failed request or unreadable reply returns its
// own error, a refusal by the service becomes an SDK error, and ErrNotLoggingConfig stands for a
// refusal that explains nothing. The expiry is still plain text in the result;
// refreshKsvCredential parses it.
base::Result<GetLogInfoModel> getKsvConfig(const std::string& host, const std::string& protocol,
                                           const std::string& accessToken) {
  vik::Request req = vik::NewRequest();
  req.Protocol = protocol;
  req.Method = "POST";
  req.Pathname = "/v2/app/get_logging_info";
  req.Headers["host"] = host;
  req.Headers["content-type"] = "application/json; charset=utf-8";
  req.Headers["authorization"] = "Bearer " + accessToken;
  req.Body = vik::ToReader(std::string(R"({"headers":null})"));
  base::json::Object runtime;
  runtime["connectTimeout"] = static_cast<int64_t>(kCredentialsConnectTimeout.count());
  runtime["readTimeout"] = static_cast<int64_t>(kCredentialsReadTimeout.count());
  auto resp = vik::DoRequest(req, base::json::Value(std::move(runtime)));
  if (!resp) return base::Fail(resp.error());
  int64_t status = resp->StatusCode.value_or(0);
  // A header that is absent and one without a value both give empty text.
  auto header = [&](const std::string& name) {
    auto it = resp->Headers.find(name);
    return it == resp->Headers.end() || !it->second ? std::string() : *it->second;
  };
  base::json::Object data;
  data["requestId"] = header("x-brel-request-id");
  data["statusCode"] = status;
  data["statusMessage"] = resp->StatusMessage.value_or("");
  if (status != 200) {
    // An error message in the header takes precedence over whatever the body says.
    if (std::string message = header("x-brel-error-message"); !message.empty()) {
      (void)resp->ReadBody();  // the header says it all; the body is only released
      base::json::Object m;
      m["message"] = message;
      m["data"] = base::json::Value(std::move(data));
      return base::Fail(vik::NewSDKError(base::json::Value(std::move(m))));
    }
  }
  auto body = resp->ReadBody();
  if (!body) return base::Fail(body.error());
  if (status != 200) {
    // An empty body or a JSON null carries no explanation, unlike a body that does not parse,
    // which returns the parser's error.
    if (body->empty()) return base::Fail(ErrNotLoggingConfig);
    auto v = base::json::Parse(*body);
    if (!v) return base::Fail(v.error());
    if (v->IsNull()) return base::Fail(ErrNotLoggingConfig);
    if (!v->IsObject())
      return base::Fail(base::NewError("logging config error reply is not an object"));
    // The body's members over the reply's data.
    base::json::Object m = data;
    // A member of the body replaces one of the same name: a "statusCode" in the body wins over the
    // HTTP status.
    for (const auto& [k, val] : v->object()) m[k] = val;
    return base::Fail(vik::NewSDKError(base::json::Value(std::move(m))));
  }
  if (body->empty()) return base::Fail(base::NewError("logging config reply is empty"));
  auto v = base::json::Parse(*body);
  if (!v) return base::Fail(v.error());
  if (!v->IsObject()) return base::Fail(base::NewError("logging config reply is not an object"));
  GetLogInfoModel model;
  for (const auto& [k, val] : resp->Headers) {
    if (val) model.Headers[k] = *val;
  }
  KsvLogInfo& b = model.Body;
  b.KsvEndpoint = text(*v, "endpoint");
  b.Project = text(*v, "log_project");
  b.LogStore = text(*v, "log_store");
  b.AccessKeyId = text(*v, "access_key_id");
  b.AccessKeySecret = text(*v, "access_key_secret");
  b.SecurityToken = text(*v, "security_token");
  b.Expiration = text(*v, "expiration");
  b.TraceInstance = text(*v, "trace_instance");
  return model;
}

// ---- the worker ----

KsvlogWorker::KsvlogWorker(KsvlogWorkerOptions options)
    : clock_(options.clock ? *options.clock : base::RealClock()),
      loopInterval_(options.loopInterval),
      lastRefresh_(clock_.SteadyNow() - std::chrono::hours(1)) {}

// The loop uses this object's members, so it must have ended before they are destroyed. Stop alone
// only asks it to end.
KsvlogWorker::~KsvlogWorker() {
  Stop();
  Join();
}

void KsvlogWorker::Join() {
  if (loop_.joinable()) loop_.join();
}

// InitLogger and NewLogger read level and path without a lock, so both are to be set before
// loggers are made.
void KsvlogWorker::SetLogLevel(std::string level) { logLevel_ = std::move(level); }
void KsvlogWorker::SetLogPath(std::string path) { logPath_ = std::move(path); }
// Waits while a call into the current trace is running, so it is not replaced in the middle of
// one.
void KsvlogWorker::SetTrace(std::shared_ptr<KsvTrace> trace) {
  std::lock_guard lock(traceMu_);
  trace_ = std::move(trace);
}

void KsvlogWorker::InitLogger() {
  auto fileCore = NewDefaultCore(logLevel_, logPath_, 1, 1, 1);
  logger_ = NewKsvLogger(std::move(fileCore), logLevel_);
  base::log::SetDefaultLogger(logger_.logger->WithCallerSkip(1));
}

base::Error KsvlogWorker::Start(notification::NotificationMgr& mgr) {
  // The thread stays joinable after Stop, so a restart needs Join first.
  if (loop_.joinable()) return base::NewError("log worker already started");
  {
    std::lock_guard lock(stopMu_);
    // Cleared before the thread starts; a flag left from an earlier Stop would end the new loop at
    // once.
    stopped_ = false;
  }
  base::Error err = mgr.RegisterEvent(notification::OauthTokenEventCode, "ksvlog",
                                      [this](const std::any& data) { OnOathTokenChanged(data); });
  // The loop starts even if the registration failed. The caller gets the error but still has a
  // running worker to stop.
  loop_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  return err;
}

void KsvlogWorker::Stop() {
  {
    std::lock_guard lock(stopMu_);
    // Set under the lock so that the change cannot fall between the loop's check of the flag and
    // its going to sleep, where the notification would be lost.
    stopped_ = true;
  }
  stopCv_.notify_all();
}

void KsvlogWorker::loop(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(stopMu_);
      // Returns early on Stop or a stop request, otherwise after the interval. The lock ends with
      // this block, so Stop does not have to wait for a fetch.
      stopCv_.wait_for(lock, stop, loopInterval_, [&] { return stopped_; });
      if (stopped_ || stop.stop_requested()) break;
    }
    if (ExpirationTimeOut()) (void)refreshKsvCredential();  // failures wait for the next tick
  }
  base::log::Warnf("DailyUpdateExist");
  std::lock_guard lock(traceMu_);
  trace_->stop();
}

void KsvlogWorker::OnOathTokenChanged(const std::any& payload) {
  const auto* ev = std::any_cast<notification::OauthTokenEvent>(&payload);
  // A payload of another type is ignored.
  if (!ev) return;
  std::string user;
  {
    // The three values change together, so a refresh cannot pair a new token with an old endpoint.
    // The lock ends before the refresh, which takes it itself.
    std::lock_guard lock(mu_);
    userId_ = ev->UserId;
    endpoint_ = ev->Endpoint;
    accessToken_ = ev->Token;
    user = userId_;
  }
  (void)refreshKsvCredential();  // a failed fetch is tried again by the next token event
  // Set whether or not the fetch worked, since the user has changed in either case.
  if (logger_.core) logger_.core->SetUserId(user);
}

// False while nothing is held, so the loop does not fetch before a first success. Otherwise true
// once less than ExpirationThreshold is left.
bool KsvlogWorker::ExpirationTimeOut() {
  std::lock_guard lock(mu_);
  return logInfo_ && logInfo_->expiration - ExpirationThreshold < clock_.Now();
}

std::optional<KsvLogInfo> KsvlogWorker::logInfo() {
  std::lock_guard lock(mu_);
  return logInfo_;
}

base::Error KsvlogWorker::refreshKsvCredential() {
  std::string endpoint, token, user;
  {
    std::lock_guard lock(mu_);
    auto now = clock_.SteadyNow();
    // A token event that comes too soon after the last attempt is turned away here, but its token
    // is already stored and the next refresh uses it.
    if (lastRefresh_ + RefreshFlowControl > now) return ErrRefreshFlowControl;
    // Noted before the request, so failed attempts count as well and a second thread is turned
    // away while the first is still fetching.
    lastRefresh_ = now;
    endpoint = endpoint_;
    token = accessToken_;
  }
  auto [host, protocol] = getEndpoint(endpoint);
  auto model = getKsvConfig(host, protocol, token);
  if (!model) return model.error();
  KsvLogInfo info = model->Body;
  // A reply without keys is no error, but the credentials already held stay in place. The same
  // holds for an expiry that cannot be used.
  if (info.AccessKeyId.empty() || info.AccessKeySecret.empty()) return {};
  auto expiry = base::ParseRFC3339(info.Expiration);
  if (!expiry) return expiry.error();
  auto sys = base::ToSysTime(*expiry);
  if (!sys) return base::Errorf("expiration out of range: {}", info.Expiration);
  info.expiration = *sys;

  bool first = false;
  KsvLogInfo held;
  {
    std::lock_guard lock(mu_);
    // Decided under the same lock that stores the value, so only one thread can find itself first.
    first = !logInfo_;
    logInfo_ = info;
    held = *logInfo_;
    user = userId_;
  }
  // Called without mu_ because the core asks the credential function at once, and that function
  // locks mu_. By now logInfo_ is set, so a refresh from there cannot be first again and come back
  // into InitProducer.
  if (first) InitProducer();
  std::lock_guard lock(traceMu_);
  (void)trace_->refreshKsvConfig(user, held);  // the telemetry logs its own failures
  return {};
}

GetCredential KsvlogWorker::getCredential() {
  // The function keeps a pointer to the worker, so the worker must outlive the producers that call
  // it. When a refresh fails or comes too soon, the old credentials are returned with their old
  // expiry.
  return [this]() -> base::Result<logservicesdk::STSToken> {
    if (ExpirationTimeOut()) (void)refreshKsvCredential();  // the held values serve meanwhile
    std::lock_guard lock(mu_);
    if (!logInfo_) return base::Fail(base::NewError("no logging credentials"));
    return logservicesdk::STSToken{logInfo_->AccessKeyId, logInfo_->AccessKeySecret,
                                   logInfo_->SecurityToken, logInfo_->expiration};
  };
}

// Topic and LocalIp stay empty, which makes the core fill in the host name and the machine's
// address.
KsvConfig KsvlogWorker::sendingConfig(const KsvLogInfo& info) {
  KsvConfig c;
  c.Endpoint = info.KsvEndpoint;
  c.Project = info.Project;
  c.LogStore = info.LogStore;
  c.Cred = getCredential();
  return c;
}

void KsvlogWorker::InitProducer() {
  auto info = logInfo();
  // Without a logger or credentials there is nothing to start yet.
  if (!info || !logger_.core) return;
  logger_.core->InitProducer(sendingConfig(*info));
}

base::log::LoggerPtr KsvlogWorker::NewLogger(const std::string& name) {
  // Each name has its own file: path "/tmp/dt" and name "upload" give the base "/tmp/dt_upload".
  auto fileCore = NewDefaultCore(logLevel_, logPath_ + "_" + name, 1, 1, 1);
  KsvLogger named = NewKsvLogger(std::move(fileCore), logLevel_);
  // Each named logger has its own producer, started here from the credentials held at this moment.
  // If none are held, the logger is made without one.
  if (auto info = logInfo()) named.core->InitProducer(sendingConfig(*info));
  return named.logger;
}

KsvlogWorker& GetKsvLogWorker() {
  static KsvlogWorker worker;
  return worker;
}

base::log::LoggerPtr LoggerFactory::GetLogger(const std::string& name) {
  {
    // Repeated requests, the usual case, share this lock and do not block each other.
    std::shared_lock lock(lock_);
    if (auto it = loggerMap_.find(name); it != loggerMap_.end()) return it->second;
  }
  std::unique_lock lock(lock_);
  // Looked up again: two first requests for one name must not make two files' loggers.
  if (auto it = loggerMap_.find(name); it != loggerMap_.end()) return it->second;
  // Made under the exclusive lock, so other requests wait until the new logger is in the map.
  auto logger = worker_.NewLogger(name);
  loggerMap_[name] = logger;
  return logger;
}

base::log::LoggerPtr GetLogger(const std::string& name) {
  // The worker is complete before the factory that refers to it, and static objects are destroyed
  // in reverse order, so the factory goes first at exit.
  static LoggerFactory factory(GetKsvLogWorker());
  return factory.GetLogger(name);
}

}  // namespace datatransfer::log
